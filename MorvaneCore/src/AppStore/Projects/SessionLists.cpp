// The chat lists the sidebar, the recent chats, the subagents panel and the project pages read,
// and the search over chats and to-dos.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The name a folded row shows for the Mac that runs it: the first presence of that device
// decides, connected or not; without a name, the start of its identifier.
std::string hostLabelOf(const std::vector<PeerPresence>& peers, const std::string& deviceID) {
    for (const PeerPresence& peer : peers) {
        if (peer.deviceID != deviceID) continue;
        if (!peer.label.empty()) return peer.label;
        break;
    }
    return text::prefixCharacters(deviceID, 8);
}

bool belongsInList(const SessionSummary& row, bool archived) {
    return row.archived == archived && !row.isSubagent();
}

bool newestFirst(const SessionSummary& a, const SessionSummary& b) {
    return AppStoreState::updatedNewestFirst(a, b);
}

// The rows pointed at, in `before`'s order with ties kept as they come, the first `limit` of
// them made once: sorting the rows themselves moves each large row many times, and a sidebar
// of a thousand chats sorts on every change. Rows behind pointers to non-const are moved out.
template <class Row, class Before>
std::vector<SessionSummary> orderedRows(std::vector<Row*> order, Before before,
                                        std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::stable_sort(order.begin(), order.end(), [&](const Row* a, const Row* b) { return before(*a, *b); });
    if (order.size() > limit) order.resize(limit);
    std::vector<SessionSummary> rows;
    rows.reserve(order.size());
    for (Row* row : order)
        rows.push_back(std::move(*row));
    return rows;
}

std::vector<const SessionSummary*> listRows(const std::vector<SessionSummary>& pool, bool archived) {
    std::vector<const SessionSummary*> rows;
    for (const SessionSummary& row : pool)
        if (belongsInList(row, archived)) rows.push_back(&row);
    return rows;
}

std::vector<SessionSummary> openList(const std::vector<SessionSummary>& pool) {
    return orderedRows(listRows(pool, false), &AppStoreState::sidebarOrder);
}

std::vector<SessionSummary> archivedList(const std::vector<SessionSummary>& pool) {
    return orderedRows(listRows(pool, true), &newestFirst);
}

