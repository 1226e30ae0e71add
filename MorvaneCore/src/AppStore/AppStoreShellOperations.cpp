// What the application shell asks of the store: the composer's presentation, scratch chats, the
// composer's routes to other Macs and the mesh, and the start-up task's services. The mesh, the
// to-do list, the polling and conflict arbitration are not here yet; until they are, their
// operations do what each does with its service off.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/EphemeralScratch.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

void AppStore::presentNewChatComposer(bool background, bool ephemeral) {
    // The setters store without notifying when the value is unchanged.
    setNewChatComposerStartsInBackground(background);
    setNewChatComposerStartsEphemeral(ephemeral);
    setNewChatComposerPresented(true);
}

void AppStore::presentQuickTodo() {
    setQuickTodoProjectID(openChat_->contextProjectID());
    setQuickTodoPresented(true);
}

asio::awaitable<std::optional<SessionID>> AppStore::startEphemeralChat(std::string message,
                                                                       std::optional<std::string> model,
                                                                       std::optional<std::string> effort,
                                                                       std::optional<bool> autoApprove) {
    auto self = shared_from_this();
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
    co_return co_await chats_->createSessionReporting(ephemeralProject(), std::move(creation),
                                                      "New scratch chat failed: ");
}

std::vector<SessionSummary> AppStore::ephemeralSummaries() const {
    std::vector<SessionSummary> rows;
    for (const SessionSummary& row : summaries())
        if (row.projectID.rawValue() == AppStore::ephemeralProjectID) rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    return rows;
}

bool AppStore::isEphemeralSaved(const SessionID& id) const {
    return ephemeralPersistedSessions().contains(id);
}

void AppStore::setEphemeralPersistence(const SessionID& id, bool saved) {
    std::set<SessionID> persisted = ephemeralPersistedSessions();
    if (saved)
        persisted.insert(id);
    else
        persisted.erase(id);
    setEphemeralPersistedSessions(std::move(persisted));
}

asio::awaitable<void> AppStore::handleEphemeralWindowClosed(SessionID id) {
    auto self = shared_from_this();
    if (isEphemeralSaved(id)) co_return;
    co_await deleteEphemeralSession(std::move(id));
}

asio::awaitable<void> AppStore::deleteEphemeralSession(SessionID id) {
    auto self = shared_from_this();
    setEphemeralPersistence(id, false);
    co_await chats_->deleteSession(id);
    // Left-over folders only cost disk space; the chat itself is gone either way.
    EphemeralScratch::remove(scratchDirectory(transcriptsDir()), id);
    std::error_code ignored;
    try {
        std::filesystem::remove_all(transcriptLocation(transcriptsDir(), id).parent_path(), ignored);
    } catch (const UnsafePathError&) {
        // An identifier that names no folder inside the transcripts directory has nothing there.
    }
}

void AppStore::setSyncModelCatalog(WireModelCatalog catalog) {
    setInjectedModelCatalog(std::move(catalog));
}

} // namespace morvane
