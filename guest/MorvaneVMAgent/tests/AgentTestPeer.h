#pragma once

// The host's end for the tests: the agent program started on a Unix socket in a private
// folder, and connections that speak its line protocol. Every wait is bounded generously.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "VMAgentCore/LineSplitBuffer.h"

namespace morvane::vmagent::testing {

inline constexpr int peerWaitMillis = 30000;

// The agent program, stopped and reaped with the object.
class AgentProcess {
public:
    // Starts the agent with `--socket <socketPath>` and `environment` added to this process's.
    AgentProcess(const std::string& socketPath, const std::string& logPath,
                 const std::vector<std::string>& environment);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The exit status once it has ended by itself, or nothing when it still runs after the wait.
    std::optional<int> waitExit();

private:
    int pid_ = -1;
};

// The decoded frames of one exec exchange, read until the agent closed the connection.
struct ExecTranscript {
    std::vector<boost::json::object> frames;
    std::string out;
    std::string err;
    std::optional<int> code;
    std::optional<std::string> spawnError;
    bool closed = false;
    bool outputAfterExit = false;
    std::size_t largestChunk = 0;
};

class AgentPeer {
public:
    // Connects to the socket, retrying while the agent starts.
    explicit AgentPeer(const std::string& socketPath);
    ~AgentPeer();
    AgentPeer(const AgentPeer&) = delete;
    AgentPeer& operator=(const AgentPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // The next line, or nothing when the connection ended or nothing came within `waitMillis`.
    std::optional<std::string> readLine(int waitMillis = peerWaitMillis);
    std::optional<boost::json::object> readObject(int waitMillis = peerWaitMillis);
    // Whether the agent closed the connection with nothing more sent.
    bool closedWithoutReply();
    ExecTranscript readExec();
    // Closes the host's end.
    void close();

private:
    int fd_ = -1;
    bool ended_ = false;
    LineSplitBuffer lines_;
};

std::string execLine(std::string_view command);
std::string stdinFrame(std::string_view bytes);
std::string signalFrame(int number);

// Whether the process is gone (collected or a zombie), waiting for it up to the bound.
bool processEnds(int pid);
// Reads a process identifier that a command wrote to `path`, waiting for it to appear.
std::optional<int> readPidFile(const std::string& path);

} // namespace morvane::vmagent::testing
