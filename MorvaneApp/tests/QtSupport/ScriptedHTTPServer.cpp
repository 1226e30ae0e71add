/*
 * Serves scripted replies over a loopback HTTP server and logs the requests it gets. The test side
 * writes answers and reads the log while the server's handler does the reverse, both through one
 * shared script whose mutex guards each access. Answers can be added or replaced while the server
 * runs, and a request sees what is set at the moment it is handled.
 */
#include "QtSupport/ScriptedHTTPServer.h"

#include "Backends/ClaudeCode/LoopbackHTTPServer.h"

namespace morvane::testing {

namespace {

// One request per connection: the clients under test expect the server to close it.
boost::asio::awaitable<bool> answerScripted(LoopbackHTTPServer::Socket& socket, unsigned version, int status,
                                            std::string body) {
    auto replying = writeBodyReply(socket, version, false, static_cast<unsigned>(status), std::move(body));
    co_await std::move(replying);
    co_return false;
}

} // namespace

ScriptedHTTPServer::ScriptedHTTPServer() : server_(std::make_unique<LoopbackHTTPServer>(64 * 1024 * 1024)) {
    // The handler holds its own share of the script instead of pointing back at this object.
    server_->start([script = script_](LoopbackHTTPServer::Request& message,
                                      LoopbackHTTPServer::Socket& socket) -> boost::asio::awaitable<bool> {
        const std::string target(message.target());
        // The query is cut off, so "/v1/models?limit=5" is looked up and logged as "/v1/models".
        Request request{.method = std::string(message.method_string()),
                        .path = target.substr(0, target.find('?')),
                        .body = message.body()};
        std::pair<int, std::string> reply{404, "{}"};
        {
            std::lock_guard lock(script->mutex);
            // The answer is copied and the path looked up before the request is moved into the
            // log, which would empty it. The lock ends before the reply is written.
            if (auto it = script->answers.find(request.path); it != script->answers.end()) reply = it->second;
            script->requests.push_back(std::move(request));
        }
        return answerScripted(socket, message.version(), reply.first, std::move(reply.second));
    });
}

ScriptedHTTPServer::~ScriptedHTTPServer() = default;

std::string ScriptedHTTPServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port());
}

void ScriptedHTTPServer::answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(script_->mutex);
    script_->answers[path] = {status, std::move(body)};
}

std::vector<ScriptedHTTPServer::Request> ScriptedHTTPServer::requests(const std::string& path) const {
    std::lock_guard lock(script_->mutex);
    std::vector<Request> found;
    for (const Request& request : script_->requests)
        if (path.empty() || request.path == path) found.push_back(request);
    return found;
}

std::size_t ScriptedHTTPServer::requestCount() const {
    std::lock_guard lock(script_->mutex);
    return script_->requests.size();
}

} // namespace morvane::testing
