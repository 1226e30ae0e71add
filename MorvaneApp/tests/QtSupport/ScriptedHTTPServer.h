#pragma once

// An HTTP server on loopback for tests: answers each path as scripted (404 for the rest) and
// keeps every request it received.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morvane::testing {

class LoopbackHTTPServer;

class ScriptedHTTPServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
    };

    ScriptedHTTPServer();
    ~ScriptedHTTPServer();
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    std::string baseURL() const;
    std::string url(const std::string& path) const { return baseURL() + path; }
    void answer(const std::string& path, int status, std::string body);
    // The requests for `path`, or all of them.
    std::vector<Request> requests(const std::string& path = {}) const;
    std::size_t requestCount() const;

private:
    struct Script {
        mutable std::mutex mutex;
        std::map<std::string, std::pair<int, std::string>> answers;
        std::vector<Request> requests;
    };
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::unique_ptr<LoopbackHTTPServer> server_;
};

} // namespace morvane::testing
