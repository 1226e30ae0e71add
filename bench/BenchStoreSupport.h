#pragma once

// What the store benchmarks share: a scratch folder, their one project, a way to drive the
// store's work on its loop from the benchmark's thread, and durations as seconds.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Store/SQLiteMetadataStore.h"

namespace morvane::bench {

// A fresh folder under /tmp named after `prefix`, removed with all it holds at the end.
struct BenchFolder {
    std::filesystem::path dir;
    explicit BenchFolder(const std::string& prefix) {
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        dir = ::mkdtemp(templ.data());
    }
    ~BenchFolder() { std::filesystem::remove_all(dir); }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

inline double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs `work` on `io` until it ends; its result.
template <class T> T runOnLoop(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return done.get();
}

// The benchmark's project "project-1" over `root`, on "main".
inline Project benchProject(std::string name, const std::filesystem::path& root, Date createdAt) {
    Project project;
    project.id = ProjectID("project-1");
    project.name = std::move(name);
    project.rootPath = root.string();
    project.defaultBranch = "main";
    project.createdAt = createdAt;
    return project;
}

} // namespace morvane::bench
