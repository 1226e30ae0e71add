/*
 * Starts a node script as a child process and drives it over a private line protocol: one JSON
 * command per line to its stdin, one JSON answer per line from its stdout. The child's first line
 * is no answer but a report of the HTTP port it listens on, which start() reads before handing the
 * object out. Every scripting or querying method builds a command object and goes through
 * command(), which pairs each request with the next line read. Text read past a line's end stays
 * in a buffer shared by later reads.
 */
#include "CloudServiceStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "MorvaneProtocol/Base64.h"
#include "Support/ChildStop.h"
#include "Support/SourceTree.h"

// Passed to posix_spawnp so that node runs with the test program's own environment.
extern char** environ;

namespace morvane::testing {

std::string cloudStandInText(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : std::string();
}

std::unique_ptr<CloudServiceStandIn> CloudServiceStandIn::start() {
    const auto script = sourceTree() / "MorvaneCore/tests/MeshStore/standins/cloud_standin.mjs";
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<CloudServiceStandIn> standIn(new CloudServiceStandIn());

    // Commands go over a socket rather than a pipe: a write to a stand-in that died fails with
    // EPIPE under MSG_NOSIGNAL instead of raising SIGPIPE in the whole test program.
    int toChild[2];
    int fromChild[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0)
        throw std::runtime_error("No socket for the cloud stand-in.");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error("No pipe for the cloud stand-in.");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All four descriptors are close-on-exec, which keeps them out of other children. The
    // duplicates made on 0 and 1 don't carry that flag, so they alone survive into node.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string node = nodeExecutable();
    const std::string scriptPath = script.string();
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(scriptPath.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, node.c_str(), &actions, nullptr, argv, environ);
    // Node holds its own copies by now. The parent must drop its copy of the pipe's write end, or
    // reading would never report end of file after the child dies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // posix_spawnp returns the error number itself, so any value but zero is a failure.
    if (failed) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("node could not be started for the cloud stand-in.");
    }
    // From here the object owns the process and both descriptors: if a check below throws, its
    // destructor stops the child and closes them.
    standIn->pid_ = pid;
    standIn->stdinFD_ = toChild[1];
    standIn->stdoutFD_ = fromChild[0];
    const auto line = standIn->readLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("The cloud stand-in did not report its port.");
    const JSONValue first = JSONValue::parse(*line);
    const auto port = first["port"] ? first["port"]->intValue() : std::nullopt;
    if (!port) throw std::runtime_error("The cloud stand-in reported no port: " + *line);
    standIn->port_ = static_cast<std::uint16_t>(*port);
    return standIn;
}

CloudServiceStandIn::~CloudServiceStandIn() {
    // Stdin goes first, so the child sees end of input before it is stopped. Stdout stays open
    // until then, so a last write doesn't hit a closed pipe.
    if (stdinFD_ >= 0) ::close(stdinFD_);
    stopChild(pid_);
    if (stdoutFD_ >= 0) ::close(stdoutFD_);
}

std::string CloudServiceStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> CloudServiceStandIn::readLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is read, so a line that has already arrived is
        // returned even when no time is left. If one read brings a whole line and half of the
        // next, the half stays for the following call.
        if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd descriptor{stdoutFD_, POLLIN, 0};
        // A timeout and an interrupted poll both go round again, where the time left is worked out
        // afresh against the fixed end.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(stdoutFD_, chunk, sizeof chunk);
        // End of file or a read error gives the same empty result as running out of time.
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

JSONValue CloudServiceStandIn::command(const JSONValue& request) {
    // Answers carry nothing that names their request, so the lock covers both the write and the
    // read; otherwise two threads could take each other's answers.
    std::lock_guard guard(mutex_);
    const std::string line = request.canonicalString() + "\n";
    // A send may accept only part of the line. If 60 of 100 bytes go out, the next round sends the
    // remaining 40 from offset 60.
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::send(stdinFD_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("The cloud stand-in is gone.");
        written += static_cast<std::size_t>(n);
    }
    const auto answer = readLine(std::chrono::seconds(10));
    if (!answer) throw std::runtime_error("The cloud stand-in did not answer " + request.canonicalString());
    JSONValue value = JSONValue::parse(*answer);
    // An answer with no "ok" member counts as refused too.
    if (!value["ok"] || value["ok"]->boolValue() != true)
        throw std::runtime_error("The cloud stand-in refused " + request.canonicalString() + ": " + *answer);
    return value;
}

void CloudServiceStandIn::respond(const std::string& path, int status, const std::string& body, int count) {
    command(JSONValue::object(
        {{"cmd", "respond"}, {"path", path}, {"status", status}, {"body", body}, {"count", count}}));
}

void CloudServiceStandIn::respondBytes(const std::string& path, int status,
                                       const std::vector<std::uint8_t>& body) {
    // A JSON string can't carry arbitrary bytes, so the body travels as Base64 under a member of
    // its own.
    command(JSONValue::object({{"cmd", "respond"},
                               {"path", path},
                               {"status", status},
                               {"bodyBase64", base64::encode(body.data(), body.size())}}));
}

void CloudServiceStandIn::respondWithoutHTTP(const std::string& path, int count) {
    command(JSONValue::object({{"cmd", "respond"}, {"path", path}, {"raw", true}, {"count", count}}));
}

void CloudServiceStandIn::delay(const std::string& path, std::chrono::milliseconds delay) {
    command(JSONValue::object(
        {{"cmd", "respond"}, {"path", path}, {"delayMs", static_cast<std::int64_t>(delay.count())}}));
}

void CloudServiceStandIn::revokeAll() {
    command(JSONValue::object({{"cmd", "revokeAll"}}));
}

void CloudServiceStandIn::scriptPool(const std::vector<JSONValue>& instances) {
    // "instances" is sent even when the list is empty: the same command without that member is how
    // poolInstances() only reads the pool.
    command(JSONValue::object({{"cmd", "pool"}, {"instances", JSONValue(JSONArray(instances))}}));
}

void CloudServiceStandIn::setInstance(const std::string& instanceID, const JSONValue& fields) {
    command(JSONValue::object({{"cmd", "instance"}, {"instanceId", instanceID}, {"fields", fields}}));
}

std::vector<JSONValue> CloudServiceStandIn::poolInstances() {
    const JSONValue answer = command(JSONValue::object({{"cmd", "pool"}}));
    const JSONValue* list = answer["instances"];
    if (!list || !list->arrayValue()) return {};
    return *list->arrayValue();
}

std::vector<JSONValue> CloudServiceStandIn::requests(const std::string& path) {
    const JSONValue answer = command(JSONValue::object({{"cmd", "requests"}, {"path", path}}));
    const JSONValue* list = answer["requests"];
    if (!list || !list->arrayValue()) return {};
    return *list->arrayValue();
}

std::vector<JSONValue> CloudServiceStandIn::bodies(const std::string& path) {
    std::vector<JSONValue> result;
    for (const auto& request : requests(path)) {
        const std::string text = cloudStandInText(request, "body");
        // A request without a body still adds a default value, so the results keep the order and
        // positions of the requests.
        result.push_back(text.empty() ? JSONValue() : JSONValue::parse(text));
    }
    return result;
}

} // namespace morvane::testing
