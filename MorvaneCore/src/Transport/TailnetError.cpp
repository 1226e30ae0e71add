#include "MorvaneCore/Transport/TailnetError.h"

#include <algorithm>
#include <array>

#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

std::string tailnetDescription(TailnetError::Kind kind, const std::string& message) {
    using Kind = TailnetError::Kind;
    switch (kind) {
    case Kind::notConfigured:
    case Kind::timedOut:
        return message;
    case Kind::nodeFailed:
        return "Tailscale node failed: " + message;
    case Kind::listenFailed:
        return "Tailnet listener failed: " + message;
    case Kind::dialFailed:
        return "Tailnet connection failed: " + message;
    case Kind::notBuiltIn:
        // No script can add the node library on this platform, so the text names none.
        return "Tailscale support isn't built into this copy of Morvane.";
    }
    return message;
}

} // namespace

TailnetError::TailnetError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(tailnetDescription(kind_, message_)) {}

std::string nulTerminatedString(std::span<const char> buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return text::repairedUTF8(
        std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
}

std::string lastTailscaleError(TailnetBackend& backend, std::int32_t handle) {
    std::array<char, 1024> buffer{};
    if (backend.lastErrorMessage(handle, buffer) == 0) {
        std::string message = nulTerminatedString(buffer);
        if (!message.empty()) return message;
    }
    return TailnetError::unknownErrorMessage;
}

} // namespace morvane
