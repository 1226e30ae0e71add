/*
 * Remembers for each session which paths have landed and how long they may sit idle, and hands out
 * those whose time has run out. Calling warmed again for a path restarts its clock. A sweep
 * removes what it returns, so one expiry is reported once. A mutex guards the map across all
 * methods.
 */
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"

#include <algorithm>

namespace morvane {

void SkerrowReleaseGovernor::warmed(const SessionID& session, const std::string& path,
                                    std::int64_t idleSeconds) {
    // A negative idle time becomes 0, which makes the path due at the next sweep.
    const Warm entry{now_(), static_cast<double>(std::max<std::int64_t>(idleSeconds, 0))};
    std::lock_guard guard(mutex_);
    warm_[session].insert_or_assign(path, entry);
}

void SkerrowReleaseGovernor::forget(const SessionID& session) {
    std::lock_guard guard(mutex_);
    warm_.erase(session);
}

std::vector<SkerrowReleaseGovernor::Expired> SkerrowReleaseGovernor::sweep() {
    // One instant for the whole sweep, so that every path is judged against the same time.
    const Date instant = now_();
    std::vector<Expired> expired;
    std::lock_guard guard(mutex_);
    for (auto chat = warm_.begin(); chat != warm_.end();) {
        std::vector<std::string> paths;
        auto& byPath = chat->second;
        for (auto entry = byPath.begin(); entry != byPath.end();) {
            // The limit is inclusive: landed at second 100 with 30 idle seconds, a path is due at
            // 130.
            if (instant.secondsSince(entry->second.landedAt) >= entry->second.idle) {
                paths.push_back(entry->first); // the map keeps them ascending
                entry = byPath.erase(entry);
            } else {
                ++entry;
            }
        }
        if (!paths.empty()) expired.push_back(Expired{chat->first, std::move(paths)});
        // Sessions without paths are dropped, as isEmpty looks only at the outer map.
        chat = byPath.empty() ? warm_.erase(chat) : std::next(chat);
    }
    return expired;
}

bool SkerrowReleaseGovernor::isEmpty() const {
    std::lock_guard guard(mutex_);
    return warm_.empty();
}

std::vector<std::string> SkerrowReleaseGovernor::warmPaths(const SessionID& session) const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> paths;
    const auto found = warm_.find(session);
    if (found == warm_.end()) return paths;
    for (const auto& [path, entry] : found->second)
        paths.push_back(path);
    return paths;
}

} // namespace morvane
