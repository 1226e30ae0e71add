#pragma once

// What the sandboxed chat tests store and look at: a Claude login as the keychain holds it, and
// the mode of a file the run made.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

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

} // namespace morvane::testing
