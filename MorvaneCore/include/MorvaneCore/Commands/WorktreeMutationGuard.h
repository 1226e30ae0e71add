#pragma once

#include <optional>
#include <string>
#include <string_view>

// Agents change the files of their worktree through the structured edit tools, so that every
// change is tracked, checked against other agents' work and committed to the trunk as an edit of
// its own. A shell command can write files behind that machinery's back; this guard reads a
// command line before it runs and, when one of its commands would write a file of the workspace,
// gives the text with which the backend refuses the call. Writes to scratch places (the temporary
// directories, /dev/, the inside of a .git directory) are let through.
//
// What counts as a write: sed -i and perl -i (an in-place flag), awk or gawk with the inplace
// extension, any ed or patch, tee's and truncate's file arguments, dd's of=, and an output
// redirection of one of the content emitters "echo", "printf", "cat", "tee", "yes", "jq", "sed",
// "awk", "gawk". Redirections of other programs (ls > out.txt, git log > log.txt) are not
// examined. The line is read with `ShellLexer` (here-document bodies removed, segments, words,
// leading "sudo", NAME=VALUE prefixes and launchers such as env dropped); a program is known by
// the last path component of its first word, lower-cased. A script handed to a known shell with
// -c (bash -c '…' sh, env bash -c "…") is judged as a line of its own, four levels deep; a
// deeper one is refused. An interpreter's inline code (python3 -c) cannot be judged here: the
// risk classifier rates it as unknown, so that it is always asked about.
//
// Total and pure (safe on any thread); any text is read in linear time.
namespace morvane::WorktreeMutationGuard {

// The refusal for the line's first segment that writes a workspace file: "Blocked: `<culprit>`
// mutates a file in the workspace with raw shell. ..." where the culprit names the offender
// ("sed -i", "perl -i", "awk -i inplace", "ed", "patch", "tee notes.txt", "dd of=disk.img",
// "truncate big.log", "echo > notes.txt"). Nothing when the line may run.
std::optional<std::string> denialReason(std::string_view command);

// Whether a write target is a scratch place. Spaces, tabs and quotes around it are ignored; an
// empty target, "-" and a descriptor duplication ("&1") write no file; then "/dev/", "/tmp/",
// "/private/tmp/", "/var/tmp/", "/private/var/tmp/", "/var/folders/", "$TMPDIR" and "${TMPDIR"
// at its start, or "/.git/" anywhere in it. A bare "/tmp" or ".git/x" is a workspace path.
bool isEphemeral(std::string_view target);

// The first output-redirection target of one segment, its quotes removed: the word after an
// unquoted ">", ">>" or ">|", whatever descriptor comes before it. ">&" (duplication) and ">("
// (process substitution) name no file; "<" is never read as a redirection. Nothing when the
// segment has none.
std::optional<std::string> redirectTarget(std::string_view segment);

} // namespace morvane::WorktreeMutationGuard
