#pragma once

// A repository on main whose trunk worktree belongs at .morvane/trunk, the engine a trunk runs
// on, and a git that writes down the arguments of every run before it hands them to the real one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Git/GitTestSupport.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane::trunktest {

namespace fs = std::filesystem;

// How long any one call of a trunk may take before the test gives up on it.
inline constexpr std::chrono::seconds bound{60};

// The trunk's engine: one thread, so that calls reach the strand in the order they are made, and
// a wider blocking pool, so that git runs would overlap if nothing kept them apart.
struct Engine {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    boost::asio::thread_pool blocking{4};
    std::thread thread{[this] { context.run(); }};

    ~Engine() {
        guard.reset();
        thread.join();
        blocking.join();
    }

    template <class T> std::future<T> start(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    }
    template <class T> T await(boost::asio::awaitable<T> work) {
        auto future = start(std::move(work));
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }
};

// The non-empty lines of `text`.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class TrunkTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(tmp / "repo");
        trunkPath = root / ".morvane" / "trunk";
        commands = tmp / "commands.log";
        recorder = tmp / "git-recorder";
        gittest::writeScript(recorder,
                             "printf '%s\\n' \"$*\" >> '" + commands.string() + "'\nexec git \"$@\"\n");
    }

    // The git whose runs `gitRuns` lists.
    GitRunner recordingGit() const { return GitRunner(recorder.string()); }

    std::shared_ptr<SkerrowTrunk> makeTrunk(GitRunner git, SkerrowTrunk::Services services = {}) {
        return std::make_shared<SkerrowTrunk>(std::move(git), engine.context.get_executor(),
                                              engine.blocking.get_executor(), std::move(services));
    }
    std::shared_ptr<SkerrowTrunk> makeTrunk() { return makeTrunk(recordingGit()); }

    void ensure(SkerrowTrunk& trunk, const fs::path& path, const std::string& branch = "morvane/trunk",
                const std::string& base = "main") {
        engine.await(trunk.ensureTrunk(root, path, branch, base));
    }

    // The recording git's runs so far, one line of arguments each.
    std::vector<std::string> gitRuns() const { return linesOf(gittest::readFile(commands)); }

    Engine engine;
    fs::path root;
    fs::path trunkPath;
    fs::path commands;
    fs::path recorder;
};

} // namespace morvane::trunktest
