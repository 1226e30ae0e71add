#pragma once

// The draft being typed in a chat's composer, live on the user's other devices: this computer's
// own draft and those its connected devices report go out as state casts keyed by the chat, at
// most one per chat every quarter second and always with the newest text; the drafts other
// devices publish are shown while they keep coming. The publication's tasks, texts and times are
// its own table (`ComposerPublishingState`), read through it; what is shown (`composerTypingBySession`)
// is the store's, which the runners read below it. Main thread, as the store is.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/ComposerTyping/ComposerPublishingState.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;
struct WireCast;

class ComposerTyping {
public:
    // `state`, `runners` (this computer's host identifier in the mesh) and `remoteAccess` (its name
    // and the paired devices) outlive the service: the store owns them all. Its casts are published by the
    // state's `castToPublish` event, which the store hands back to `updateComposerTyping` as a peer's would
    // be.
    ComposerTyping(AppStoreState& state, Runners& runners, const RemoteAccess& remoteAccess);
    ComposerTyping(const ComposerTyping&) = delete;
    ComposerTyping& operator=(const ComposerTyping&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ComposerTyping/ComposerTypingProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    ComposerPublishingState& stateForTesting() { return table_; }

    // Main thread. This computer's composer text for a chat, and its end, for the user's other
    // devices: at most one publication every quarter second with the newest text, ended by an
    // empty text, by this call or after 5 s without a change.
    void composerDraftChanged(const SessionID& id, const std::string& text);
    void composerDraftEnded(const SessionID& id);
    // Main thread. A connected device's report of its composer: this computer publishes the
    // draft on its behalf, named as its pairing names it, or ends its typing.
    boost::asio::awaitable<void> receiveComposerTyping(WireComposerTyping typing, std::string from);
    // Main thread. Shows the drafts other devices publish among `casts` and takes them away when
    // they end; every other cast is left alone.
    void updateComposerTyping(const std::vector<WireCast>& casts);

private:
    friend struct ComposerTypingBodies;

    void streamComposerText(const SessionID& id, std::string text, std::string deviceID,
                            std::string deviceName);
    boost::asio::awaitable<void> flushComposerDraft(SessionID id);
    void endComposerTyping(const SessionID& id, const std::string& deviceID);
    void scheduleComposerIdleStop(const SessionID& id, const std::string& deviceID);
    void scheduleComposerRemoteExpiry(const SessionID& id, Date publishedAt);

    AppStoreState& state_;
    Runners& runners_;
    const RemoteAccess& remoteAccess_;
    ComposerPublishingState table_;
};

} // namespace morvane
