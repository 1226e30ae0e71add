// The chat cues: when a chat's row turns done or blocked, the status sound and the attention
// alarm. The store only decides; the hooks the application installs play.

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

app_store::ChatCueState Chats::chatCueState(const SessionSummary& row) {
    if (row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed))
        return app_store::ChatCueState::done;
    if (row.pendingApprovalCount > 0 || row.autoShipFailed || row.autoShipConflict)
        return app_store::ChatCueState::blocked;
    switch (row.status) {
    case SessionStatus::awaitingApproval:
        return app_store::ChatCueState::blocked;
    case SessionStatus::awaitingInput:
        break;
    default:
        return app_store::ChatCueState::quiet;
    }
    if (!row.disposition) return app_store::ChatCueState::pending;
    return *row.disposition == TurnDisposition::waitingBackground ? app_store::ChatCueState::quiet
                                                                  : app_store::ChatCueState::blocked;
}

void Chats::announceChatCue(const SessionSummary& row) {
    const app_store::ChatCueState state = chatCueState(row);
    // A turn whose disposition has not arrived keeps the chat's previous state.
    if (state == app_store::ChatCueState::pending) return;

    std::optional<app_store::ChatCueState> previous;
    table_.modifyLastChatCueState([&](std::map<SessionID, app_store::ChatCueState>& states) {
        auto [it, inserted] = states.try_emplace(row.id, state);
        if (!inserted) previous = std::exchange(it->second, state);
    });
    if (!previous || *previous == state) return;

    std::optional<ChatStatusSound> sound;
    if (state == app_store::ChatCueState::blocked) {
        if (state_.openSessionID() != row.id) updateAlarm(row.id, std::nullopt);
        sound = ChatStatusSound::blocked;
    } else {
        if (*previous == app_store::ChatCueState::blocked) updateAlarm(std::nullopt, row.id);
        if (state == app_store::ChatCueState::done) sound = ChatStatusSound::done;
    }
    // A copy, so that a hook that replaces the hooks does not destroy the one running.
    if (sound)
        if (const auto play = state_.chatStatusSoundHook()) play(*sound);
}

void Chats::updateAlarm(const std::optional<SessionID>& adding, const std::optional<SessionID>& clearing) {
    const bool wasEmpty = table_.alarmingSessions().empty();
    table_.modifyAlarmingSessions([&](std::set<SessionID>& sessions) {
        if (adding) sessions.insert(*adding);
        if (clearing) sessions.erase(*clearing);
    });
    const bool isEmpty = table_.alarmingSessions().empty();
    if (wasEmpty == isEmpty) return;
    const bool wanted = !isEmpty;
    if (const auto alarm = state_.chatAlarmHook()) alarm(wanted);
    if (const auto bounce = state_.chatDockBounceHook()) bounce(wanted);
}

} // namespace morvane
