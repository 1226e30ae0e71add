// The chat cues: when a chat's row turns done or blocked, the status sound and the attention
// alarm. The store only decides; the hooks the application installs play.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

AppStore::ChatCueState AppStore::chatCueState(const SessionSummary& row) {
    if (row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed))
        return ChatCueState::done;
    if (row.pendingApprovalCount > 0 || row.autoShipFailed || row.autoShipConflict)
        return ChatCueState::blocked;
    switch (row.status) {
    case SessionStatus::awaitingApproval:
        return ChatCueState::blocked;
    case SessionStatus::awaitingInput:
        break;
    default:
        return ChatCueState::quiet;
    }
    if (!row.disposition) return ChatCueState::pending;
    return *row.disposition == TurnDisposition::waitingBackground ? ChatCueState::quiet
                                                                  : ChatCueState::blocked;
}

void AppStore::announceChatCue(const SessionSummary& row) {
    const ChatCueState state = chatCueState(row);
    // A turn whose disposition has not arrived keeps the chat's previous state.
    if (state == ChatCueState::pending) return;

    std::optional<ChatCueState> previous;
    modifyLastChatCueState([&](std::map<SessionID, ChatCueState>& states) {
        auto [it, inserted] = states.try_emplace(row.id, state);
        if (!inserted) previous = std::exchange(it->second, state);
    });
    if (!previous || *previous == state) return;

    std::optional<ChatStatusSound> sound;
    if (state == ChatCueState::blocked) {
        if (openSessionID() != row.id) updateAlarm(row.id, std::nullopt);
        sound = ChatStatusSound::blocked;
    } else {
        if (*previous == ChatCueState::blocked) updateAlarm(std::nullopt, row.id);
        if (state == ChatCueState::done) sound = ChatStatusSound::done;
    }
    // A copy, so that a hook that replaces the hooks does not destroy the one running.
    if (sound)
        if (const auto play = chatStatusSoundHook()) play(*sound);
}

void AppStore::updateAlarm(const std::optional<SessionID>& adding, const std::optional<SessionID>& clearing) {
    const bool wasEmpty = alarmingSessions().empty();
    modifyAlarmingSessions([&](std::set<SessionID>& sessions) {
        if (adding) sessions.insert(*adding);
        if (clearing) sessions.erase(*clearing);
    });
    const bool isEmpty = alarmingSessions().empty();
    if (wasEmpty == isEmpty) return;
    const bool wanted = !isEmpty;
    if (const auto alarm = chatAlarmHook()) alarm(wanted);
    if (const auto bounce = chatDockBounceHook()) bounce(wanted);
}

} // namespace morvane
