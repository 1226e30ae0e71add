#include "MorvaneCore/Locks/DavevaLockManager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

boost::asio::awaitable<void> DavevaLockManager::restore(std::vector<PersistedLock> locks) {
    std::lock_guard lock(mutex_);
    locks_ = std::move(locks);
    co_return;
}

std::vector<PersistedLock> DavevaLockManager::persistedLocks() const {
    std::lock_guard lock(mutex_);
    return locks_;
}

boost::asio::awaitable<std::vector<std::string>> DavevaLockManager::heldPaths(SessionID session) {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        for (const auto& held : locks_)
            if (held.holder == session) paths.push_back(held.path);
    }
    std::sort(paths.begin(), paths.end());
    co_return paths;
}

boost::asio::awaitable<void> DavevaLockManager::release(SessionID session, std::vector<std::string> paths,
                                                        std::vector<DavevaHead> requiredHeads) {
    std::set<std::string> wanted;
    for (const auto& path : paths) {
        std::string normal = ConflictDetector::normalize(path);
        if (!normal.empty()) wanted.insert(std::move(normal));
    }
    std::vector<std::string> released;
    long remaining = 0;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(locks_, [&](const PersistedLock& held) {
            if (held.holder != session) return false;
            if (!wanted.contains(held.path)) {
                ++remaining;
                return false;
            }
            released.push_back(held.path);
            return true;
        });
    }
    if (released.empty()) co_return;
    std::sort(released.begin(), released.end());
    logNotice(LogCategory::locks, "LOCKTRACE release session=" + session.rawValue() +
                                      " paths=" + text::joined(released, ",") +
                                      " remaining=" + std::to_string(remaining) +
                                      " fenced=" + (requiredHeads.empty() ? "0" : "1"));
}

boost::asio::awaitable<void> DavevaLockManager::releaseAll(SessionID session, std::vector<DavevaHead>) {
    std::vector<std::string> released;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(locks_, [&](const PersistedLock& held) {
            if (held.holder != session) return false;
            released.push_back(held.path);
            return true;
        });
    }
    if (released.empty()) {
        logNotice(LogCategory::locks, "LOCKTRACE releaseAll session=" + session.rawValue() + " held-nothing");
        co_return;
    }
    std::sort(released.begin(), released.end());
    logNotice(LogCategory::locks,
              "LOCKTRACE releaseAll session=" + session.rawValue() + " paths=" + text::joined(released, ","));
}

} // namespace morvane
