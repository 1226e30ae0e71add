// The trunk road of one chat's events: in a project whose chats share the trunk checkout,
// every file a chat reports changed lands there at once as a commit of its own, the chat is
// told in a note, and the path stays warm (its lock held) until it idles; the run's end folds
// the turn into the trunk summary and gives back all of the chat's locks.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view trunkEventsUntitledMessage = "skerrow edit";

// The note a landing writes into the chat; none for a landing that committed nothing.
std::optional<std::pair<std::string, std::string>> trunkEventsLandingNote(const SkrLandResult& result,
                                                                          const std::string& path) {
    const std::string prefix(NoteEvent::skerrowPrefix);
    switch (result.kind) {
    case SkrLandResult::Kind::landed:
        return std::pair{prefix + " landed " + path + " \u00B7 " + result.text.substr(0, 7),
                         std::string("checkmark.circle")};
    case SkrLandResult::Kind::rejected:
        return std::pair{prefix + " pre-land check rejected " + path + ": " + result.text,
                         std::string("exclamationmark.triangle")};
    case SkrLandResult::Kind::failed:
        return std::pair{prefix + " could not land " + path + ": " + result.text,
                         std::string("exclamationmark.triangle")};
    case SkrLandResult::Kind::noop:
        break;
    }
    return std::nullopt;
}

} // namespace

asio::awaitable<void>
Shipping::handleSkerrowEvent(SessionID id, std::shared_ptr<SessionController> controller, AgentEvent event) {
    const auto* change = event.kind.payloadIf<kind::FileChange>();
    const bool runEnded = event.kind.is<kind::RunFinished>();
    if (!change && !runEnded) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();

    const Session session = (co_await controller->snapshot()).session;
    const auto found = state_.projectsByID().find(session.projectID);
    if (found == state_.projectsByID().end()) co_return;
    const Project project = found->second;
    // Only the checkout decides: a chat working in the trunk checkout is handled even after the
    // project's trunk was switched off.
    if (!session.worktreePath || *session.worktreePath != project.resolvedTrunkPath()) co_return;
    const std::string trunkPath = *session.worktreePath;

    if (change) {
        const std::optional<std::string> path = trunkRelativePath(change->path, trunkPath);
        if (!path) co_return;
        const std::string message =
            session.title.empty() ? std::string(trunkEventsUntitledMessage) : session.title;
        const std::optional<std::string> hook =
            project.skerrow ? project.skerrow->resolvedPrelandHook() : std::nullopt;
        const std::int64_t idle = project.skerrow ? project.skerrow->keepWarmIdleSeconds
                                                  : ProjectSkerrow::defaultKeepWarmIdleSeconds;

        std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
        // Exactly one path per landing: each file is its own commit.
        std::vector<std::string> paths(1, *path);
        const SkrLandResult result = co_await trunk->land(trunkPath, id, std::move(paths), message, hook);
        const bool landed = result.kind == SkrLandResult::Kind::landed;
        if (landed) {
            table_.modifySkerrowPendingByID([&](auto& pending) { pending[project.id] = true; });
            table_.modifySkerrowTurnLanded([&](auto& byChat) { byChat[id].insert(*path); });
            reconsiderSkerrowAutoIntegration(project.id);
        }
        if (auto note = trunkEventsLandingNote(result, *path))
            co_await controller->note(std::move(note->first), std::move(note->second), false, false,
                                      std::nullopt, change->toolCallID);
        // A landing with nothing to commit still restarts the path's warm time.
        if (landed || result.kind == SkrLandResult::Kind::noop) {
            state_.skerrowGovernor()->warmed(id, *path, idle);
            startSkerrowKeepWarmIfNeeded();
        }
        co_return;
    }

    std::optional<std::set<std::string>> turn;
    if (const auto held = table_.skerrowTurnLanded().find(id); held != table_.skerrowTurnLanded().end()) {
        turn = held->second;
        table_.modifySkerrowTurnLanded([&](auto& byChat) { byChat.erase(id); });
    }
    if (turn && !turn->empty()) {
        const std::vector<AgentEvent> events = co_await controller->transcriptSoFar();
        const std::vector<std::string> files(turn->begin(), turn->end()); // a set is ascending
        foldSkerrowSummary(session.projectID, trunkPath, skerrowTurnDigest(session.title, events, files));
    }
    std::vector<DavevaHead> heads = co_await fileLocks_.landedRequiredHeads(id);
    co_await fileLocks_.publishLockRelease(id, std::nullopt, std::move(heads));
    state_.skerrowGovernor()->forget(id);
}

} // namespace morvane
