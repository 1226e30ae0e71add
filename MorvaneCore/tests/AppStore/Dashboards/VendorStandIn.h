#pragma once

// Loopback stand-ins of the vendors' status feeds and usage endpoint, on one server: what each
// answers can be changed between steps, a hung answer waits for a gate, and every request is
// counted.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Net/TestTLS.h"

namespace morvane::testing {

// One entry whose body is `content`, escaped as a feed carries HTML.
inline std::string feedOf(const std::string& id, const std::string& title, const std::string& content) {
    return R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><entry><id>)" + id +
           "</id><title>" + title + "</title><updated>2025-03-01T10:00:00Z</updated><content>" + content +
           "</content></entry></feed>";
}
// The status phrase of the OpenAI and xAI pages.
inline std::string feedWith(const std::string& id, const std::string& title, const std::string& state) {
    return feedOf(id, title, "Status: " + state);
}
// Claude's page states the newest update in a strong element.
inline const std::string activeClaude =
    feedOf("c1", "Claude API errors", "&lt;strong&gt;Investigating&lt;/strong&gt;");
inline const std::string resolvedClaude =
    feedOf("c1", "Claude API errors", "&lt;strong&gt;Resolved&lt;/strong&gt;");
inline const std::string activeOpenAI = feedWith("o1", "Codex tasks failing", "Investigating");

// The vendors' endpoints on one loopback server, one path prefix each: what each answers can
// be changed between steps, a hung answer waits for the gate, and every request is counted.
class VendorStandIn {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool hang = false;
    };

    VendorStandIn()
        : server_([this](TestHTTPExchange& exchange) {
              Reply reply;
              {
                  std::lock_guard lock(mutex_);
                  ++counts_[exchange.request().target];
                  authorizations_[exchange.request().target] = exchange.request().header("Authorization");
                  reply = replies_[exchange.request().target];
              }
              if (reply.hang) gate_.wait();
              exchange.respond(reply.status, {}, reply.body);
          }) {}
    ~VendorStandIn() { gate_.open(); }

    void answer(const std::string& target, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[target] = std::move(reply);
    }
    int count(const std::string& target) {
        std::lock_guard lock(mutex_);
        return counts_[target];
    }
    // The Authorization header of the last request for `target`, empty without one.
    std::string authorization(const std::string& target) {
        std::lock_guard lock(mutex_);
        return authorizations_[target];
    }
    std::string origin(const std::string& prefix) const { return server_.url(prefix, "127.0.0.1"); }

private:
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> authorizations_;
    HandlerGate gate_;
    TestHTTPServer server_;
};

inline constexpr const char* claudeFeed = "/claude/history.atom";
inline constexpr const char* openaiFeed = "/openai/feed.atom";
inline constexpr const char* xaiFeed = "/xai/feed.xml";
inline constexpr const char* usagePath = "/api/oauth/usage";

} // namespace morvane::testing
