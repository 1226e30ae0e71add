#pragma once

// The chats of the built-in scratch project, each in a scratch repository of its own and shown in
// a window of its own rather than the main window: their start, their rows, whether each is kept
// once its window closes, and their discard with their folders. Its observable state is the
// store's (`summaries`, `ephemeralPersistedSessions`); it keeps none of its own. Main thread, as
// the store is.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;

class ScratchChats {
public:
    // `state` and `chats` outlive it: the store owns all three. Its chats are made in the store's
    // built-in scratch project, its folder beside the transcripts directory.
    ScratchChats(AppStoreState& state, Chats& chats);
    ScratchChats(const ScratchChats&) = delete;
    ScratchChats& operator=(const ScratchChats&) = delete;

    // A chat of the built-in scratch project in a scratch repository of its own, not opened in
    // the main window; on failure none, with "New scratch chat failed: " and the error.
    boost::asio::awaitable<std::optional<SessionID>> startEphemeralChat(std::string message,
                                                                        std::optional<std::string> model,
                                                                        std::optional<std::string> effort,
                                                                        std::optional<bool> autoApprove);
    // Rows of the scratch project, most recently updated first (stable).
    std::vector<SessionSummary> ephemeralSummaries() const;
    bool isEphemeralSaved(const SessionID& id) const;
    void setEphemeralPersistence(const SessionID& id, bool saved);
    // Closing a scratch window deletes its chat unless the chat was saved.
    boost::asio::awaitable<void> handleEphemeralWindowClosed(SessionID id);
    // The chat, its scratch repository and its transcript folder; never fails.
    boost::asio::awaitable<void> deleteEphemeralSession(SessionID id);

private:
    AppStoreState& state_;
    Chats& chats_;
};

} // namespace morvane
