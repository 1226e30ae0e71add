/*
 * Pins which shell commands are refused because they write into the workspace, and the exact text
 * of the refusal. denialReason() returns that text, or nullopt for a command it lets pass, and
 * names the first segment that writes: an editing program, or a content emitter such as echo or
 * cat redirected to a path that is not scratch. Here-document bodies are not judged as commands,
 * while a script handed to a shell with -c is judged like a command line. The two questions behind
 * the redirection rule, where the output goes and whether that place is scratch, are tested by
 * themselves through redirectTarget() and isEphemeral().
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/WorktreeMutationGuard.h"

namespace morvane {
namespace {

namespace WMG = WorktreeMutationGuard;

// Adjacent literals join into one string with no break. It begins with the space that follows the
// closing backquote of the culprit.
const std::string refusalTail =
    " mutates a file in the workspace with raw shell. Use the structured edit tool (Edit/Write, apply_patch, "
    "or the "
    "ACP edit) so the change is tracked, conflict-checked against other agents, and committed to the trunk "
    "as its "
    "own edit. For scratch or throwaway output, redirect to /tmp or /dev/null instead.";

// Builds the expected text for the tables below, so a case needs to give only its culprit:
// refusal("ed") begins "Blocked: `ed` mutates a file".
std::string refusal(const std::string& culprit) {
    return "Blocked: `" + culprit + "`" + refusalTail;
}

// The message is written out in full, without refusal(), so a change of wording has to be made
// both here and in refusalTail.
TEST(WorktreeMutationGuardDenialReason, GivesTheRefusalTextByteForByte) {
    EXPECT_EQ(
        WMG::denialReason("echo hi > notes.txt"),
        "Blocked: `echo > notes.txt` mutates a file in the workspace with raw shell. Use the structured edit "
        "tool (Edit/Write, apply_patch, or the ACP edit) so the change is tracked, conflict-checked against "
        "other agents, and committed to the trunk as its own edit. For scratch or throwaway output, redirect "
        "to /tmp or /dev/null instead.");
}

// The culprit is a normal form, not a quotation: the program's bare name, a single ">" whichever
// operator was used, and the target without its quotes. Thus "echo x >> log.txt" is reported as
// "echo > log.txt". Descriptor numbers are left out as well.
TEST(WorktreeMutationGuardDenialReason, RefusesRedirectionsOfContentEmittersIntoTheWorkspace) {
    struct Case {
        std::string command;
        std::string culprit;
    };
    const std::vector<Case> cases = {
        {"echo hi > notes.txt", "echo > notes.txt"},
        {"printf x > /tmp", "printf > /tmp"}, // no final slash: not the temporary folder
        {"echo x > tmp/x", "echo > tmp/x"},   // a relative tmp is the workspace's
        {"echo x > .git/x", "echo > .git/x"}, // nothing before .git: not inside one
        {"echo x >> log.txt", "echo > log.txt"},
        {"echo x >| log.txt", "echo > log.txt"}, // the bar of a clobber is no pipe
        {"echo x 2>|log.txt", "echo > log.txt"},
        {"echo x &> out.txt", "echo > out.txt"},
        {"echo x 2>&1 > out.txt", "echo > out.txt"}, // a duplication first, then the file
        {"echo x > 'my file.txt'", "echo > my file.txt"},
        {"echo x>\"$OUT\"", "echo > $OUT"}, // no expansion: an unknown variable is a workspace path
        {"/bin/ECHO hi > x", "echo > x"},   // the name is the lower-cased last path component
        {"sudo FOO=1 cat a b > c", "cat > c"},
        {"yes > y.txt", "yes > y.txt"},
        {"jq . a.json > b.json", "jq > b.json"},
        {"sed s/a/b/ in > out", "sed > out"},
        {"awk '{print}' f > out", "awk > out"},
        {"gawk 1 f >> out", "gawk > out"},
        {"git diff | cat > patch.diff", "cat > patch.diff"},
        {"cat <<EOF > src/a.c\nint x;\nEOF", "cat > src/a.c"},
        {"cat > notes.txt <<'EOF'\nhello\nEOF", "cat > notes.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WMG::denialReason(c.command), refusal(c.culprit)) << c.command;
}

// Here the culprit is a fixed label for in-place edits, so a backup suffix, a bundle such as -Ei
// or the name gawk does not show in it. For tee, dd and truncate it names the first target that is
// not scratch: "tee /tmp/a b.txt" passes over /tmp/a and reports b.txt. ed and patch are refused
// even when no file is given.
TEST(WorktreeMutationGuardDenialReason, RefusesEditingPrograms) {
    struct Case {
        std::string command;
        std::string culprit;
    };
    const std::vector<Case> cases = {
        {"sed -i s/a/b/ f", "sed -i"},
        {"sed -i.bak s/a/b/ f", "sed -i"},
        {"sed --in-place=.bak s/a/b/ f", "sed -i"},
        {"sed --in-place s/a/b/ f", "sed -i"},
        {"sudo sed -Ei s/a/b/ f", "sed -i"},
        {"/usr/bin/SED -n -i s/a/b/ f", "sed -i"},
        {"sed -i s/a/b/ f > /dev/null", "sed -i"},
        {"sed -i s/a/b/ f > out.txt", "sed -i"}, // the program's own rule names it first
        {"perl -pi -e s/a/b/ f", "perl -i"},
        {"perl -i.orig -pe s/a/b/ f", "perl -i"},
        {"gawk -i inplace '{print}' f", "awk -i inplace"},
        {"awk --include=inplace '{print}' f", "awk -i inplace"},
        {"awk -iinplace '{print}' f", "awk -i inplace"},
        {"ed", "ed"},
        {"ed -s notes.txt", "ed"},
        {"FOO=1 ed", "ed"},
        {"patch -p1", "patch"},
        {"patch < fix.diff", "patch"},
        {"sudo /usr/bin/patch -p0 -i fix.diff", "patch"},
        {"tee -a out.log", "tee out.log"},
        {"tee /tmp/a b.txt", "tee b.txt"},
        {"make 2>&1 | tee build.log", "tee build.log"},
        {"dd if=/dev/zero of=disk.img", "dd of=disk.img"},
        {"dd if=/dev/zero of=disk.img bs=1M count=1", "dd of=disk.img"},
        {"truncate -s 0 big.log", "truncate big.log"}, // the 0 belongs to -s
        {"truncate --size 0 /tmp/a big.log", "truncate big.log"},
        {"truncate --size=0 big.log", "truncate big.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WMG::denialReason(c.command), refusal(c.culprit)) << c.command;
}

// Segments are judged from left to right and the first refusal ends the search. In "git status &&
// sed -i x y f || tee out.txt" git passes and sed is reported, so tee is not mentioned.
TEST(WorktreeMutationGuardDenialReason, NamesTheFirstSegmentThatWrites) {
    struct Case {
        std::string command;
        std::string culprit;
    };
    const std::vector<Case> cases = {
        {"ls; echo a > b; sed -i x y", "echo > b"},
        {"git status && sed -i x y f || tee out.txt", "sed -i"},
        {"echo ok > /dev/null\npatch -p1", "patch"},
        {"grep -q x f | cat > found.txt", "cat > found.txt"},
        // A lone quote in a here-document body would otherwise hide the rest of the line.
        {"cat <<EOF\n'\nEOF\necho x > a.txt", "echo > a.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WMG::denialReason(c.command), refusal(c.culprit)) << c.command;
}

// `script` handed to sh -c `depth` times over, each level single-quoted the shell's way.
std::string nested(std::string script, int depth) {
    // Depth 0 returns the script as it is. The text grows quickly, because each single quote turns
    // into three plus two double quotes: the count of single quotes goes 0, 2, 8, 26 and reaches
    // 728 at depth 6 for a script that has none.
    for (int i = 0; i < depth; ++i) {
        std::string quoted;
        // Nothing can be escaped inside single quotes, so a single quote is written by closing the
        // string, adding the quote in double quotes and opening the string again.
        for (char c : script)
            quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
        script = "sh -c '" + quoted + "'";
    }
    return script;
}

TEST(WorktreeMutationGuardDenialReason, JudgesTheScriptAShellIsHanded) {
    struct Case {
        std::string command;
        // What the refusal names, or nullopt when the command must pass.
        std::optional<std::string> culprit;
    };
    // The script is the first operand after the options once -c was given, also when bundled as in
    // -lc; the word after it is not judged. An option's value must be skipped too, or errexit in
    // "zsh -o errexit -c" would be taken for a script file. Launchers such as env, exec, nohup and
    // busybox are looked through. Three levels of nesting are still opened, while six are refused
    // even though the innermost command is just true.
    const std::vector<Case> cases = {
        {"bash -c 'sed -i s/a/b/ f' sh", "sed -i"},
        {"env bash -c \"echo x > notes.txt\"", "echo > notes.txt"},
        {"env -i PATH=/bin /bin/sh -c 'patch -p1 < fix.diff'", "patch"},
        {"bash -lc 'cd src && tee out.txt < in'", "tee out.txt"},
        {"sh -e -c 'true; ed f'", "ed"},
        {"zsh -o errexit -c 'dd if=a of=b.img'", "dd of=b.img"},
        {"exec nohup bash -c 'perl -pi -e s/a/b/ f'", "perl -i"},
        {"busybox sh -c 'echo x >> log.txt'", "echo > log.txt"},
        {"ls && " + nested("echo x > deep.txt", 3), "echo > deep.txt"},
        // Nested past what is judged: refused as it stands.
        {nested("true", 6), "sh -c"},
        // Scripts that write nothing of the workspace, and words that are no script.
        {"bash -c 'echo x > /tmp/y' sh", std::nullopt},
        {"bash -c 'git status'", std::nullopt},
        {"bash script.sh -c 'sed -i x y'", std::nullopt}, // the script's own arguments
        {"env FOO=1 make", std::nullopt},
        {"echo 'bash -c \"sed -i x y\"'", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.culprit)
            EXPECT_EQ(WMG::denialReason(c.command), refusal(*c.culprit)) << c.command;
        else
            EXPECT_EQ(WMG::denialReason(c.command), std::nullopt) << c.command;
    }
}

TEST(WorktreeMutationGuardDenialReason, AllowsScratchWritesAndCommandsThatWriteNothing) {
    // Each command sits close to one that is refused. ls and git may redirect into the workspace
    // since they are not content emitters, and sedate, editor and mypatch merely contain the name
    // of an editing program. In "truncate -s 0" the 0 is the value of -s, so no file is left to
    // judge. An operator inside quotes or a here-document body is plain text.
    const std::vector<std::string> commands = {
        "",
        "   \t\n",
        "FOO=1",
        "FOO=1 BAR=2",
        "sudo",
        "echo hi > /tmp/x",
        "echo hi > /dev/null",
        "printf x > $TMPDIR/y",
        "echo x > \"${TMPDIR}/y\"",
        "echo x > ./.git/info/exclude",
        "echo x > /var/folders/ab/T/x",
        "cat a > /private/tmp/b",
        "echo x 2>&1",
        "echo x >&2",
        "echo x > &1",
        "cat >(sort)",
        "echo x > ''",
        "echo 'a > b'",
        "echo \"a > b\"",
        "echo 'a; sed -i x y'",
        "cat < in.txt",
        "ls > out.txt",
        "git log > log.txt",
        "make 2> errors.txt", // only content emitters are examined
        "sed -n 1p f",
        "sed s/a/b/ f",
        "sed -e s/a/b/ f",
        "perl -e 'print 1'",
        "awk '{print}' f",
        "tee /dev/null",
        "tee /tmp/a",
        "tee",
        "echo x | tee -a /tmp/log",
        "dd of=/dev/null",
        "dd if=disk.img of=/tmp/copy.img",
        "dd if=disk.img",
        "truncate -s 0 /tmp/big.log",
        "truncate -s 0",
        "cat <<EOF\nline > file\nEOF",
        "cat <<EOF\nsed -i s/a/b/ f\nEOF",
        "editor notes.txt",
        "sedate -i",
        "mypatch",
        "git apply fix.diff",
    };
    for (const auto& c : commands)
        EXPECT_EQ(WMG::denialReason(c), std::nullopt) << c;
}

// Blanks and quotes around the target are removed before it is judged, and an empty result counts
// as scratch, as do "-" and descriptor targets such as "&1".
TEST(WorktreeMutationGuardIsEphemeral, KnowsScratchPlacesFromWorkspacePaths) {
    struct Case {
        std::string target;
        bool ephemeral;
    };
    // Folders match with their final slash, so "/tmp/x" is scratch while "/tmp" and "/var/tmpx"
    // are not. Git's own folder needs a slash on both sides: "./.git/x" qualifies, ".git/x" and
    // "x/.gitignore" do not. TMPDIR is known by its spelling and not expanded, so $HOME/x counts
    // as a workspace path.
    const std::vector<Case> cases = {
        {"", true},
        {" \t", true},
        {"''", true},
        {"-", true},
        {"&1", true},
        {"&2", true},
        {"/dev/null", true},
        {"/dev/stderr", true},
        {"/tmp/x", true},
        {"'/tmp/x'", true},
        {" \"/tmp/x\" ", true},
        {"/private/tmp/x", true},
        {"/var/tmp/x", true},
        {"/private/var/tmp/x", true},
        {"/var/folders/x/T/y", true},
        {"$TMPDIR/x", true},
        {"${TMPDIR}/x", true},
        {"${TMPDIR:-/tmp}/x", true},
        {"./.git/x", true},
        {"repo/.git/config", true},
        {"/home/u/repo/.git/info/exclude", true},
        {"/tmp", false},
        {"/dev", false},
        {"tmp/x", false},
        {".git/x", false},
        {"notes.txt", false},
        {"src/a.c", false},
        {"/var/tmpx", false},
        {"/home/u/notes.txt", false},
        {"$HOME/x", false},
        {"x/.gitignore", false},
        {"- x", false},
    };
    // The target is printed between quotes so that empty and blank ones can be seen in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(WMG::isEphemeral(c.target), c.ephemeral) << '"' << c.target << '"';
}

TEST(WorktreeMutationGuardRedirectTarget, FindsTheFirstOutputRedirection) {
    struct Case {
        std::string segment;
        // The file name without quotes, or nullopt when no redirection in the segment leads to a
        // file.
        std::optional<std::string> target;
    };
    // A ">" followed by "&" or "(" names no file, so the scan goes on: "2>&1 > a" gives a. The
    // word ends at an unquoted blank, "<", "|" or ">", so >a"b c"d e gives "ab cd" and leaves the
    // e. In the last case the explicit lengths 13 and 4 carry the NUL byte into both strings.
    const std::vector<Case> cases = {
        {"echo x > a", "a"},
        {"echo x >a", "a"},
        {"echo x >> a", "a"},
        {"echo x >| a", "a"},
        {"echo x >>| a", "a"},
        {"echo x 2> a", "a"},
        {"echo x &> a", "a"},
        {"echo x >\ta", "a"},
        {"echo x > a > b", "a"},
        {"echo x 2>&1", std::nullopt},
        {"echo x 2>&1 > a", "a"},
        {"echo x >&", std::nullopt},
        {"cat >(sort)", std::nullopt},
        {"cat >(sort) > a", "a"},
        {"echo 'a > b'", std::nullopt},
        {"echo \"a > b\" > c", "c"},
        {"echo 'it\"s' > c", "c"}, // a double quote inside single quotes opens nothing
        {"echo x > 'my file.txt'", "my file.txt"},
        {"echo x >a\"b c\"d e", "ab cd"}, // quotes join into the word and are dropped
        {"echo x >a<b", "a"},
        {"echo x >a|b", "a"},
        {"echo x >a>b", "a"},
        {"echo x > ''", std::nullopt},
        {"echo x > '' > b", "b"}, // an empty word is no target; the scan goes on
        {"echo x > > b", "b"},
        {"echo x >", std::nullopt},
        {"echo x > 'unclosed", "unclosed"},
        {"echo 'unclosed > a", std::nullopt},
        {"cat < in", std::nullopt},
        {"", std::nullopt},
        {std::string("echo x > a\xff\0b", 13), std::string("a\xff\0b", 4)}, // any bytes are carried through
    };
    for (const auto& c : cases)
        EXPECT_EQ(WMG::redirectTarget(c.segment), c.target) << c.segment;
}

} // namespace
} // namespace morvane
