/*
 * Turns a control snapshot into the text, tints and rows of the Control pane, using free functions
 * that keep no state. A snapshot can first be narrowed by filtered, and emptyLine then needs both
 * the full and the narrowed one to choose its message. Row builders cover autoship, git activity,
 * commands and locks, and share small helpers for plurals, percentages and joined text. Optional
 * values and odd numbers are handled here, so a caller gets finished strings.
 */
#include "MorvaneAppRules/ControlPaneRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvane::ControlPaneRules {

namespace {

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The noun must bring its own leading space: 1 with " file" gives "1 file", while 0 gives "0
// files".
std::string plural(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count);
    text += noun;
    if (count != 1) text += "s";
    return text;
}

std::string roundedPercent(double percent) {
    // llround has no defined result for NaN or infinity, so these read as 0%.
    if (!std::isfinite(percent)) return "0%";
    return std::to_string(static_cast<long long>(std::llround(percent))) + "%";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        // The test is on the text built so far, not on the part's index, so empty parts at the
        // front add no separator but later empty ones do.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

bool isShipping(const std::optional<ShipStatus>& status) {
    return status && (status->is<ShipStatus::Queued>() || status->is<ShipStatus::Merging>());
}

} // namespace

// Each session appears once, in the order it is first met across files; the set only detects
// repeats, since its own order would be by ID.
std::vector<SessionID> holderIDs(const LockQueueSnapshot& locks) {
    std::vector<SessionID> ids;
    std::set<SessionID> seen;
    for (const FileLock& file : locks.files)
        for (const LockParticipant& holder : file.holders)
            if (seen.insert(holder.sessionID).second) ids.push_back(holder.sessionID);
    return ids;
}

std::size_t shippingCount(const std::vector<AutoshipEntry>& autoship) {
    return static_cast<std::size_t>(std::count_if(
        autoship.begin(), autoship.end(), [](const AutoshipEntry& e) { return isShipping(e.status); }));
}

// VMs and the container aren't consulted, so a snapshot holding nothing but a running VM still
// counts as quiet.
bool isQuiet(const ControlSnapshot& snapshot, const std::set<SessionID>& deadlocked) {
    return snapshot.autoship.empty() && snapshot.activity.empty() && snapshot.commands.empty() &&
           snapshot.locks.isEmpty() && deadlocked.empty();
}

// Parts with nothing to report are left out, giving for example "Container running · 2 holding 3
// files · 1 shipping". A null snapshot reads as loading, and a disabled service hides all the
// other parts.
std::string summary(const ControlSnapshot* snapshot) {
    if (!snapshot) return "Loading\u2026";
    const ControlContainerInfo& container = snapshot->container;
    if (!container.serviceEnabled) return "Container service off";
    std::vector<std::string> parts;
    parts.push_back(container.running  ? "Container running"
                    : container.exists ? "Container stopped"
                                       : "No container");
    // Holders are counted as distinct sessions but files as list entries, so one session holding
    // two files reads "1 holding 2 files".
    if (const auto holders = holderIDs(snapshot->locks); !holders.empty())
        parts.push_back(std::to_string(holders.size()) + " holding " +
                        plural(snapshot->locks.files.size(), " file"));
    if (const std::size_t shipping = shippingCount(snapshot->autoship); shipping > 0)
        parts.push_back(std::to_string(shipping) + " shipping");
    if (!snapshot->vms.empty()) parts.push_back(plural(snapshot->vms.size(), " VM"));
    return joined(parts, " \u00b7 ");
}

