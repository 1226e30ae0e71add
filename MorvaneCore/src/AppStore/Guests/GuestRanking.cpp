// Which running guest machines may be evicted first, and which may be shown
// picture-in-picture.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

namespace {

// Chats of other Macs and archived chats never own a guest here.
bool isLocal(const SessionSummary& s) {
    // An empty host ID counts like a missing one: both mark a chat of this computer.
    return (!s.hostID || s.hostID->empty()) && !s.archived;
}

// Shared by both rankings: an active chat's guest is kept from eviction, and the same chat moves
// forward in the picture-in-picture order.
bool isActive(SessionStatus status) {
    return status == SessionStatus::provisioning || status == SessionStatus::running ||
           status == SessionStatus::awaitingApproval;
}

Date lastUse(const SessionSummary& s) {
    // A chat the user has not written to yet is dated by its last update instead.
    return s.lastUserMessageAt.value_or(s.updatedAt);
}

} // namespace

// Indexes the local chats by guest name, keeps the names whose chat is idle and sorts them by last
// use, oldest first. With A last used at 10:00, B at 09:00 and C running, the answer is B, A. A
// name that belongs to no local chat is left out, so it is not offered for eviction.
std::vector<std::string> Guests::rankEvictableVMs(const std::vector<std::string>& among,
                                                  const std::vector<SessionSummary>& summaries) {
    // The pointers refer into `summaries`, which stays unchanged for the whole call.
    std::unordered_map<std::string, const SessionSummary*> byGuest;
    for (const SessionSummary& s : summaries) {
        if (!isLocal(s)) continue;
        // Both possible guest names lead to the chat, so a name in `among` is found whichever kind
        // of guest it is.
        byGuest[MacVMManager::vmName(s.id)] = &s;
        byGuest[MacVMManager::linuxVMName(s.id)] = &s;
    }
    std::vector<std::pair<std::string, Date>> candidates;
    for (const std::string& name : among) {
        auto it = byGuest.find(name);
        if (it == byGuest.end() || isActive(it->second->status)) continue;
        candidates.emplace_back(name, lastUse(*it->second));
    }
    // Stable, so guests with equal dates keep their order from `among`.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> ranked;
    ranked.reserve(candidates.size());
    for (auto& [name, _] : candidates)
        ranked.push_back(std::move(name));
    return ranked;
}

// Keeps the order of `summaries`. One test covers both guest names, so a chat with both guests
// running is listed once.
std::vector<SessionSummary> Guests::localPiPVMSessions(const std::vector<std::string>& runningVMNames,
                                                       const std::vector<SessionSummary>& summaries) {
    const std::unordered_set<std::string> running(runningVMNames.begin(), runningVMNames.end());
    std::vector<SessionSummary> local;
    for (const SessionSummary& s : summaries) {
        if (!isLocal(s)) continue;
        if (running.contains(MacVMManager::vmName(s.id)) || running.contains(MacVMManager::linuxVMName(s.id)))
            local.push_back(s);
    }
    return local;
}

std::vector<SessionID> Guests::pictureInPictureVMSessionIDs(
    const std::vector<std::string>& runningVMNames, const std::optional<SessionID>& openSessionID,
    const std::optional<SessionID>& preferredSessionID, const std::vector<SessionSummary>& summaries) {
    std::vector<SessionSummary> candidates = localPiPVMSessions(runningVMNames, summaries);
    // The chat already open is left out; pictureInPictureVMSessionID brings it back when nothing
    // else remains.
    if (openSessionID)
        std::erase_if(candidates, [&](const SessionSummary& s) { return s.id == *openSessionID; });
    auto preferred = [&](const SessionSummary& s) {
        return preferredSessionID && s.id == *preferredSessionID;
    };
    // Preferred chat first, then active ones, then the most recently updated. With X preferred but
    // idle, Y running and Z idle, the order is X, Y, Z even if Z is the newest.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const SessionSummary& a, const SessionSummary& b) {
                         if (preferred(a) != preferred(b)) return preferred(a);
                         if (isActive(a.status) != isActive(b.status)) return isActive(a.status);
                         return a.updatedAt > b.updatedAt;
                     });
    std::vector<SessionID> ids;
    ids.reserve(candidates.size());
    for (const SessionSummary& s : candidates)
        ids.push_back(s.id);
    return ids;
}

// Passes the current chat as the preferred one, so the picture stays on it while it is still a
// candidate instead of jumping to a newer chat.
std::optional<SessionID> Guests::pictureInPictureVMSessionID(const std::vector<std::string>& runningVMNames,
                                                             const std::optional<SessionID>& openSessionID,
                                                             const std::optional<SessionID>& currentSessionID,
                                                             const std::vector<SessionSummary>& summaries) {
    const std::vector<SessionID> candidates =
        pictureInPictureVMSessionIDs(runningVMNames, openSessionID, currentSessionID, summaries);
    if (!candidates.empty()) return candidates.front();
    if (!openSessionID) return std::nullopt;
    // Searched among chats with a running guest, so an open chat whose guest has stopped gives
    // nothing.
    for (const SessionSummary& s : localPiPVMSessions(runningVMNames, summaries))
        if (s.id == *openSessionID) return s.id;
    return std::nullopt;
}

} // namespace morvane