// Rows keyed by chat where a later row of the same chat takes the earlier one's place.
class RowsByChat {
public:
    void put(SessionSummary row) {
        auto [at, inserted] = index_.try_emplace(row.id, rows_.size());
        if (inserted)
            rows_.push_back(std::move(row));
        else
            rows_[at->second] = std::move(row);
    }
    std::vector<SessionSummary>& rows() { return rows_; }

private:
    std::map<SessionID, std::size_t> index_;
    std::vector<SessionSummary> rows_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pools

std::vector<std::vector<SessionSummary>>
ProjectRegistry::sessionPools(const std::vector<ProjectSummary>& projects) const {
    const std::vector<PeerPresence>& peers = state_.meshPeers();
    std::vector<std::vector<SessionSummary>> pools(projects.size());

    // Where each project's rows go: a local project by its identifier, another computer's by that Mac
    // and its identifier. A project given twice fills its first place; the others are copies.
    std::map<ProjectID, std::size_t> localAt;
    std::map<std::pair<std::string, ProjectID>, std::size_t> remoteAt;
    std::vector<std::size_t> copyOf(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) {
        const ProjectSummary& project = projects[i];
        copyOf[i] = project.hostID ? remoteAt.try_emplace({*project.hostID, project.id}, i).first->second
                                   : localAt.try_emplace(project.id, i).first->second;
    }

    std::vector<RowsByChat> visiting(projects.size());
    for (const auto& [id, at] : localAt)
        for (SessionSummary& row : runners_.foldedCloudSessions(id))
            visiting[at].put(std::move(row));

    for (const SessionSummary& row : state_.summaries())
        if (auto at = localAt.find(row.projectID); at != localAt.end()) pools[at->second].push_back(row);

    std::set<std::string> seenDevices;
    for (const PeerPresence& peer : peers) {
        if (!peer.connected) continue;
        // Another Mac's project lists what the first connected presence of that Mac reports.
        const bool firstOfDevice = seenDevices.insert(peer.deviceID).second;
        std::optional<std::string> label;
        for (const wire::SessionSummary& wire : peer.sessions) {
            const ProjectID projectID(wire.projectID);
            if (firstOfDevice && !remoteAt.empty()) {
                if (auto at = remoteAt.find({peer.deviceID, projectID}); at != remoteAt.end())
                    pools[at->second].emplace_back(wire, peer.deviceID);
            }
            if (localAt.empty()) continue;
            const std::optional<ProjectID> local =
                localProjectID(state_, projectID, peer.deviceID, wire.projectName);
            if (!local) continue;
            auto at = localAt.find(*local);
            if (at == localAt.end()) continue;
            if (!label) label = hostLabelOf(peers, peer.deviceID);
            SessionSummary row(wire, peer.deviceID);
            row.foldedHostLabel = *label;
            visiting[at->second].put(std::move(row));
        }
    }

    for (const auto& [id, at] : localAt) {
        std::vector<SessionSummary>& rows = visiting[at].rows();
        pools[at].insert(pools[at].end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
    }
    for (std::size_t i = 0; i < projects.size(); ++i)
        if (copyOf[i] != i) pools[i] = pools[copyOf[i]];
    return pools;
}

std::vector<SessionSummary> ProjectRegistry::sessionPool(const ProjectSummary& project) const {
    return std::move(sessionPools({project}).front());
}

std::vector<SessionSummary> ProjectRegistry::remoteSummaries() const {
    // Without another computer connected there is nothing to list, and no reason to gather the
    // identifiers of every chat held here.
    const std::vector<PeerPresence>& peers = state_.meshPeers();
    if (std::none_of(peers.begin(), peers.end(), [](const PeerPresence& peer) { return peer.connected; }))
        return {};
    std::set<SessionID> held;
    for (const SessionSummary& row : state_.summaries())
        if (!row.archived) held.insert(row.id);
    std::vector<SessionSummary> rows;
    for (const PeerPresence& peer : peers) {
        if (!peer.connected) continue;
        for (const wire::SessionSummary& wire : peer.sessions) {
            if (wire.archived || !held.insert(wire.sessionID).second) continue;
            rows.emplace_back(wire, peer.deviceID);
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Lists

std::vector<SessionSummary> ProjectRegistry::summaries(const ProjectID& project) const {
    std::vector<SessionSummary> pool;
    for (const SessionSummary& row : state_.summaries())
        if (row.projectID == project) pool.push_back(row);
    return openList(pool);
}

std::vector<SessionSummary> ProjectRegistry::summaries(const ProjectSummary& project) const {
    return openList(sessionPool(project));
}

std::vector<SessionSummary> ProjectRegistry::archivedSummaries(const ProjectID& project) const {
    std::vector<SessionSummary> pool;
    for (const SessionSummary& row : state_.summaries())
        if (row.projectID == project) pool.push_back(row);
    return archivedList(pool);
}

std::vector<SessionSummary> ProjectRegistry::archivedSummaries(const ProjectSummary& project) const {
    return archivedList(sessionPool(project));
}

std::vector<ProjectRegistry::ProjectChatLists>
ProjectRegistry::chatLists(const std::vector<ProjectSummary>& projects) const {
    std::vector<std::vector<SessionSummary>> pools = sessionPools(projects);
    std::vector<ProjectChatLists> lists;
    lists.reserve(pools.size());
    // The pools are this call's own: their rows move into the lists, each into one of them.
    for (std::vector<SessionSummary>& pool : pools) {
        std::vector<SessionSummary*> open, archived;
        for (SessionSummary& row : pool) {
            if (belongsInList(row, false))
                open.push_back(&row);
            else if (belongsInList(row, true))
                archived.push_back(&row);
        }
        lists.push_back({.open = orderedRows(std::move(open), &AppStoreState::sidebarOrder),
                         .archived = orderedRows(std::move(archived), &newestFirst)});
    }
    return lists;
}

namespace {

std::vector<const SessionSummary*> recentRows(const std::vector<SessionSummary>& local,
                                              const std::vector<SessionSummary>& remote) {
    std::vector<const SessionSummary*> rows = listRows(local, false);
    for (const SessionSummary& row : remote)
        if (belongsInList(row, false)) rows.push_back(&row);
    return rows;
}

} // namespace

std::vector<SessionSummary> ProjectRegistry::recentSummaries(std::size_t limit) const {
    if (limit == 0) return {};
    const std::vector<SessionSummary> remote = remoteSummaries();
    return orderedRows(recentRows(state_.summaries(), remote), &newestFirst, limit);
}

std::int64_t ProjectRegistry::recentCount(double withinSeconds, Date now) const {
    std::int64_t count = 0;
    const std::vector<SessionSummary> remote = remoteSummaries();
    for (const SessionSummary* row : recentRows(state_.summaries(), remote))
        if (now.secondsSince(row->updatedAt) < withinSeconds) ++count;
    return count;
}

std::vector<SessionSummary> ProjectRegistry::subagentSummaries(const SessionID& parent) const {
    std::vector<SessionSummary> rows;
    for (const SessionSummary& row : state_.summaries())
        if (row.rootSpawnedBySessionID == parent || row.spawnedBySessionID == parent) rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return AppStoreState::createdOldestFirst(a, b);
    });
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Search

bool ProjectRegistry::sessionMatches(const SessionSummary& row, const SearchQuery& query) const {
    if (query.isEmpty()) return true;
    std::string text = row.title;
    if (row.keywords && !row.keywords->empty()) text += " " + *row.keywords;
    // Only the name is searched: a keystroke over thousands of chats must not ask the disk
    // whether each one's project is under Control, as a whole summary would.
    if (auto found = state_.projectsByID().find(row.projectID); found != state_.projectsByID().end()) {
        text += " " + found->second.name;
    } else if (const std::optional<ProjectSummary> project = projectSummary(state_, row.projectID)) {
        text += " " + project->name;
    }
    return query.matches(text);
}

bool ProjectRegistry::sessionMatches(const SessionID& id, const SearchQuery& query) const {
    if (query.isEmpty()) return true;
    for (const SessionSummary& row : state_.summaries())
        if (row.id == id) return sessionMatches(row, query);
    for (const SessionSummary& row : remoteSummaries())
        if (row.id == id) return sessionMatches(row, query);
    return false;
}

namespace {

std::string searchedText(const Todo& todo) {
    if (todo.summary && !todo.summary->empty()) return todo.text + " " + *todo.summary;
    return todo.text;
}

} // namespace

bool ProjectRegistry::todoMatches(const Todo& todo, const SearchQuery& query) {
    if (query.isEmpty()) return true;
    return query.matches(searchedText(todo));
}

std::vector<Todo> ProjectRegistry::searchTodos(const SearchQuery& query) const {
    if (query.isEmpty()) return {};
    std::vector<Todo> found;
    for (const Todo& todo : todoList_.todos())
        if (todo.status == TodoStatus::open && query.matches(searchedText(todo))) found.push_back(todo);
    std::stable_sort(found.begin(), found.end(),
                     [](const Todo& a, const Todo& b) { return AppStoreState::updatedNewestFirst(a, b); });
    return found;
}

} // namespace morvane