ControlSnapshot filtered(const ControlSnapshot& snapshot, const SearchQuery& query,
                         const SessionMatcher& matches) {
    if (query.isEmpty()) return snapshot;
    ControlSnapshot out;
    // The container is copied whatever the query says, since it has no session or title to match.
    out.container = snapshot.container;
    // An item stays if its session matches or its own recorded title does, so the title can still
    // match when the session matcher says no.
    const auto either = [&](const SessionID& id, const std::string& title) {
        return matches(id, query) || query.matches(title);
    };
    // A VM may have no session, so the ID is tested before it is dereferenced and the title alone
    // can decide.
    for (const ControlVMEntry& vm : snapshot.vms)
        if ((vm.sessionID && matches(*vm.sessionID, query)) || query.matches(vm.title)) out.vms.push_back(vm);
    for (const AutoshipEntry& entry : snapshot.autoship)
        if (either(entry.id, entry.title)) out.autoship.push_back(entry);
    for (const GitInterceptorEvent& event : snapshot.activity)
        if (either(event.sessionID, event.sessionTitle)) out.activity.push_back(event);
    for (const CommandInterceptorEvent& event : snapshot.commands)
        if (either(event.sessionID, event.sessionTitle)) out.commands.push_back(event);
    const auto participantMatches = [&](const LockParticipant& p) { return either(p.sessionID, p.title); };
    // One matching holder or waiter keeps the whole file with all its participants, so the lock
    // still shows who else is involved.
    for (const FileLock& file : snapshot.locks.files)
        if (std::any_of(file.holders.begin(), file.holders.end(), participantMatches) ||
            std::any_of(file.waiters.begin(), file.waiters.end(), participantMatches))
            out.locks.files.push_back(file);
    for (const WaitingSession& waiter : snapshot.locks.waiters)
        if (either(waiter.sessionID, waiter.title)) out.locks.waiters.push_back(waiter);
    return out;
}

std::optional<std::string> emptyLine(const ControlSnapshot& snapshot, const ControlSnapshot& shown,
                                     const SearchQuery& query, const std::set<SessionID>& deadlocked) {
    // With a query the narrowed snapshot decides, and VMs count as results; without one the full
    // snapshot and the deadlocked set decide through isQuiet, which ignores VMs.
    if (!query.isEmpty()) {
        if (shown.vms.empty() && shown.autoship.empty() && shown.activity.empty() && shown.commands.empty() &&
            shown.locks.isEmpty())
            return "No Control activity matches your search.";
        return std::nullopt;
    }
    if (isQuiet(snapshot, deadlocked)) return "No autoship, file locks, or command activity yet.";
    return std::nullopt;
}

std::string containerStatusText(const ControlContainerInfo& info) {
    // The service check comes first in both this text and containerTint, so a running flag has no
    // effect while the service is off. Keep the two branch orders in step.
    if (!info.serviceEnabled) return "Service off";
    if (info.running)
        return info.activeSessions >= 1 ? std::to_string(info.activeSessions) + " active" : "Running";
    return info.exists ? "Stopped" : "Not created";
}

Tint containerTint(const ControlContainerInfo& info) {
    if (!info.serviceEnabled) return Tint::secondary;
    if (info.running) return Tint::success;
    return info.exists ? Tint::attention : Tint::secondary;
}

std::string entryStatusText(const ControlContainerEntry& entry, const ControlContainerInfo& info) {
    if (!entry.running) return "Stopped";
    // The count belongs to the whole container, so every running entry shows the same number of
    // active sessions.
    return info.activeSessions >= 1 ? std::to_string(info.activeSessions) + " active" : "Running";
}

std::string memoryDetail(std::uint64_t usedBytes, std::uint64_t totalBytes) {
    constexpr double gib = 1073741824.0;
    return formatted("%.1f", double(usedBytes) / gib) + " / " + formatted("%.1f", double(totalBytes) / gib) +
           " GB";
}

double memoryPercent(std::uint64_t usedBytes, std::uint64_t totalBytes) {
    // A zero total would divide by zero, so it reads as 0 percent; usage above the total is capped
    // at 100.
    if (totalBytes == 0) return 0;
    return std::min(double(usedBytes) / double(totalBytes) * 100.0, 100.0);
}

// Both limits are inclusive: 70 is already attention, 89.9 still is, and 90 is danger. NaN fails
// both comparisons and ends as success.
Tint meterTint(double percent) {
    if (percent >= 90) return Tint::danger;
    if (percent >= 70) return Tint::attention;
    return Tint::success;
}

double meterFraction(double percent) {
    // The negated comparison catches NaN as well as negative values; writing it as percent < 0
    // would let NaN through.
    if (!(percent >= 0)) return 0;
    return std::min(percent, 100.0) / 100.0;
}

std::string meterValueText(double percent) {
    return roundedPercent(percent);
}

std::string meterTooltip(std::string_view label, double percent, const std::optional<std::string>& detail) {
    // A detail replaces the percentage instead of following it. Without one, "CPU" at 42.6 gives
    // "CPU: 43%".
    return std::string(label) + ": " + (detail ? *detail : roundedPercent(percent));
}

