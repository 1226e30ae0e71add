#pragma once

// What a test of the pinned Codex CLI needs around it: the CLI itself, bubblewrap (its sandbox on
// the host), and a workspace with its own HOME and an initialised git repository. A missing peer
// fails the test with a sentence saying how to install it, as the other CLI tests do.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "Support/SourceTree.h"

namespace morvane::testing {

inline std::filesystem::path pinnedCodexCLI() {
    return nodeTestDirectory() / "node_modules" / ".bin" / "codex";
}

struct CodexCLIWorkspace {
    std::filesystem::path cli;
    std::filesystem::path folder;
    std::filesystem::path home;
    std::filesystem::path repo;
};

// Fills `out`; use as ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace(...)).
inline void prepareCodexCLIWorkspace(const std::string& prefix, boost::asio::io_context& io,
                                     const SettingsStore& settings, CodexCLIWorkspace& out) {
    out.cli = pinnedCodexCLI();
    ASSERT_TRUE(std::filesystem::exists(out.cli))
        << out.cli << " is missing: run `npm ci` in " << nodeTestDirectory().string();
    ASSERT_EQ(::access("/usr/bin/bwrap", X_OK), 0)
        << "bubblewrap is missing: run tools/install-deps.sh (the CLI's sandbox on the host)";
    const CLIWorkspace workspace = makeCLIWorkspace(prefix);
    out.folder = workspace.folder;
    out.home = workspace.home;
    out.repo = workspace.repo;
    auto git = ChildProcess::launch({.executable = "git",
                                     .args = {"init", "-q"},
                                     .cwd = out.repo.string(),
                                     .env = {{"HOME", out.home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}},
                                    io.get_executor(), settings);
    ASSERT_EQ(runBounded(io, git->wait(), std::chrono::seconds(20)), 0);
}

} // namespace morvane::testing
