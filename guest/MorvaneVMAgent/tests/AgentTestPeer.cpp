#include "AgentTestPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "Support/BuiltVMAgent.h"
#include "VMAgentCore/AgentWire.h"

extern char** environ;

namespace morvane::vmagent::testing {

namespace {

using namespace std::chrono_literals;

bool peerWaitUntil(const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(peerWaitMillis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

AgentProcess::AgentProcess(const std::string& socketPath, const std::string& logPath,
                           const std::vector<std::string>& environment) {
    std::vector<std::string> args{morvane::testing::builtVMAgentExecutable(), "--socket", socketPath};
    std::vector<std::string> entries(environment);
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    std::vector<char*> argv, envp;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<int> AgentProcess::waitExit() {
    int status = 0;
    if (pid_ <= 0) return std::nullopt;
    if (!peerWaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

AgentPeer::AgentPeer(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    peerWaitUntil([&] {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    });
}

AgentPeer::~AgentPeer() {
    close();
}

void AgentPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AgentPeer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::optional<std::string> AgentPeer::readLine(int waitMillis) {
    std::vector<char> buffer(65536);
    for (;;) {
        if (auto line = lines_.nextLine()) return line;
        if (ended_ || fd_ < 0) return std::nullopt;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, waitMillis) != 1) return std::nullopt;
        const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ended_ = true;
            continue;
        }
        lines_.append(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
}

std::optional<boost::json::object> AgentPeer::readObject(int waitMillis) {
    const auto line = readLine(waitMillis);
    if (!line) return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*line, error);
    if (error || !value.is_object()) return std::nullopt;
    return value.as_object();
}

bool AgentPeer::closedWithoutReply() {
    return !readLine() && ended_ && lines_.pendingBytes() == 0;
}

ExecTranscript AgentPeer::readExec() {
    ExecTranscript transcript;
    while (auto frame = readObject()) {
        const std::string tag(frame->at("t").as_string());
        if (tag == "o" || tag == "e") {
            if (transcript.code) transcript.outputAfterExit = true;
            const auto bytes = AgentWire::base64Decode(frame->at("d").as_string());
            const std::string data = bytes.value_or("<bad base64>");
            transcript.largestChunk = std::max(transcript.largestChunk, data.size());
            (tag == "o" ? transcript.out : transcript.err) += data;
        } else if (tag == "x") {
            transcript.code = static_cast<int>(frame->at("code").as_int64());
        } else if (tag == "err") {
            transcript.spawnError = std::string(frame->at("m").as_string());
        }
        transcript.frames.push_back(std::move(*frame));
    }
    transcript.closed = ended_;
    return transcript;
}

std::string execLine(std::string_view command) {
    return boost::json::serialize(boost::json::object{{"op", "exec"}, {"command", command}}) + "\n";
}

std::string stdinFrame(std::string_view bytes) {
    return boost::json::serialize(boost::json::object{{"t", "i"}, {"d", AgentWire::base64Encode(bytes)}}) +
           "\n";
}

std::string signalFrame(int number) {
    return boost::json::serialize(boost::json::object{{"t", "sig"}, {"n", number}}) + "\n";
}

bool processEnds(int pid) {
    return peerWaitUntil([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (text.empty()) return true;
        // The state follows the parenthesised command name.
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    });
}

std::optional<int> readPidFile(const std::string& path) {
    std::optional<int> pid;
    peerWaitUntil([&] {
        std::ifstream in(path);
        int value = 0;
        if (in >> value && value > 0) pid = value;
        return pid.has_value();
    });
    return pid;
}

} // namespace morvane::vmagent::testing