std::optional<std::string> downloadPercentText(const ContainerDownloadProgress& progress) {
    // Without a positive total there is no meaningful share, so the caller gets no text rather
    // than 0%.
    if (progress.totalBytes < 1) return std::nullopt;
    const double f = double(progress.receivedBytes) / double(progress.totalBytes);
    // Limiting the share before scaling keeps the text within 0% and 100%: 300 received of 200
    // reads "100%".
    return roundedPercent(f >= 0 ? std::min(f, 1.0) * 100.0 : 0.0);
}

std::optional<double> downloadBarValue(const ContainerDownloadProgress& progress) {
    if (progress.totalBytes < 1) return std::nullopt;
    const double f = double(progress.receivedBytes) / double(progress.totalBytes);
    // The bar takes a fraction, not a percentage, so 50 of 200 gives 0.25. The zero-total case
    // must leave earlier, because clamp doesn't repair NaN.
    return std::clamp(f, 0.0, 1.0);
}

std::string vmSubtitle(const ControlVMEntry& vm) {
    std::string text(vm.kindLabel());
    // A detail outranks the status, so a suspended VM with a detail doesn't say "Suspended". A VM
    // in a state not listed below shows just its kind.
    if (vm.detail) return text + " \u00b7 " + *vm.detail;
    if (vm.status.is<ControlVMStatus::Suspended>()) return text + " \u00b7 Suspended";
    if (vm.status.is<ControlVMStatus::Booting>()) return text + " \u00b7 Booting\u2026";
    if (vm.status.is<ControlVMStatus::Resuming>()) return text + " \u00b7 Resuming\u2026";
    return text;
}

Tint vmDotTint(const ControlVMStatus& status) {
    if (status.is<ControlVMStatus::Suspended>()) return Tint::paused;
    if (status.is<ControlVMStatus::Running>()) return Tint::success;
    // Anything neither suspended nor running lands here, booting and resuming included.
    return Tint::attention;
}

InfoRow autoshipRow(const AutoshipEntry& entry) {
    InfoRow row;
    row.title = entry.title;
    row.session = entry.id;
    const std::string& target = entry.target;
    // No status means autoship is armed but nothing has been queued yet. This must return before
    // the dereference below.
    if (!entry.status) {
        row.symbol = "shippingbox";
        row.tint = Tint::secondary;
        row.subtitle = "Armed \u2192 " + target;
        return row;
    }
    const ShipStatus& status = *entry.status;
    if (const auto* queued = status.payloadIf<ShipStatus::Queued>()) {
        row.symbol = "clock";
        row.tint = Tint::attention;
        // Positions count from zero with the next one to ship at 0, so position 1 reads "Queued
        // #2".
        row.subtitle = queued->position <= 0
                           ? "Next to ship \u2192 " + target
                           : "Queued #" + std::to_string(queued->position + 1) + " \u2192 " + target;
    } else if (status.is<ShipStatus::Merging>()) {
        row.symbol = "arrow.triangle.merge";
        row.tint = Tint::accent;
        row.subtitle = "Merging \u2192 " + target + "\u2026";
    } else if (const auto* merged = status.payloadIf<ShipStatus::Merged>()) {
        row.symbol = "checkmark.seal.fill";
        row.tint = Tint::success;
        std::string line = "Shipped \u2192 " + target;
        // The commit is cut to seven characters, and a shorter one is kept whole. The empty check
        // avoids a dangling separator.
        if (!merged->commit.empty()) line += " \u00b7 " + merged->commit.substr(0, 7);
        row.subtitle = line;
    } else if (const auto* conflicted = status.payloadIf<ShipStatus::Conflicted>()) {
        row.symbol = "exclamationmark.triangle.fill";
        row.tint = Tint::attention;
        // At most two paths are copied, and the min keeps the end iterator within the list when
        // there are fewer. Three paths a, b and c read "Conflict in a, b…".
        std::vector<std::string> shown(
            conflicted->paths.begin(),
            conflicted->paths.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::size_t>(conflicted->paths.size(), 2)));
        std::string line = "Conflict in " + joined(shown, ", ");
        if (conflicted->paths.size() > 2) line += "\u2026";
        row.subtitle = line + " \u2014 needs attention (still armed)";
    } else if (const auto* failed = status.payloadIf<ShipStatus::Failed>()) {
        row.symbol = "exclamationmark.triangle.fill";
        row.tint = Tint::attention;
        row.subtitle = "Failed \u2014 " + failed->message;
    } else {
        // This branch takes every status not matched above, so a new ShipStatus kind would read
        // "Nothing to ship" until it gets its own branch.
        row.symbol = "minus.circle";
        row.tint = Tint::secondary;
        row.subtitle = "Nothing to ship";
    }
    return row;
}

