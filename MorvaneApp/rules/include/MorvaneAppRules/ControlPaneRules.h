#pragma once

// What the control sidebar pane says and shows of one control snapshot, decided without Qt: the
// summary line, the search narrowing, the container block's texts, the meters' colours, the
// download bar, the guest rows, the lock cards' lines and the rows of the shipping queue and
// of the commands agents ran. The widgets in ControlPane/ only draw these answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Store/SearchQuery.h"

namespace morvane::ControlPaneRules {

// The palette role a symbol, dot or meter is drawn in; secondary is the system's secondary
// foreground.
enum class Tint { accent, attention, success, paused, danger, secondary };

// Sessions that hold at least one lock, each once, in the order of the files and their holders.
std::vector<SessionID> holderIDs(const LockQueueSnapshot& locks);
// Entries that are queued or merging.
std::size_t shippingCount(const std::vector<AutoshipEntry>& autoship);
// Nothing to list but guests and the container; deadlocks are read from the store, not the
// snapshot.
bool isQuiet(const ControlSnapshot& snapshot, const std::set<SessionID>& deadlocked);
// The pane header's line; "Loading…" before the first snapshot.
std::string summary(const ControlSnapshot* snapshot);

using SessionMatcher = std::function<bool(const SessionID&, const SearchQuery&)>;
// The lists that stay under a query with tokens (all of them under one without); the container
// is copied unchanged and the releasing paths never stay.
ControlSnapshot filtered(const ControlSnapshot& snapshot, const SearchQuery& query,
                         const SessionMatcher& matches);

// One of the two lines under the sections, or none.
std::optional<std::string> emptyLine(const ControlSnapshot& snapshot, const ControlSnapshot& shown,
                                     const SearchQuery& query, const std::set<SessionID>& deadlocked);

// Container block.
std::string containerStatusText(const ControlContainerInfo& info);
Tint containerTint(const ControlContainerInfo& info);
std::string entryStatusText(const ControlContainerEntry& entry, const ControlContainerInfo& info);
inline constexpr std::string_view serviceOffNote =
    "Morvane Control needs the container service. Enable it in Settings \u2192 Sandbox.";
// Used and total, in GB of 2^30 bytes with one decimal: "3.2 / 8.0 GB".
std::string memoryDetail(std::uint64_t usedBytes, std::uint64_t totalBytes);
// Used of total in percent, at most 100; 0 when the total is 0.
double memoryPercent(std::uint64_t usedBytes, std::uint64_t totalBytes);

// Resource meters: danger from 90, attention from 70, success below (and for no number).
Tint meterTint(double percent);
// The share of the bar the fill covers, 0 to 1; the widget keeps a 2-point sliver.
double meterFraction(double percent);
// The rounded percent, not clamped: "150%".
std::string meterValueText(double percent);
std::string meterTooltip(std::string_view label, double percent, const std::optional<std::string>& detail);

// Download bar: the percent, only while the total is known, and the bar's value, absent for an
// indeterminate bar.
std::optional<std::string> downloadPercentText(const ContainerDownloadProgress& progress);
std::optional<double> downloadBarValue(const ContainerDownloadProgress& progress);

// Guest rows.
std::string vmSubtitle(const ControlVMEntry& vm);
Tint vmDotTint(const ControlVMStatus& status);

// A generic tappable row of the shipping queue or of the commands.
struct InfoRow {
    std::string symbol;
    Tint tint = Tint::secondary;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> trailing;
    SessionID session;
    bool operator==(const InfoRow&) const = default;
};
InfoRow autoshipRow(const AutoshipEntry& entry);
InfoRow activityRow(const GitInterceptorEvent& event, std::string trailing);
InfoRow commandRow(const CommandInterceptorEvent& event, std::string trailing);
// "999ms", "1.5s".
std::string durationText(std::int64_t milliseconds);
std::string commandSubtitle(const CommandInterceptorEvent& event);

std::string deadlockText(std::size_t sessions);

// One line of a lock card.
struct LockLine {
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> fullPath;
    std::string icon;
    Tint tint = Tint::success;
    bool titleAsSubtext = false;
    int indent = 0;
    SessionID session;
    bool releasable = false;
    bool operator==(const LockLine&) const = default;
};
// The holders, then the waiters indented.
std::vector<LockLine> fileLockLines(const FileLock& lock);
LockLine waiterLine(const WaitingSession& waiter);
std::optional<std::string> waiterSubtitle(const WaitingSession& waiter);
// The text after the last "/", trailing slashes ignored.
std::string lastPathComponent(std::string_view path);

} // namespace morvane::ControlPaneRules
