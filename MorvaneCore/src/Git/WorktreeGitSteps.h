#pragma once

// Small steps shared by the worktree status, diff and integration code: running a command
// whose output must reach the parser byte for byte, and reading git's NUL-separated output.

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRunner.h"

namespace morvane::worktree_steps {

// The words of a command line after the program.
using Arguments = std::vector<std::string>;

// "git " and the arguments joined with single spaces: the label of a failed step.
inline std::string commandLabel(const std::vector<std::string>& arguments) {
    std::string label = "git";
    for (const auto& argument : arguments)
        label += " " + argument;
    if (arguments.empty()) label += " ";
    return label;
}

// A run whose status must be 0, answering the output untrimmed. `GitRunner::checked` trims,
// which would cut the blank context line that ends a patch and the spaces that begin or end a
// file name in NUL-separated output.
inline std::string exactOutput(const GitRunner& git, const std::vector<std::string>& arguments,
                               const std::string& folder, const std::stop_token& cancel,
                               const GitRunner::Environment& env = {}) {
    auto result = git.run(arguments, folder, env, GitRunner::defaultTimeout, cancel);
    if (!result.ok())
        throw GitError::commandFailed(commandLabel(arguments), result.status, std::move(result.stderr));
    return std::move(result.stdout);
}

// The fields of NUL-terminated output (the -z forms), empty ones kept: some outputs end a
// group of fields with an empty one. With -z git neither quotes nor escapes names, so these are
// the paths exactly.
inline std::vector<std::string> nulFields(std::string_view output) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        fields.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// The same without the empty fields: a list of paths.
inline std::vector<std::string> nulRecords(std::string_view output) {
    auto fields = nulFields(output);
    std::erase_if(fields, [](const std::string& field) { return field.empty(); });
    return fields;
}

// Pops stash entry `index` in `folder`, putting what was staged back into the index; when git
// cannot rebuild that index (and so changed nothing), the work comes back unstaged rather than
// not at all. The answer is the last pop's.
GitCommandResult popStash(const GitRunner& git, const std::string& folder, std::size_t index);

// Where a checkout of a branch stands after the branch moved from `base` to `next` under it: the
// files `next` changed whose index entry is not yet next's, split into those the checkout holds
// as `base` had them (`safe`, brought up to `next`) and those with local changes, staged,
// unstaged or untracked (`kept`, left as they are). `keptStaged` are the kept files whose staged
// content differs from `base`, which taking next's index entry would drop. Sorted.
struct CatchUpPlan {
    std::vector<std::string> safe;
    std::vector<std::string> kept;
    std::vector<std::string> keptStaged;
};
// The files `next` changed from `base`: fixed by the two commits, so one listing serves every
// plan of the same move.
std::set<std::string> changedBetween(const GitRunner& git, const std::string& folder, const std::string& base,
                                     const std::string& next, const std::stop_token& cancel);
CatchUpPlan planCatchUp(const GitRunner& git, const std::string& folder, const std::string& base,
                        const std::string& next, const std::stop_token& cancel);
// As above, with the files `next` changed from `base` already listed.
CatchUpPlan planCatchUp(const GitRunner& git, const std::string& folder, const std::string& base,
                        const std::string& next, const std::set<std::string>& changed,
                        const std::stop_token& cancel);

// A file's entry in a tree or an index, as git's raw listings give it: its mode and object, mode
// "000000" and an object of zeros where there is no file.
struct FileEntry {
    std::string mode;
    std::string object;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
// The files a move from `base` to `next` changed, each with its entry in both.
struct FileChange {
    FileEntry base;
    FileEntry next;
};
using FileChanges = std::map<std::string, FileChange>;

// The records of a raw listing run with -z and --no-renames (":mode mode object object status",
// then the path); none when the listing says something else.
std::optional<FileChanges> parseRawChanges(const std::vector<std::string>& fields);
// `changedBetween` with both entries of each file: one `git diff --raw`.
FileChanges changesBetween(const GitRunner& git, const std::string& folder, const std::string& base,
                           const std::string& next, const std::stop_token& cancel);
// The plan of a checkout whose HEAD names `head`, which is `base` or `next` (before or after the
// branch moved), with the entries of the files the move changed known: one `git status` that
// gives the index's entries of those files; the separate listings of the plan above when HEAD
// names another commit or the files are too many for one command line.
CatchUpPlan planCatchUp(const GitRunner& git, const std::string& folder, const std::string& head,
                        const std::string& base, const std::string& next, const FileChanges& changes,
                        const std::stop_token& cancel);

// Brings the plan's safe files of `folder` up to `next` (index and file, a deletion included) and
// gives its kept files next's index entry while their files stay byte for byte. Run again on a
// new plan, it finishes what a cut-off run began.
void applyCatchUp(const GitRunner& git, const std::string& folder, const std::string& next,
                  const CatchUpPlan& plan, const std::stop_token& cancel);

// Records the folder's staged and unstaged work as a stash entry under `message` without
// changing a file or the index; the entry's commit, none when there is nothing to record.
std::optional<std::string> keepInStash(const GitRunner& git, const std::string& folder,
                                       const std::string& message, const std::stop_token& cancel);

// Makes `folder` (the ship's folder of scratch worktrees, the engine's copy of the hooks) a real
// folder: whatever else stands there (a link to somebody's folder, a file) is removed, never
// followed. False when no folder could be made.
bool holdFolder(const std::filesystem::path& folder);

// Removes the detached worktree an integration worked in, whatever state it was left in; what it
// fails at is logged. A link where the worktree or its folder should be is removed itself,
// never what it leads to.
void removeScratchWorktree(const GitRunner& git, const std::string& repository, const std::string& scratch);

// The repositories nested in `folder`'s worktree that the host's git would record or look into:
// untracked folders holding a ".git" (which `git add -A` records as gitlinks), and the index's
// gitlinks whose folder holds a ".git" or which HEAD does not have as they are staged. A status
// or diff of a populated gitlink runs git inside it with that repository's configuration, its
// filter drivers and fsmonitor included; whoever writes the worktree writes that configuration.
// A gitlink the branch already has, left unpopulated (a submodule not checked out), is none.
std::vector<std::string> nestedRepositories(const GitRunner& git, const std::string& folder,
                                            const std::stop_token& cancel);

// GitError::CommandFailed labelled `command`, naming them, when `nestedRepositories` finds any
// in a chat's worktree (`git` confined); the user's own checkout is left as it is.
void refuseNestedRepositories(const GitRunner& git, const std::string& folder, const std::string& command,
                              const std::stop_token& cancel);

// GitError::IdentityMissing when git, given `flags` before its subcommand and `env`, has no author
// or committer for a commit in `folder`: no name or e-mail configured and none it can work out
// (the check is git's own, with the strictness of a commit). Asked before a commit-making step,
// so that the user reads what to set rather than git's refusal half-way through a ship.
void requireCommitIdentity(const GitRunner& git, const std::string& folder,
                           const std::vector<std::string>& flags, const GitRunner::Environment& env,
                           const std::stop_token& cancel);

// Runs `git <flags> commit ...` (`arguments`, the flags included) in `folder` with `env`, which must
// succeed. A refused commit is GitError::IdentityMissing when git has no author or committer for
// it (`requireCommitIdentity`, asked only then, since a commit that goes through had both), else
// GitError::CommandFailed labelled with the arguments. Where hooks can run (a run that is not
// confined) the committer is asked first, since git asks for it only after the commit's hooks. For commits
// whose refusal leaves nothing half made: a commit of the chat's own staged work, or of a squash in the
// integration's scratch worktree.
void commitExplainingRefusal(const GitRunner& git, const Arguments& arguments, const std::string& folder,
                             const std::vector<std::string>& flags, const GitRunner::Environment& env,
                             const std::stop_token& cancel);

// Clears git's records of worktree folders that are gone. What it fails at is logged and is not
// the caller's failure; a stop request still ends the caller.
void pruneIgnoringFailure(const GitRunner& git, const std::string& root, const std::stop_token& cancel);

// The lines of git's or gh's output that hold anything, split at CR and LF.
inline std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        const auto line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

} // namespace morvane::worktree_steps
