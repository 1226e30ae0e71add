#pragma once

#include <string_view>
#include <vector>

#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SettingsStore;

// The mirrors of cloud-hosted chats, kept in the user defaults under `defaultsKey` as one JSON
// text: an array sorted by session identifier, written whole on every save. The store keeps
// nothing itself; every call reads (and, when it changes something, writes) the defaults, so
// its callers, all on the main thread, must not interleave calls.
class SpanfieldSessionMirrorStore {
public:
    static constexpr std::string_view defaultsKey = "morvane.spanfieldSessionMirror";
    // A mirror not confirmed for this long (seconds) is dropped by its readers.
    static constexpr double staleTTL = 604800;

    // `suite` must outlive the store.
    explicit SpanfieldSessionMirrorStore(SettingsStore& suite) : suite_(suite) {}

    // What the defaults hold, stale mirrors included. A missing value, or one that does not
    // decode as a whole, reads as no mirrors and is left as it is until the next save.
    std::vector<SpanfieldSessionMirror> all() const;
    void replaceAll(const std::vector<SpanfieldSessionMirror>& mirrors);
    // Writes nothing when an equal mirror is stored already.
    void upsert(const SpanfieldSessionMirror& mirror);
    // Each writes only when it removed a mirror.
    void remove(const SessionID& sessionID);
    void removeAll(const ProjectID& originProjectID);

private:
    // An encoding failure leaves the stored value as it was; a failure of the defaults to keep
    // the value is raised.
    void save(std::vector<SpanfieldSessionMirror> mirrors);

    SettingsStore& suite_;
};

} // namespace morvane
