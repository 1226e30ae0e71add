#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// Why a listener of the sync host could not serve. Diagnostic only: the host shows its own
// sentences, so `what()` is the platform's text for a failed listener.
class SyncTransportError : public std::runtime_error {
public:
    enum class Kind { listenerFailed, connectionClosed };

    // The listener could not be created; `text` is the platform error's description.
    static SyncTransportError listenerFailed(std::string text) {
        return SyncTransportError(Kind::listenerFailed, std::move(text));
    }
    static SyncTransportError connectionClosed() {
        return SyncTransportError(Kind::connectionClosed, "connection closed");
    }

    Kind kind() const { return kind_; }
    // The platform's description for listenerFailed.
    std::string text() const { return what(); }

private:
    SyncTransportError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

} // namespace morvane
