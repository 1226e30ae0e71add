#pragma once

// What the tests of the in-sandbox reporters share: a real program run with an environment of
// its own and a deadline, and a loopback HTTP server that records the reports it receives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

struct ProgramResult {
    // The exit status; nothing when the program was killed at the deadline or by a signal.
    std::optional<int> exitStatus;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;
};

// Runs `argv` (the executable first, found on PATH) in `cwd` with the test's environment minus
// every MORVANE_ and BASH_ENV variable, `environment` laid over it; standard input is empty.
// Killed when it has not ended by `deadline`.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& cwd = {},
                         std::chrono::milliseconds deadline = std::chrono::seconds(20),
                         const std::string& standardInput = {});

struct ReceivedReport {
    std::string method;
    std::string target;
    std::string path;                           // the target without its query
    std::map<std::string, std::string> headers; // by lower-case name
    std::string body;
    std::optional<JSONValue> json;
};

struct ReportServerState;

// An HTTP server on 127.0.0.1 that answers every request 200 with "{}" and keeps it.
class ReportServer {
public:
    ReportServer();
    ~ReportServer();

    std::uint16_t port() const;
    std::string url(const std::string& path) const;
    // Waits, at most `deadline`, until `count` reports have come; every report received so far.
    std::vector<ReceivedReport> waitFor(std::size_t count,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(20));
    std::vector<ReceivedReport> received();

private:
    std::unique_ptr<ReportServerState> state_;
};

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) and never answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace morvane::testing
