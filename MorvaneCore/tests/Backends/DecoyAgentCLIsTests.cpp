// Agent CLIs installed on the machine never stand in for the ones a chat is given by path. The
// engine puts its login shell's search path first, and npm installs a system-wide CLI into
// /usr/local/bin, which the login shell's profile puts first: here decoy `claude`, `codex`,
// `opencode` and `gemini` programs lie there (a folder bound over it in a mount namespace of the
// test's own) and the login profile puts that folder first. A chat of each agent, its CLI given by
// path, runs in this program again inside that namespace, with a real login shell; no decoy runs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MorvaneCore/Process/RunToCompletion.h"
#include "Support/TempDir.h"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

constexpr const char* decoyNames[] = {"claude", "codex", "opencode", "gemini"};

// One chat of each agent, each of which gives its pinned CLI by path.
constexpr const char* chatsGivenByPath =
    "ClaudeCodeBackendTest.AWholeTurnBecomesNumberedEventsEndingInOneRunFinished:"
    "CodexChatTest.AChatRunsATurnAndAFollowUpResumesTheSameThread:"
    "ACPOpencode.WritesAndCommandsReachTheGateAndHappenOnlyWhenAllowed:"
    "ACPGemini.WritesAndCommandsReachTheGateAndHappenOnlyWhenAllowed";

class DecoyAgentCLIs : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(decoys());
        fs::create_directories(original());
        fs::create_directories(home());
        for (const char* name : decoyNames) {
            std::ofstream(decoys() / name)
                << "#!/bin/sh\necho \"" << name << " $*\" >> '" << record().string() << "'\nexit 3\n";
            fs::permissions(decoys() / name,
                            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        // The login profile of the engine's user: the system-wide folder first, as a user's own
        // profile may put it.
        std::ofstream(home() / ".profile") << "PATH=/usr/local/bin:\"$PATH\"\nexport PATH\n";
    }

    fs::path decoys() const { return folder.path / "decoys"; }
    fs::path original() const { return folder.path / "usr-local-bin"; }
    fs::path home() const { return folder.path / "home"; }
    fs::path record() const { return folder.path / "decoys-ran.txt"; }
    std::string ran() const {
        std::ifstream in(record());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // `argv` in a mount namespace of its own where /usr/local/bin holds the decoys beside what it
    // held, with the real login shell (/bin/sh, reading the test's profile) as SHELL.
    CompletedRun amidDecoys(std::vector<std::string> argv) const {
        const std::string script = R"SH(set -e
original="$1"; decoys="$2"; shift 2
mount --bind /usr/local/bin "$original"
for entry in "$original"/* "$original"/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry##*/}
  [ -e "$decoys/$name" ] || ln -s "$entry" "$decoys/$name"
done
mount --bind "$decoys" /usr/local/bin
exec "$@"
)SH";
        std::vector<std::string> whole{
            "/usr/bin/unshare", "--mount",           "--propagation",  "private", "/bin/sh", "-c", script,
            "decoys",           original().string(), decoys().string()};
        whole.insert(whole.end(), argv.begin(), argv.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable(*entry);
            if (!variable.starts_with("SHELL=") && !variable.starts_with("HOME="))
                environment.emplace_back(variable);
        }
        environment.push_back("SHELL=/bin/sh");
        environment.push_back("HOME=" + home().string());
        environment.push_back("MORVANE_TEST_HELPER_KEEPS_SHELL=1");
        environment.push_back("MORVANE_TEST_HELPER_IN_PARENT_NETWORK=1");
        RunToCompletionSpec spec{.path = whole.front(),
                                 .argv = std::move(whole),
                                 .environment = std::move(environment),
                                 .cwd = folder.path.string(),
                                 .timeout = std::chrono::minutes(15)};
        return runToCompletion(std::move(spec));
    }

    TempDir folder{"morvane-decoys"};
};

TEST_F(DecoyAgentCLIs, NoneRunsBesideAChatOfEachAgentWhoseCLIIsGivenByPath) {
    // The login shell finds the decoys first: each one run by name there is recorded.
    std::string byName;
    for (const char* name : decoyNames)
        byName += std::string(name) + " --version; ";
    const CompletedRun shell = amidDecoys({"/bin/sh", "-ilc", byName + "true"});
    ASSERT_EQ(shell.termination, ProcessTermination::exited(0)) << shell.stderr;
    EXPECT_EQ(ran(), "claude --version\ncodex --version\nopencode --version\ngemini --version\n");
    fs::remove(record());

    const CompletedRun chats = amidDecoys(
        {fs::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + chatsGivenByPath});
    ASSERT_EQ(chats.termination, ProcessTermination::exited(0)) << chats.stdout << chats.stderr;
    EXPECT_NE(chats.stdout.find("[  PASSED  ] 4 tests"), std::string::npos) << chats.stdout;
    EXPECT_EQ(ran(), "") << "decoys ran beside the chats";
}

} // namespace
} // namespace morvane
