#pragma once

// What paired devices read of this computer's chats once the sync host has checked their scope:
// the model catalog, a chat's state on subscribe, its transcript events from a number on, and its
// worktree's diff. It reads the store's state (`controllers`, `transferringSessions`, the database,
// the transcript mirrors, `injectedModelCatalog`) and changes none of it. Main thread, as the store
// is.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/WireModelCatalog.h"

namespace morvane {

class AppStoreState;
class OpenChat;
struct SessionSnapshot;
struct TranscriptEventsAnswer;
struct WireSessionDiff;

class RemoteReads {
public:
    // `state` and `openChat` outlive the reads: the store owns all three.
    RemoteReads(AppStoreState& state, OpenChat& openChat);
    RemoteReads(const RemoteReads&) = delete;
    RemoteReads& operator=(const RemoteReads&) = delete;

    // What a paired device reads of this computer. Main thread; none of them raises or changes
    // state: a chat this computer cannot serve (unknown, being moved away, a scratch chat on
    // subscribe, an unreadable transcript, a failed diff) is answered with nothing.
    WireModelCatalog modelCatalog() const;
    // The chat's pending approvals and its events after `sinceSeq`, or its last 200 events when
    // the device holds none; the cursor is the last event's number, else the chat's `lastSeq`.
    boost::asio::awaitable<std::optional<SessionSnapshot>> snapshot(SessionID id,
                                                                    std::optional<std::uint64_t> sinceSeq);
    // The events after `afterSeq` of the live chat, else of the stored chat's transcript, else of
    // another computer's chat mirrored here; the header only when `afterSeq` is 0.
    boost::asio::awaitable<std::optional<TranscriptEventsAnswer>> transcriptEvents(SessionID id,
                                                                                   std::uint64_t afterSeq);
    // The live chat's worktree against its base, untracked files included, the patch cut to
    // `WireSessionDiff::maxPatchCharacters`.
    boost::asio::awaitable<std::optional<WireSessionDiff>> sessionDiff(SessionID id);

private:
    AppStoreState& state_;
    OpenChat& openChat_;
};

} // namespace morvane
