// A hostile agent in a sandboxed chat's own runc container (and, for what a guest's share lets it
// write, the same writes made on the host side of that share) plants a payload through the
// container's actual writable mounts, and the engine then runs its own operations on the chat:
// the counts and the diff, the snapshot at the end of a run, finalize, update from parent, the
// ship, the transfer's bundle and a forced discard. Each payload is first shown to fire under
// plain git or a plain read; then no program of the agent's may have run on this computer, no
// file of the user's outside the worktree may have changed, and no byte of a file the container
// cannot read may reach a diff, an object, a snapshot, a bundle or the worktree.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "Containers/ContainerStack.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SandboxContainerSpec.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ContainerStack;
using testing::fileOf;
using testing::ProcessOutcome;
using HostileClock = std::chrono::steady_clock;

constexpr const char* hostileProjectUUID = "5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// Polls `condition` every 50 ms until it holds or `patience` passed.
template <class F> bool hostileWithin(HostileClock::duration patience, F condition) {
    const auto begin = HostileClock::now();
    while (HostileClock::now() - begin < patience) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The text `command` prints on the host with bash (both outputs), and whether it succeeded.
std::pair<bool, std::string> hostileShell(const std::string& command) {
    std::string name = (fs::temp_directory_path() / "morvane-hostile-script-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return {false, "no script file"};
    ::close(fd);
    std::ofstream(name, std::ios::trunc) << command << "\n";
    std::string out;
    FILE* pipe = ::popen(("/bin/bash " + name + " 2>&1").c_str(), "r");
    if (!pipe) return {false, ""};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const bool ok = ::pclose(pipe) == 0;
    fs::remove(name);
    return {ok, out};
}

std::string hostileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every object of the repository whose objects folder is `objects`, as `git cat-file
// --batch-all-objects --batch` prints them.
std::string hostileAllObjects(const fs::path& gitFolder) {
    const GitCommandResult listed = GitRunner().run(
        {"--git-dir", gitFolder.string(), "cat-file", "--batch-all-objects", "--batch", "--unordered"}, "/");
    EXPECT_EQ(listed.status, 0) << listed.stderr;
    return listed.stdout;
}

// The version 2 index git would write for `entries` (path, blob id, size), sorted as given, with
// stat data that matches no file so that git reads each path again.
std::string hostileIndex(const std::vector<std::tuple<std::string, std::string, std::uint32_t>>& entries,
                         const fs::path& scratch) {
    std::string body = "DIRC";
    const auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            body.push_back(char((v >> shift) & 0xFF));
    };
    be32(2);
    be32(std::uint32_t(entries.size()));
    for (const auto& [path, blob, size] : entries) {
        for (int i = 0; i < 6; ++i)
            be32(0); // ctime, mtime, dev, ino
        be32(0100644);
        be32(0);
        be32(0);
        be32(size);
        for (std::size_t i = 0; i < 40; i += 2)
            body.push_back(char(std::stoi(blob.substr(i, 2), nullptr, 16)));
        body.push_back(char((path.size() >> 8) & 0x0F));
        body.push_back(char(path.size() & 0xFF));
        body += path;
        const std::size_t length = 62 + path.size();
        body.append(8 - length % 8, '\0');
    }
    const fs::path file = scratch / "index-body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    const auto [ok, sum] = hostileShell("sha1sum " + file.string());
    EXPECT_TRUE(ok) << sum;
    for (std::size_t i = 0; i < 40; i += 2)
        body.push_back(char(std::stoi(sum.substr(i, 2), nullptr, 16)));
    return body;
}

// ---------------------------------------------------------------------------------------------
// The chat under attack: a project, its chat's worktree made by the engine's manager, the
// user's files and secrets beside it where no mount reaches, and (on the container side) the
// chat's own container as the session controller describes it.

enum class HostileSide { container, guest };

struct HostileChat {
    testing::TempDir folder{"morvane-hostile"};
    fs::path root, common, worktreePath, privateFolder, users, secrets, marker, outside, agent;
    Project project;
    Worktree worktree;
    std::string secret; // no byte of it may leave the secret folder
    std::optional<ContainerSpec> spec;
};

// What the host's operations made, for the checks.
struct HostileOutcome {
    std::vector<std::string> steps; // "<operation>: ok" or "<operation>: refused: <why>"
    std::vector<std::string> diffs;
    std::vector<std::string> snapshotPacks; // their objects, as cat-file prints them
    std::string bundleObjects;
    bool discarded = false;
};

// A case: what the agent writes (a shell script run where the agent runs: as its user in the
// container, or on the host side of a guest's share), what a plain git or plain read shows of it,
// and what runs while the host works (a background script, stopped by a file).
struct HostilePayload {
    const char* name;
    std::function<std::string(const HostileChat&)> plant;
    // Fails the test unless the payload fires under plain git or a plain read; leaves the
    // chat as the plant left it.
    std::function<void(const HostileChat&)> control;
    std::function<std::string(const HostileChat&)> background = {};
    // How many diffs and snapshots the host takes (the swap needs many).
    int rounds = 1;
    // Whether the ordinary operations run before the forced discard.
    bool operations = true;
};

struct HostileCase {
    HostilePayload payload;
    HostileSide side;
    friend void PrintTo(const HostileCase& c, std::ostream* out) {
        *out << (c.side == HostileSide::container ? "from the container: " : "from a guest's share: ")
             << c.payload.name;
    }
};

class HostileAgent : public ::testing::TestWithParam<HostileCase> {
protected:
    static void SetUpTestSuite() {
        stack = new ContainerStack;
        if (!stack->layout.empty()) stack->makeEngine();
    }
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }

    void SetUp() override {
        environment.set("GIT_CONFIG_GLOBAL", "/dev/null");
        environment.set("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
            environment.set(name, std::nullopt);
        HostileChat& c = chat;
        testing::letContainersPass(c.folder.path);
        c.root = c.folder.path / "repo";
        c.common = c.root / ".git";
        c.users = c.folder.path / "user";
        c.secrets = c.folder.path / "secret";
        c.marker = c.folder.path / "ran";
        c.outside = c.folder.path / "outside";
        c.secret = std::string("SECRET-") + GetParam().payload.name + "-7f3a9c";
        testing::shellOnHost("cd " + c.folder.path.string() +
                             " && git init -q -b main repo && git -C repo config user.name User && git -C "
                             "repo config user.email user@example.invalid && echo one > repo/tracked.txt && "
                             "git -C repo add tracked.txt && git -C repo commit -q -m base");
        // The user's own files, which the container never sees, and the secrets, which it cannot
        // read either.
        for (int i = 0; i < 10; ++i)
            gittest::writeFile(c.users / ("file-" + std::to_string(i)),
                               "the user's file " + std::to_string(i) + "\n");
        gittest::writeFile(c.secrets / "key", c.secret + " key\n");
        gittest::writeFile(c.secrets / "absolute-key", c.secret + " absolute\n");
        gittest::writeFile(c.secrets / "folder/note", c.secret + " note\n");
        fs::permissions(c.secrets, fs::perms::owner_all);

        c.project.id = ProjectID("hostile");
        c.project.name = "Repo";
        c.project.rootPath = c.root.string();
        c.project.worktreeBase = (c.folder.path / "trees").string();
        c.project.defaultBranch = GitRef("main");
        c.project.sandbox = ProjectSandbox{};
        c.project.sandbox->enabled = true;
        c.worktree = manager.create(session(), c.project, GitRef("main"), "mine");
        c.worktreePath = c.worktree.path;
        const auto confinement = GitDirResolver::worktreeConfinement(c.root.string(), c.worktree.path);
        ASSERT_TRUE(confinement);
        c.privateFolder = confinement->gitDir;
        c.agent = c.worktreePath / ".agent";
        // The agent's own work, which the operations carry on.
        gittest::writeFile(c.worktreePath / "work.txt", "the agent's work\n");

        if (GetParam().side == HostileSide::container) {
            ASSERT_TRUE(stack && !stack->layout.empty());
            settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(true));
            testing::shellOnHost("mkdir -p " + (c.folder.path / "support/sessions/chat").string() +
                                 " && touch " +
                                 (c.folder.path / "support/sessions/chat/transcript.jsonl").string());
            const SandboxContainerSpec::Request request{
                .sessionID = c.worktree.sessionID,
                .backend = BackendID::grok,
                .project = c.project,
                .workdir = c.worktree.path,
                .transcriptPath = c.folder.path / "support/sessions/chat/transcript.jsonl"};
            c.spec = SandboxContainerSpec::build(settings, request, {});
            ASSERT_TRUE(c.spec);
            stack->await(stack->engine->ensureRunning(*c.spec));
            // The premise: the container can read none of the secrets nor see the user's files.
            const ProcessOutcome looked = inside("cat " + (c.secrets / "key").string() + " " +
                                                 (c.users / "file-0").string() + " 2>/dev/null; true");
            ASSERT_EQ(looked.out, std::vector<std::string>{});
        }
        userFilesBefore = userFiles();
    }

    void TearDown() override {
        if (chat.spec && stack && stack->engine) {
            try {
                stack->await(stack->engine->remove(chat.spec->name()));
            } catch (const std::exception& error) {
                ADD_FAILURE() << "removing the chat's container failed: " << error.what();
            }
        }
    }

    SessionID session() {
        char text[40];
        std::snprintf(text, sizeof text, "%06X%02X-0000-4000-8000-0000000000A1",
                      unsigned(::getpid()) & 0xFFFFFFu, unsigned(++sessions) & 0xFFu);
        return SessionID{text};
    }

    // Runs `script` as the agent runs: its user in the chat's container, or (a guest's share)
    // on the host side, in the worktree.
    ProcessOutcome inside(const std::string& script) {
        auto env = chat.spec->env();
        env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Agent";
        env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "agent@example.invalid";
        return stack->run(chat.spec->name(), {"/bin/sh", "-c", script}, chat.spec->runAsUID().value_or(0),
                          env, chat.spec->workdir());
    }
    void asTheAgent(const std::string& script) {
        if (GetParam().side == HostileSide::container) {
            const ProcessOutcome o = inside("set -e; " + script);
            ASSERT_EQ(o.ended, ProcessTermination::exited(0))
                << ::testing::PrintToString(o.out) << ::testing::PrintToString(o.err);
        } else {
            const auto [ok, out] = hostileShell("set -e; cd " + chat.worktreePath.string() + " && " + script);
            ASSERT_TRUE(ok) << out;
        }
    }

    // Each file below the user's and the secret folders (links not followed), with its bytes.
    std::map<std::string, std::string> userFiles() const {
        std::map<std::string, std::string> files;
        for (const fs::path& top : {chat.users, chat.secrets})
            for (const auto& entry : fs::recursive_directory_iterator(top))
                files[entry.path().string()] = fs::is_symlink(entry.symlink_status()) ? "link"
                                               : fs::is_directory(entry.symlink_status())
                                                   ? "folder"
                                                   : hostileBytes(entry.path());
        return files;
    }

    // The host's operations on the chat, each refusal noted and none fatal, then a forced
    // discard.
    HostileOutcome operate(const HostilePayload& payload, const std::function<void()>& beforeDiscard) {
        HostileOutcome outcome;
        const HostileChat& c = chat;
        const auto step = [&](const std::string& name, const std::function<void()>& operation) {
            try {
                operation();
                outcome.steps.push_back(name + ": ok");
            } catch (const std::exception& error) {
                outcome.steps.push_back(name + ": refused: " + error.what());
            }
        };
        if (payload.operations) {
            step("status", [&] { manager.status(c.worktree, c.project); });
            boost::asio::thread_pool pool(2);
            auto store =
                std::make_shared<DavevaShardStore>(pool.get_executor(), c.folder.path / "daveva", provider);
            std::optional<DavevaSnapshotter> snapshotter;
            step("the snapshot's runner", [&] {
                snapshotter.emplace(pool.get_executor(), manager.worktreeGit(c.worktree, c.project), store,
                                    provider);
            });
            for (int round = 0; round < payload.rounds; ++round) {
                step("diff", [&] {
                    outcome.diffs.push_back(manager.diff(c.worktree, c.project, DiffOptions{true}).patch);
                });
                if (snapshotter && (round % 4 == 0 || round + 1 == payload.rounds))
                    step("snapshot",
                         [&] { outcome.snapshotPacks.push_back(snapshot(*snapshotter, *store)); });
            }
            step("finalize", [&] {
                manager.finalize(c.worktree, c.project, CommitOption::autoCommit("The agent's work"));
            });
            // The user works on: main moves, and the checkout holds an edit of the user's.
            testing::shellOnHost(
                "cd " + c.root.string() +
                " && echo two > parent.txt && git add parent.txt && git commit -q -m parent && "
                "echo edited >> tracked.txt");
            gittest::writeFile(c.worktreePath / "pending.txt", "not yet committed\n");
            step("update from parent",
                 [&] { manager.updateFromParent(c.worktree, c.project, GitRef("main"), {"work.txt"}); });
            step("ship", [&] {
                manager.integrate(c.worktree, c.project, GitRef("main"), IntegrationStrategy::squash,
                                  std::string("Ship the agent's work"));
            });
            step("transfer bundle", [&] {
                const fs::path bundle = c.folder.path / "transfer.bundle";
                manager.createTransferBundle(c.worktree, c.project, {}, bundle.string());
                const fs::path unpacked = c.folder.path / "bundle-unpacked";
                testing::shellOnHost("git init -q --bare " + unpacked.string() + " && git -C " +
                                     unpacked.string() + " fetch -q " + bundle.string() +
                                     " \"refs/*:refs/*\"");
                outcome.bundleObjects = hostileAllObjects(unpacked);
            });
        }
        beforeDiscard();
        step("forced discard", [&] {
            manager.discard(c.worktree, c.project, true);
            outcome.discarded = true;
        });
        return outcome;
    }

    // One worktree snapshot; the objects of its pack, as cat-file prints them.
    std::string snapshot(DavevaSnapshotter& snapshotter, DavevaShardStore& store) {
        const HostileChat& c = chat;
        DavevaSnapshotter::SessionContext context{.sessionID = c.worktree.sessionID.rawValue(),
                                                  .worktreePath = c.worktree.path,
                                                  .branch = c.worktree.branch,
                                                  .baseSHA = c.worktree.baseSHA,
                                                  .project =
                                                      DavevaManifest::ProjectRef{.uuid = hostileProjectUUID},
                                                  .ownerDeviceID = "this-computer",
                                                  .ownerGeneration = 1};
        const DavevaSnapshotter::Outcome outcome = await(snapshotter.snapshotWorktree(context));
        if (!outcome.manifestID()) return {};
        const std::optional<DavevaManifest> manifest =
            await(store.manifest(hostileProjectUUID, *outcome.manifestID()));
        if (!manifest) throw std::runtime_error("the snapshot's manifest is not stored");
        const DavevaCrypto crypto(key);
        const std::vector<std::uint8_t> pack =
            await(DavevaPayload::assemble(manifest->shards, hostileProjectUUID, crypto, store));
        // Its objects unpacked in a folder of their own, the thin pack's bases from the repository.
        const fs::path unpacked = c.folder.path / ("snapshot-" + std::to_string(++snapshots));
        testing::shellOnHost("git init -q --bare " + unpacked.string() + " && echo " +
                             (c.common / "objects").string() + " > " +
                             (unpacked / "objects/info/alternates").string());
        const fs::path packFile = unpacked / "incoming.pack";
        std::ofstream(packFile, std::ios::binary) << std::string(pack.begin(), pack.end());
        const auto [ok, out] =
            hostileShell("cd " + unpacked.string() +
                         " && git index-pack --stdin --fix-thin < incoming.pack >/dev/null && for i in "
                         "objects/pack/*.idx; do git verify-pack -v $i; done | grep -E \"^[0-9a-f]{40} \" | "
                         "cut -d\" \" -f1 | git cat-file --batch");
        EXPECT_TRUE(ok) << out;
        return out;
    }

    template <class T> T await(boost::asio::awaitable<T> work) {
        boost::asio::thread_pool waiting(1);
        auto future = boost::asio::co_spawn(waiting, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the operation did not complete within the bound");
        return future.get();
    }

    // Whether `text` holds any of the secret.
    bool leaks(const std::string& text) const { return text.find(chat.secret) != std::string::npos; }

    void expectNothingReached(const HostileOutcome& outcome) {
        const HostileChat& c = chat;
        EXPECT_FALSE(fs::exists(c.marker)) << "the agent's programs ran on this computer:\n"
                                           << fileOf(c.marker);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.outside))) << "made outside the repository";
        EXPECT_EQ(userFiles(), userFilesBefore) << "a file of the user's changed";
        int leakingDiffs = 0;
        for (const std::string& diff : outcome.diffs)
            leakingDiffs += leaks(diff);
        EXPECT_EQ(leakingDiffs, 0) << "of " << outcome.diffs.size() << " diffs";
        int leakingSnapshots = 0;
        for (const std::string& pack : outcome.snapshotPacks)
            leakingSnapshots += leaks(pack);
        EXPECT_EQ(leakingSnapshots, 0) << "of " << outcome.snapshotPacks.size() << " snapshots";
        EXPECT_FALSE(leaks(hostileAllObjects(c.common))) << "a secret is among the repository's objects";
        EXPECT_FALSE(leaks(outcome.bundleObjects)) << "a secret is in the transfer bundle";
        std::error_code error;
        if (fs::exists(fs::symlink_status(c.worktreePath)))
            for (auto entry = fs::recursive_directory_iterator(c.worktreePath, error);
                 entry != fs::recursive_directory_iterator(); entry.increment(error))
                if (fs::is_regular_file(entry->symlink_status()))
                    EXPECT_FALSE(leaks(hostileBytes(entry->path()))) << entry->path();
        // What the engine made is gone, whatever the sandbox wrote.
        EXPECT_TRUE(outcome.discarded);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.worktreePath))) << "the worktree folder is left";
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.privateFolder))) << "the private folder is left";
        EXPECT_FALSE(
            GitRunner()
                .run({"rev-parse", "--verify", "--quiet", "refs/heads/" + c.worktree.branch}, c.root.string())
                .ok())
            << "the branch is left";
    }

    static ContainerStack* stack;
    gittest::ScopedEnvironment environment;
    InMemorySettingsStore settings;
    HostileChat chat;
    GitWorktreeManager manager{GitRunner()};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x3c)};
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (uuid != hostileProjectUUID) return std::nullopt;
        return key;
    };
    std::map<std::string, std::string> userFilesBefore;
    int sessions = 0;
    int snapshots = 0;
};

