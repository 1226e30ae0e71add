/*
 * Maps a backend to the provider its login goes through, and builds the two ways of capturing a
 * login's result: a loopback port with a path, or a pasted code that has neither.
 */
#include "MorvaneProtocol/AgentLoginMessages.h"

#include <utility>

namespace morvane {

std::optional<AgentLoginProvider> AgentLoginProvider::forBackend(BackendID backend) {
    switch (backend) {
    case BackendID::claudeCode:
        return claude();
    // Both codex backends share one login; a backend not listed here has none.
    case BackendID::codex:
    case BackendID::codexExec:
        return codex();
    default:
        return std::nullopt;
    }
}

AgentLoginCapture AgentLoginCapture::loopback(std::uint16_t port, std::string path) {
    return AgentLoginCapture{.mode = std::string(loopbackMode), .port = port, .path = std::move(path)};
}

AgentLoginCapture AgentLoginCapture::pasteCode() {
    return AgentLoginCapture{.mode = std::string(pasteCodeMode), .port = std::nullopt, .path = std::nullopt};
}

} // namespace morvane
