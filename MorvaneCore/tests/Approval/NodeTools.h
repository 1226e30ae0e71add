#pragma once

// Real MCP peers for the tests: the official SDK's client (mcp-client.mjs) and its
// Streamable-HTTP server (sdk-server.mjs), run with Node from the pinned packages in
// MorvaneCore/tests/node. `tools/dev test` installs those packages.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"
#include "Support/SourceTree.h"

namespace morvane::testing {

// `node` as found on PATH; nothing when it is not installed.
std::optional<std::filesystem::path> findNode();

// Success when node is on PATH and the pinned packages are installed; otherwise a failure that
// says what is missing and how to install it. Start a test with ASSERT_TRUE(nodeToolsReady()).
::testing::AssertionResult nodeToolsReady();

// A script of the node folder running in the background: stdout on a pipe, stderr shared with
// the test, stdin on a pipe that stays open for the script's life (the SDK server ends when it
// closes, so a test that dies leaves no server behind). Destruction ends it: SIGTERM, then
// SIGKILL after two seconds.
class NodeScript {
public:
    // Runs `node <script> <args...>` with `environment` laid over the test's own environment
    // (MORVANE_TEST_MCP_TOKEN is passed only when given here). Throws std::runtime_error when
    // node cannot be started.
    static std::unique_ptr<NodeScript> start(const std::string& script,
                                             const std::vector<std::string>& args = {},
                                             const std::map<std::string, std::string>& environment = {});
    ~NodeScript();
    NodeScript(const NodeScript&) = delete;
    NodeScript& operator=(const NodeScript&) = delete;

    // The next line of stdout without its line feed; nothing at the end of output or when the
    // time-out passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    pid_t processID() const { return pid_; }

private:
    NodeScript(pid_t pid, int stdinFD, int stdoutFD) : pid_(pid), stdinFD_(stdinFD), stdoutFD_(stdoutFD) {}
    pid_t pid_;
    int stdinFD_;
    int stdoutFD_;
    std::string buffered_;
};

// The SDK's own server (tools "echo" {text} and "slow" {ms}) on 127.0.0.1.
struct SDKServer {
    std::unique_ptr<NodeScript> process;
    std::uint16_t port = 0;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

// Starts sdk-server.mjs; with a non-empty token it refuses requests without that bearer token.
// Throws std::runtime_error when it does not report its port within the time-out.
SDKServer startSDKServer(const std::string& token = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One run of mcp-client.mjs.
struct MCPClientRun {
    int exitStatus = -1;            // the exit code; -1 when it ended by a signal or was killed
    bool timedOut = false;          // killed because the run's time-out passed
    std::vector<std::string> lines; // stdout, one line per step
    std::vector<JSONValue> steps;   // each line parsed, in order; null for a line that is not JSON
    std::string errorOutput;        // stderr
};

// Runs the SDK client against `url` (http://host:port/path, or unix:<socket-path>[:<path>])
// through `steps` (a JSON array text, see mcp-client.mjs). The token goes through the
// environment, never the command line; empty sends no Authorization header. The client is
// killed when `timeout` passes.
MCPClientRun runMCPClient(const std::string& url, const std::string& stepsJSON, const std::string& token,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace morvane::testing
