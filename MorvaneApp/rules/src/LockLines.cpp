/*
 * Formats the lock notes shown with a tool call and looks up which notes belong to it.
 */
#include "MorvaneAppRules/LockLines.h"

#include <cstddef>

namespace morvane::LockLineStyle {

// Names two paths at most: five paths a to e read "a, b +3 more".
std::string pathList(const std::vector<std::string>& paths) {
    if (paths.empty()) return "no files";
    std::string list = paths[0];
    if (paths.size() > 1) list += ", " + paths[1];
    if (paths.size() > 2) list += " +" + std::to_string(paths.size() - 2) + " more";
    return list;
}

std::string text(const NoteLock& lock) {
    std::string_view prefix;
    switch (lock.state) {
    case NoteLock::State::waiting:
        prefix = "Waiting for lock \u00b7 ";
        break;
    case NoteLock::State::acquired:
        prefix = "Locked \u00b7 ";
        break;
    case NoteLock::State::released:
        prefix = "Lock released \u00b7 ";
        break;
    }
    return std::string(prefix) + pathList(lock.paths);
}

std::string_view symbol(NoteLock::State state) {
    switch (state) {
    case NoteLock::State::waiting:
        return "hourglass";
    case NoteLock::State::acquired:
        return "lock.fill";
    case NoteLock::State::released:
        return "lock.open";
    }
    return "lock.fill";
}

// Returns a reference in every case, so no vector is copied: the empty result is a static one, and
// a hit points into locks, which must outlive the use of it and keep that entry.
const std::vector<NoteLock>& linesFor(const LockLinesByToolCall& locks, std::string_view toolCallID,
                                      bool showLockEvents) {
    static const std::vector<NoteLock> none;
    if (!showLockEvents) return none;
    const auto found = locks.find(toolCallID);
    return found == locks.end() ? none : found->second;
}

} // namespace morvane::LockLineStyle
