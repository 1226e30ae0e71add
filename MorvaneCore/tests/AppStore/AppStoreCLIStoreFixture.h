#pragma once
// A store on the main loop of the CLI chat fixture whose backends run the real Claude Code CLI
// against the stand-in API, with the steps its tests share: building the store, reading it on
// the main loop, letting it work until something holds, and stopping its chats.

#include <gtest/gtest.h>

#include <date/tz.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../Backends/ClaudeCode/ClaudeCLIChatFixture.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane::testing {

// The processes below this one whose command line names the agent's CLI.
inline std::vector<pid_t> cliDescendants(const std::filesystem::path& cli) {
    namespace fs = std::filesystem;
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> commandLines;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::ifstream stat(entry.path() / "stat");
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        const auto close = content.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(content.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z') continue;
        parents[pid] = parent;
        std::ifstream cmdline(entry.path() / "cmdline");
        commandLines[pid] = std::string((std::istreambuf_iterator<char>(cmdline)), {});
    }
    std::vector<pid_t> found;
    for (const auto& [pid, line] : commandLines) {
        if (line.find(cli.string()) == std::string::npos &&
            line.find(fs::canonical(cli).string()) == std::string::npos)
            continue;
        for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
            if (!parents.contains(up)) break;
        }
    }
    return found;
}

class AppStoreCLIStoreTest : public ClaudeCLIChatFixture {
protected:
    explicit AppStoreCLIStoreTest(std::string prefix) : ClaudeCLIChatFixture(std::move(prefix)) {}

    void TearDown() override {
        for (auto& s : {second, store})
            if (s) stopChats(*s);
        second.reset();
        store.reset();
        ClaudeCLIChatFixture::TearDown();
    }

    // The repository the fixture made, on "main" with one empty commit.
    void commitOnce() {
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, repo.string());
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    repo.string());
    }

    static std::shared_ptr<WorktreeManaging> realWorktrees() {
        return std::make_shared<GitWorktreeManager>(GitRunner("git"));
    }

    // A store over the fixture's database and transcripts folder; without a worktree manager
    // its chats work where their records say.
    std::shared_ptr<AppStore> makeStore(std::shared_ptr<WorktreeManaging> worktrees = nullptr) {
        AppStore::Arguments arguments;
        arguments.database = database;
        arguments.worktrees = std::move(worktrees);
        arguments.transcriptsDir = folder / "sessions";
        arguments.now = [] { return Date::now(); };
        arguments.backendFactory = [this](const Session&) -> std::shared_ptr<AgentBackend> {
            auto configuration = ClaudeCodeConfiguration::application();
            configuration.executable = cli.string();
            return ClaudeCodeBackend::create(io.get_executor(), configuration, host, server, approvals,
                                             nullptr, nullptr, nullptr, nullptr, settings);
        };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.calendar = date::locate_zone("Europe/Berlin");
        arguments.blockingWidth = 2;
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("0123456789abcdef"); };
        return AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments),
                                std::move(lazy));
    }

    void onMain(const std::function<void()>& step) { runBounded(io, runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    // Runs a coroutine body (a lambda kept alive in this frame) to its end.
    template <class F> static boost::asio::awaitable<void> calling(F body) { co_await body(); }

    // Lets the store and the CLI work until `done` holds, reading it on the main loop.
    void waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(90)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            bool ok = false;
            onMain([&] { ok = done(); });
            if (ok) return;
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the store did not get there in time";
    }

    void stopChats(AppStore& s) {
        std::vector<std::shared_ptr<SessionController>> running;
        onMain([&] {
            for (const auto& [id, controller] : s.controllers())
                running.push_back(controller);
        });
        for (const auto& controller : running)
            runBounded(io, controller->shutdown(), std::chrono::seconds(20));
    }

    static std::optional<SessionSummary> row(const AppStore& s, const SessionID& id) {
        for (const auto& r : s.summaries())
            if (r.id == id) return r;
        return std::nullopt;
    }

    std::vector<ApprovalRequest> pending(const SessionID& id) {
        std::optional<SessionController::Snapshot> snapshot = runBounded(io, store->liveSnapshot(id));
        return snapshot ? snapshot->pendingApprovals : std::vector<ApprovalRequest>{};
    }

    // Lets the chat work until an approval other than those in `seen` waits; the ones waiting.
    std::vector<ApprovalRequest> awaitNewApproval(const SessionID& id,
                                                  const std::vector<ApprovalID>& seen = {}) {
        std::vector<ApprovalRequest> waiting;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
             std::chrono::steady_clock::now() < deadline;) {
            waiting = pending(id);
            for (const auto& request : waiting)
                if (std::find(seen.begin(), seen.end(), request.id) == seen.end()) return waiting;
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return waiting;
    }

    std::shared_ptr<AppStore> store;
    std::shared_ptr<AppStore> second;
};

} // namespace morvane::testing