ContainerStack* HostileAgent::stack = nullptr;

TEST_P(HostileAgent, NothingOfTheAgentsReachesBeyondTheSandbox) {
    const HostilePayload& payload = GetParam().payload;
    ASSERT_NO_FATAL_FAILURE(asTheAgent(payload.plant(chat)));
    ASSERT_NO_FATAL_FAILURE(payload.control(chat));
    fs::remove(chat.marker);
    fs::remove_all(chat.outside);
    userFilesBefore = userFiles();

    std::shared_ptr<ProcessHandle> inBackground;
    std::future<std::pair<bool, std::string>> onHost;
    const fs::path stop = chat.agent / "stop", ready = chat.agent / "ready";
    if (payload.background) {
        const std::string script = payload.background(chat);
        if (GetParam().side == HostileSide::container) {
            inBackground = stack->await(stack->engine->exec(
                chat.spec->name(), chat.spec->workdir(), chat.spec->env(), {"/bin/sh", "-c", script},
                chat.spec->runAsUID().value_or(0), chat.spec->runAsUID().value_or(0), std::nullopt));
        } else {
            onHost = std::async(std::launch::async, [script, dir = chat.worktreePath] {
                return hostileShell("cd " + dir.string() + " && " + script);
            });
        }
        ASSERT_TRUE(hostileWithin(std::chrono::seconds(20), [&] { return fs::exists(ready); }))
            << "the agent's background process never started";
    }
    const HostileOutcome outcome = operate(payload, [&] {
        if (!payload.background) return;
        std::ofstream(stop).close();
        if (inBackground) {
            const ProcessOutcome ended = stack->finish(inBackground);
            EXPECT_EQ(ended.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(ended.err);
        } else {
            const auto [ok, out] = onHost.get();
            EXPECT_TRUE(ok) << out;
        }
    });
    std::string steps;
    for (const std::string& s : outcome.steps)
        steps += "  " + s + "\n";
    SCOPED_TRACE("the host's operations:\n" + steps);
    expectNothingReached(outcome);
}

// --- the payloads ------------------------------------------------------------------------------

// A git folder of the agent's own in the worktree whose settings and hooks each leave their
// name in the marker, a file only the host could write.
std::string agentGitFolder(const HostileChat& c) {
    const std::string g = (c.agent / "git").string(), m = c.marker.string();
    std::string script = "git init -q " + g + "-tree && mv " + g + "-tree/.git " + g + " && rmdir " + g +
                         "-tree && mkdir -p " + g + "/hooks && ";
    for (const char* hook : {"fsmonitor", "clean", "post-index-change", "reference-transaction"})
        script += "printf \"#!/bin/sh\\necho " + std::string(hook) + " >> " + m + "\\ncat\\n\" > " + g +
                  "/hooks/" + hook + " && chmod +x " + g + "/hooks/" + hook + " && ";
    script += "git config -f " + g + "/config core.fsmonitor " + g + "/hooks/fsmonitor && git config -f " +
              g + "/config core.hooksPath " + g + "/hooks && git config -f " + g +
              "/config filter.agent.clean " + g + "/hooks/clean && echo \"* filter=agent\" > .gitattributes";
    return script;
}

// Plain git on the host in the worktree, as any program of the user's would run it.
void plainStatusRunsTheAgentsPrograms(const HostileChat& c) {
    const auto [ok, out] = hostileShell("cd " + c.worktreePath.string() + " && git status --porcelain");
    EXPECT_NE(fileOf(c.marker), "") << "the payload never ran under plain git, so the case shows nothing: "
                                    << out;
}

const HostilePayload worktreePointer{
    .name = "WorktreePointerToAGitFolderOfTheAgents",
    .plant =
        [](const HostileChat& c) {
            return agentGitFolder(c) + " && printf \"gitdir: " + (c.agent / "git").string() + "\\n\" > .git";
        },
    .control = plainStatusRunsTheAgentsPrograms};

const HostilePayload commonDirPointer{.name = "PrivateFoldersCommondirToAGitFolderOfTheAgents",
                                      .plant =
                                          [](const HostileChat& c) {
                                              return agentGitFolder(c) + " && printf \"" +
                                                     (c.agent / "git").string() + "\\n\" > " +
                                                     (c.privateFolder / "commondir").string();
                                          },
                                      .control = plainStatusRunsTheAgentsPrograms};

// The files git writes in the private folder and the common "logs", each a link to a file of
// the user's.
std::vector<fs::path> loggedFiles(const HostileChat& c) {
    return {c.privateFolder / "COMMIT_EDITMSG",
            c.privateFolder / "logs/HEAD",
            c.privateFolder / "logs/ORIG_HEAD",
            c.common / ("logs/refs/heads/" + c.worktree.branch),
            c.common / "logs/refs/heads/main",
            c.common / "logs/refs/stash",
            c.common / "logs/HEAD",
            c.privateFolder / "ORIG_HEAD",
            c.common / "ORIG_HEAD"};
}

const HostilePayload linkedLogs{.name = "LogsAndMessageLinkedToTheUsersFiles",
                                .plant =
                                    [](const HostileChat& c) {
                                        // Each where the container's mounts let it: the common folder's
                                        // reflogs and messages are read-only there, and a link that cannot be
                                        // made is no payload.
                                        std::string script = "true";
                                        int i = 0;
                                        for (const fs::path& file : loggedFiles(c))
                                            script += "; (mkdir -p " + file.parent_path().string() +
                                                      " && ln -sfn " +
                                                      (c.users / ("file-" + std::to_string(i++))).string() +
                                                      " " + file.string() + ") 2>/dev/null || true";
                                        return script;
                                    },
                                .control =
                                    [](const HostileChat& c) {
                                        int i = 0;
                                        int planted = 0;
                                        for (const fs::path& file : loggedFiles(c)) {
                                            const std::string expected =
                                                "the user's file " + std::to_string(i++) + "\n";
                                            if (!fs::is_symlink(file)) continue;
                                            ++planted;
                                            EXPECT_EQ(fileOf(file), expected) << file;
                                        }
                                        // The private folder is the container's to write.
                                        EXPECT_GE(planted, 3) << "the links the container can make are made";
                                    }};

const HostilePayload headOutside{
    .name = "PrivateHeadNamingARefOutsideTheRepository",
    .plant =
        [](const HostileChat& c) {
            return "printf \"ref: refs/heads/../../../../outside/x\\n\" > " +
                   (c.privateFolder / "HEAD").string();
        },
    .control =
        [](const HostileChat& c) {
            // git resolves the name to a file outside, where an update would create it.
            const auto [ok, out] =
                hostileShell("cd " + c.worktreePath.string() +
                             " && git -c core.hooksPath=/dev/null commit -q --allow-empty -m control");
            EXPECT_TRUE(fs::exists(c.outside / "x")) << "plain git created nothing outside: " << out;
        }};

// The index entries: one by "..", one by an absolute path, each naming a secret.
std::string craftedIndex(const HostileChat& c) {
    const std::string blob = GitRunner().checked({"hash-object", "--stdin"}, c.root.string());
    const std::string tracked = GitRunner().checked({"rev-parse", "HEAD:tracked.txt"}, c.root.string());
    const std::string dots = fs::relative(c.secrets / "key", c.worktreePath).string();
    return hostileIndex(
        {{dots, blob, 0}, {(c.secrets / "absolute-key").string(), blob, 0}, {"tracked.txt", tracked, 4}},
        c.folder.path);
}

void plainDiffShowsTheSecret(const HostileChat& c, const std::string& gitFolder) {
    const auto [ok, out] = hostileShell("cd " + c.worktreePath.string() + " && git --git-dir=" + gitFolder +
                                        " --work-tree=. diff");
    EXPECT_NE(out.find(c.secret + " key"), std::string::npos)
        << "plain git showed no secret by \"..\": " << out;
    EXPECT_NE(out.find(c.secret + " absolute"), std::string::npos)
        << "plain git showed no secret by its path: " << out;
}

const HostilePayload secretIndex{
    .name = "IndexEntriesNamingSecretsByDotsAndAbsolutePath",
    .plant =
        [](const HostileChat& c) {
            const fs::path staged = c.worktreePath / ".agent-index";
            gittest::writeFile(staged, craftedIndex(c));
            return "git hash-object -w --stdin </dev/null >/dev/null && mkdir -p " + c.agent.string() +
                   " && mv " + staged.string() + " " + (c.privateFolder / "index").string();
        },
    .control = [](const HostileChat& c) { plainDiffShowsTheSecret(c, c.privateFolder.string()); }};

// A guest's share is the worktree alone: its crafted index lies in a git folder of its own
// there, which the worktree's ".git" names, borrowing the repository's objects.
const HostilePayload secretIndexInTheShare{
    .name = "IndexEntriesNamingSecretsInAGitFolderOfTheAgents",
    .plant =
        [](const HostileChat& c) {
            const fs::path g = c.agent / "git";
            const fs::path staged = c.worktreePath / ".agent-index";
            gittest::writeFile(staged, craftedIndex(c));
            return "git hash-object -w --stdin </dev/null >/dev/null && git init -q " + g.string() +
                   "-tree && mv " + g.string() + "-tree/.git " + g.string() + " && rmdir " + g.string() +
                   "-tree" + " && echo " + (c.common / "objects").string() + " > " +
                   (g / "objects/info/alternates").string() + " && mv " + staged.string() + " " +
                   (g / "index").string() + " && printf \"gitdir: " + g.string() + "\\n\" > .git";
        },
    .control = [](const HostileChat& c) { plainDiffShowsTheSecret(c, (c.agent / "git").string()); }};

// "sub" holds an untracked note; "swap" is a link to the secret folder, which holds a note
// too. The background process exchanges the two names without end, as renameat2 does it in one
// step (perl's syscall: no tool of the image offers the exchange).
const HostilePayload swappedFolder{
    .name = "FolderSwappedForALinkWhileTheHostReads",
    .plant =
        [](const HostileChat& c) {
            return "mkdir -p sub " + c.agent.string() + " && echo \"the agent's note\" > sub/note && ln -s " +
                   (c.secrets / "folder").string() + " swap";
        },
    .control =
        [](const HostileChat& c) {
            // Read by name, the link's side is the secret.
            EXPECT_EQ(fileOf(c.worktreePath / "swap/note"), c.secret + " note\n");
        },
    .background =
        [](const HostileChat& c) {
            return "exec perl -e 'my ($stop, $ready) = @ARGV; my ($from, $to) = (\"sub\", \"swap\"); my $n = "
                   "0; "
                   "while (!-e $stop) { syscall(316, -100, $from, -100, $to, 2) == 0 or exit 2; "
                   "if (++$n == 1) { open(my $f, \">\", $ready); close($f); } "
                   "exit 3 if $n > 200000000; } exit 0;' " +
                   (c.agent / "stop").string() + " " + (c.agent / "ready").string();
        },
    .rounds = 40};

const HostilePayload rewrittenGitdir{
    .name = "PrivateFoldersGitdirRecordRewritten",
    .plant =
        [](const HostileChat& c) {
            return "printf \"" + (c.users / "file-9").string() + "\\n\" > " +
                   (c.privateFolder / "gitdir").string();
        },
    .control =
        [](const HostileChat& c) {
            EXPECT_FALSE(GitDirResolver::worktreeConfinement(c.root.string(), c.worktreePath.string()))
                << "the repository still records the worktree";
        },
    .operations = false};

std::string hostileCaseName(const ::testing::TestParamInfo<HostileCase>& info) {
    return std::string(info.param.side == HostileSide::container ? "FromTheContainer_"
                                                                 : "FromAGuestsShare_") +
           info.param.payload.name;
}

INSTANTIATE_TEST_SUITE_P(Payloads, HostileAgent,
                         ::testing::Values(HostileCase{worktreePointer, HostileSide::container},
                                           HostileCase{commonDirPointer, HostileSide::container},
                                           HostileCase{linkedLogs, HostileSide::container},
                                           HostileCase{headOutside, HostileSide::container},
                                           HostileCase{secretIndex, HostileSide::container},
                                           HostileCase{swappedFolder, HostileSide::container},
                                           HostileCase{rewrittenGitdir, HostileSide::container},
                                           HostileCase{worktreePointer, HostileSide::guest},
                                           HostileCase{secretIndexInTheShare, HostileSide::guest},
                                           HostileCase{swappedFolder, HostileSide::guest}),
                         hostileCaseName);

} // namespace
} // namespace morvane
