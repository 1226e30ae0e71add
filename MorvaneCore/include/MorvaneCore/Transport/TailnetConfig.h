#pragma once

// The vocabulary the tailnet node and its listeners share: the node's configuration, the rule
// that forms its host name, and whether tailnet support is part of the build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// How the one tailnet node of the process starts. Two configurations are equal when all five
// fields are; the node uses that to decide whether a start in progress already serves a request.
struct TailnetConfig {
    // The node's name on the tailnet: `nodeName(hostName, channel)`.
    std::string hostName;
    // Where the node keeps its state; made on start.
    std::filesystem::path stateDirectory;
    // A key of the user's tailnet, given at run time and passed only into the node's
    // configuration. Present (even empty) means: start without the interactive login.
    std::optional<std::string> authKey;
    // Absent means the backend's default control server.
    std::optional<std::string> controlURL;
    bool ephemeral = false;

    friend bool operator==(const TailnetConfig&, const TailnetConfig&) = default;

    // "morvane-", the channel and "-" when the channel is not empty, then the host name
    // lower-cased with every character that is not an ASCII letter or digit turned into one
    // dash, runs of dashes collapsed and dashes at either end dropped ("device" when nothing is
    // left). The channel goes in unchanged. Never fails.
    static std::string nodeName(std::string_view hostName, std::string_view channel);
};

namespace TailnetSupport {

// No tailnet node library exists for this platform, so this build carries only the backend
// that reports the tailnet unavailable (TailnetBackend.h).
inline constexpr bool isBuiltIn = false;

} // namespace TailnetSupport

} // namespace morvane
