/*
 * Starts, lists, saves and deletes scratch chats, which are chats of one special project. Creating
 * and deleting go through Chats, while the set of saved ids lives in the shared store state.
 * Closing a chat's window deletes the chat unless its id is in that set, so a save has to be
 * recorded before the close is handled. Each coroutine holds the shared state while it runs,
 * because it may still need it after a suspension.
 */
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/EphemeralScratch.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

ScratchChats::ScratchChats(AppStoreState& state, Chats& chats) : state_(state), chats_(chats) {}

asio::awaitable<std::optional<SessionID>> ScratchChats::startEphemeralChat(std::string message,
                                                                           std::optional<std::string> model,
                                                                           std::optional<std::string> effort,
                                                                           std::optional<bool> autoApprove) {
    auto hold = state_.sharedState();
    app_store::CreateSessionOptions creation{
        .title = RandomName::generate(),
        .prompt = text::trimmed(message),
        .base = std::nullopt,
        .model = std::move(model),
        .effort = std::move(effort),
        .useWorktree = false,
        .auto_ = autoApprove,
        .autoShip = false,
        .attachments = {},
        .ephemeral = true,
        .spawnedBy = std::nullopt,
        .startRun = true,
        .spanfieldOriginDeviceID = std::nullopt,
    };
    co_return co_await chats_.createSessionReporting(ephemeralProject(state_), std::move(creation),
                                                     "New scratch chat failed: ");
}

std::vector<SessionSummary> ScratchChats::ephemeralSummaries() const {
    std::vector<SessionSummary> rows;
    for (const SessionSummary& row : state_.summaries())
        if (row.projectID.rawValue() == AppStoreState::ephemeralProjectID) rows.push_back(row);
    // Newest first; the stable sort keeps chats with equal times in the store's order. Times 10,
    // 30, 30 come out as 30, 30, 10.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    return rows;
}

bool ScratchChats::isEphemeralSaved(const SessionID& id) const {
    return state_.ephemeralPersistedSessions().contains(id);
}

void ScratchChats::setEphemeralPersistence(const SessionID& id, bool saved) {
    // Edits a copy and sets it as a whole. Saving twice, or forgetting an id that was not saved,
    // leaves the set as it was.
    std::set<SessionID> persisted = state_.ephemeralPersistedSessions();
    if (saved)
        persisted.insert(id);
    else
        persisted.erase(id);
    state_.setEphemeralPersistedSessions(std::move(persisted));
}

asio::awaitable<void> ScratchChats::handleEphemeralWindowClosed(SessionID id) {
    auto hold = state_.sharedState();
    if (isEphemeralSaved(id)) co_return;
    co_await deleteEphemeralSession(std::move(id));
}

asio::awaitable<void> ScratchChats::deleteEphemeralSession(SessionID id) {
    auto hold = state_.sharedState();
    // Clears the saved mark first, so the set does not keep the id of a deleted chat. This deletes
    // saved chats too; only the window-close path spares them.
    setEphemeralPersistence(id, false);
    // Awaited before the folders are removed, so they are not taken away while the chat is still
    // being deleted. If it throws, the folders stay.
    co_await chats_.deleteSession(id);
    // Left-over folders only cost disk space; the chat itself is gone either way.
    EphemeralScratch::remove(scratchDirectory(state_.transcriptsDir()), id);
    // Takes file system errors from remove_all, which then reports instead of throwing. The catch
    // is still needed for transcriptLocation, which can reject the id.
    std::error_code ignored;
    try {
        std::filesystem::remove_all(transcriptLocation(state_.transcriptsDir(), id).parent_path(), ignored);
    } catch (const UnsafePathError&) {
        // An identifier that names no folder inside the transcripts directory has nothing there.
    }
}

} // namespace morvane
