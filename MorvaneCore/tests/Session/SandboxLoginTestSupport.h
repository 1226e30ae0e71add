#pragma once

// What the sandboxed chat tests store and look at: a Claude login as the keychain holds it, the
// mode of a file the run made, and a sign-in that waits for as long as a test holds it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::testing {

inline std::string claudeLoginJSON(const std::string& access,
                                   std::chrono::system_clock::time_point expiresAt) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt.time_since_epoch()).count();
    return R"({"claudeAiOauth":{"accessToken":")" + access + R"(","refreshToken":"tok-R1","expiresAt":)" +
           std::to_string(millis) +
           R"(,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})";
}

// 0 for a file that is missing.
inline unsigned permissionBits(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A paired device's sign-in that waits until the test lets its user answer, with a code for
// another request: it fails and stores nothing, and the stored login stays as it was.
inline boost::asio::awaitable<RemoteLoginCode>
heldCapture(std::shared_ptr<OneShotEvent> release, std::shared_ptr<bool> asked, RemoteLoginChallenge) {
    *asked = true;
    co_await release->wait();
    co_return RemoteLoginCode{"code-other", "another-state"};
}

} // namespace morvane::testing