InfoRow activityRow(const GitInterceptorEvent& event, std::string trailing) {
    // Any nonzero exit code is a failure; it replaces the event's own symbol, changes the tint and
    // marks the subtitle.
    const bool failed = event.exitCode != 0;
    InfoRow row;
    row.symbol = failed ? "exclamationmark.triangle" : event.symbol;
    row.tint = failed ? Tint::attention : Tint::secondary;
    row.title = event.label;
    row.subtitle = failed ? event.sessionTitle + " \u00b7 failed" : event.sessionTitle;
    row.trailing = std::move(trailing);
    row.session = event.sessionID;
    return row;
}

std::string durationText(std::int64_t milliseconds) {
    // Times up to 999 stay in milliseconds, so 999 reads "999ms" and 1500 reads "1.5s".
    if (milliseconds > 999) return formatted("%.1fs", double(milliseconds) / 1000.0);
    return std::to_string(milliseconds) + "ms";
}

std::string commandSubtitle(const CommandInterceptorEvent& event) {
    // The session title always leads; the rest appear only when they say something, as in "Fix
    // login · 1.5s · exit 2". A zero exit code is left out.
    std::vector<std::string> parts{event.sessionTitle};
    if (event.durationMs) parts.push_back(durationText(*event.durationMs));
    if (event.exitCode != 0) parts.push_back("exit " + std::to_string(event.exitCode));
    if (!event.outputPreview.empty()) parts.push_back(event.outputPreview);
    return joined(parts, " \u00b7 ");
}

InfoRow commandRow(const CommandInterceptorEvent& event, std::string trailing) {
    const bool failed = event.exitCode != 0;
    InfoRow row;
    row.symbol = failed ? "exclamationmark.triangle" : event.symbol;
    // Failure outranks mutation, so a failed command that changes things gets attention, not
    // accent.
    row.tint = failed ? Tint::attention : event.isMutating ? Tint::accent : Tint::secondary;
    row.title = event.label;
    row.subtitle = commandSubtitle(event);
    row.trailing = std::move(trailing);
    row.session = event.sessionID;
    return row;
}

std::string deadlockText(std::size_t sessions) {
    return "Deadlock: " + std::to_string(sessions) + " session" + (sessions == 1 ? "" : "s") +
           " are waiting on each other's locks. Release one holder below to break the cycle.";
}

std::string lastPathComponent(std::string_view path) {
    // Trailing slashes go first, so "/src/app/" yields "app". The size test keeps a lone "/" from
    // being trimmed to nothing.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Yields a line per holder, then an indented line per waiter. A file with two holders therefore
// shows its name twice, each time with a different session.
std::vector<LockLine> fileLockLines(const FileLock& lock) {
    std::vector<LockLine> lines;
    for (const LockParticipant& holder : lock.holders) {
        LockLine line;
        line.title = lastPathComponent(lock.path);
        if (!holder.title.empty()) line.subtitle = holder.title;
        line.fullPath = lock.path;
        line.icon = "lock.fill";
        line.tint = Tint::success;
        line.session = holder.sessionID;
        // Set on holder lines only, as a waiter has no lock to give up.
        line.releasable = true;
        lines.push_back(std::move(line));
    }
    for (const LockParticipant& waiter : lock.waiters) {
        LockLine line;
        line.title = waiter.title;
        line.fullPath = lock.path;
        line.icon = "hourglass";
        line.tint = Tint::attention;
        line.titleAsSubtext = true;
        line.indent = 16;
        line.session = waiter.sessionID;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::string> waiterSubtitle(const WaitingSession& waiter) {
    // Blockers outrank the task, which shows only when no blocker is known. With neither, the
    // result is none rather than an empty string.
    if (!waiter.blockedBy.empty()) {
        std::vector<std::string> titles;
        for (const LockParticipant& blocker : waiter.blockedBy)
            titles.push_back(blocker.title);
        return "Blocked by " + joined(titles, ", ");
    }
    if (!waiter.task.empty()) return waiter.task;
    return std::nullopt;
}

LockLine waiterLine(const WaitingSession& waiter) {
    LockLine line;
    line.title = waiter.title;
    line.subtitle = waiterSubtitle(waiter);
    line.icon = "hourglass";
    line.tint = Tint::attention;
    line.session = waiter.sessionID;
    return line;
}

} // namespace morvane::ControlPaneRules
