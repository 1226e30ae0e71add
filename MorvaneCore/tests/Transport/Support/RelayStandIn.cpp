#include "Transport/Support/RelayStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "MorvaneProtocol/Base64.h"
#include "Support/ChildStop.h"
#include "Support/SourceTree.h"

extern char** environ;

namespace morvane::testing {

namespace {

// Runs a program to its end with stdout and stderr on /dev/null; its exit status, or -1.
int standInRun(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<JSONValue> standInList(const JSONValue& answer, std::string_view key) {
    const JSONValue* list = answer[key];
    if (!list || !list->arrayValue()) return {};
    return *list->arrayValue();
}

} // namespace

std::unique_ptr<RelayStandIn> RelayStandIn::start(Options options) {
    const auto script = sourceTree() / "MorvaneCore/tests/Transport/peers/relay_standin.mjs";
    if (!std::filesystem::exists(nodeTestDirectory() / "node_modules/ws"))
        throw std::runtime_error("The ws package is missing: run `npm ci` in MorvaneCore/tests/node.");
    std::unique_ptr<RelayStandIn> standIn(new RelayStandIn());
    standIn->dir_ = std::make_unique<TempDir>("morvane-relay-standin");
    standIn->tls_ = options.tls;
    standIn->host_ = options.host;

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    if (options.tls) {
        const auto cert = standIn->dir_->path / "relay.pem";
        const auto key = standIn->dir_->path / "relay.key";
        std::string subjectAltName = "subjectAltName=DNS:localhost,IP:127.0.0.1";
        if (options.host != "127.0.0.1") subjectAltName += ",IP:" + options.host;
        const int status =
            standInRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", subjectAltName, "-keyout", key.string(), "-out", cert.string()});
        if (status != 0) throw std::runtime_error("openssl could not make the stand-in's certificate.");
        environment.push_back("MORVANE_TEST_TLS_CERT=" + cert.string());
        environment.push_back("MORVANE_TEST_TLS_KEY=" + key.string());
    }
    if (options.host != "127.0.0.1") environment.push_back("MORVANE_RELAY_STANDIN_HOST=" + options.host);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Commands go over a socket rather than a pipe: a write to a stand-in that died fails with
    // EPIPE under MSG_NOSIGNAL instead of raising SIGPIPE in the whole test program.
    int toChild[2];
    int fromChild[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0 ||
        ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("No pipe for the relay stand-in.");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string node = nodeExecutable();
    const std::string scriptPath = script.string();
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(scriptPath.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, node.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (failed) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("node could not be started for the relay stand-in.");
    }
    standIn->pid_ = pid;
    standIn->stdinFD_ = toChild[1];
    standIn->stdoutFD_ = fromChild[0];
    const auto line = standIn->readLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("The relay stand-in did not report its port.");
    const JSONValue first = JSONValue::parse(*line);
    const auto port = first["port"] ? first["port"]->intValue() : std::nullopt;
    if (!port) throw std::runtime_error("The relay stand-in reported no port: " + *line);
    standIn->port_ = static_cast<std::uint16_t>(*port);
    return standIn;
}

RelayStandIn::~RelayStandIn() {
    if (stdinFD_ >= 0) ::close(stdinFD_);
    stopChild(pid_);
    if (stdoutFD_ >= 0) ::close(stdoutFD_);
}

std::string RelayStandIn::baseURL() const {
    const std::string host = host_ != "127.0.0.1" ? host_ : tls_ ? "localhost" : host_;
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string RelayStandIn::echoURL() const {
    const std::string host = host_ != "127.0.0.1" ? host_ : tls_ ? "localhost" : host_;
    return (tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/echo";
}

std::filesystem::path RelayStandIn::trustFile() const {
    return tls_ ? dir_->path / "relay.pem" : std::filesystem::path();
}

void RelayStandIn::pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::optional<std::string> RelayStandIn::readLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd descriptor{stdoutFD_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(stdoutFD_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

JSONValue RelayStandIn::command(const JSONValue& request) {
    std::lock_guard guard(mutex_);
    const std::string line = request.canonicalString() + "\n";
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::send(stdinFD_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("The relay stand-in is gone.");
        written += static_cast<std::size_t>(n);
    }
    const auto answer = readLine(std::chrono::seconds(10));
    if (!answer) throw std::runtime_error("The relay stand-in did not answer " + request.canonicalString());
    JSONValue value = JSONValue::parse(*answer);
    if (!value["ok"] || value["ok"]->boolValue() != true)
        throw std::runtime_error("The relay stand-in refused " + request.canonicalString() + ": " + *answer);
    return value;
}

std::string RelayStandIn::membership(const std::string& roomId, const std::string& deviceId,
                                     const std::string& role, const JSONValue& behaviour) {
    const JSONValue answer = command(JSONValue::object({{"cmd", "membership"},
                                                        {"roomId", roomId},
                                                        {"deviceId", deviceId},
                                                        {"role", role},
                                                        {"behaviour", behaviour}}));
    return *answer["token"]->stringValue();
}

void RelayStandIn::respond(const std::string& path, int status, const std::string& body, int count) {
    command(JSONValue::object(
        {{"cmd", "respond"}, {"path", path}, {"status", status}, {"body", body}, {"count", count}}));
}

std::vector<JSONValue> RelayStandIn::requests(const std::string& path) {
    return standInList(command(JSONValue::object({{"cmd", "requests"}, {"path", path}})), "requests");
}

void RelayStandIn::sendText(const std::string& roomId, const std::string& deviceId, const std::string& text) {
    command(JSONValue::object({{"cmd", "send"}, {"roomId", roomId}, {"deviceId", deviceId}, {"text", text}}));
}

void RelayStandIn::sendBinary(const std::string& roomId, const std::string& deviceId,
                              std::span<const std::uint8_t> bytes) {
    command(JSONValue::object({{"cmd", "send"},
                               {"roomId", roomId},
                               {"deviceId", deviceId},
                               {"base64", base64::encode(bytes.data(), bytes.size())}}));
}

std::vector<JSONValue> RelayStandIn::sockets(const std::string& roomId) {
    return standInList(command(JSONValue::object({{"cmd", "sockets"}, {"roomId", roomId}})), "sockets");
}

std::vector<JSONValue> RelayStandIn::closes() {
    return standInList(command(JSONValue::object({{"cmd", "closes"}})), "closes");
}

} // namespace morvane::testing
