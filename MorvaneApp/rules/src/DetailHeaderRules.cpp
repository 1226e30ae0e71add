/*
 * Derives what a chat's detail header shows: the ship target and its choices, the autoship toggle,
 * token and time figures, diff size and ship status. The result of shipTarget feeds
 * shipDestinations, and its current branch suits the toggle's help text. Transcript functions scan
 * shared events and pass over null ones, and turnTimer takes the start and duration that two of
 * them find. Each call computes afresh from its arguments.
 */
#include "MorvaneAppRules/DetailHeaderRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvane::DetailHeader {

ShipTarget shipTarget(const std::optional<Project>& project, const std::optional<std::string>& shipBranch) {
    ShipTarget target;
    // The inherited branch is "main" without a project, else the project's autoship branch if set,
    // else its default branch.
    if (!project)
        target.inherited = "main";
    else if (project->autoShipBranch)
        target.inherited = project->autoShipBranch->value;
    else
        target.inherited = project->defaultBranch.value;
    // The override is kept as given, even when empty, but an empty one doesn't count for the
    // current branch. With "main" inherited, an override of "dev" gives "dev" and "" gives "main".
    target.override = shipBranch;
    target.current = shipBranch && !shipBranch->empty() ? *shipBranch : target.inherited;
    return target;
}

ShipToggle shipToggle(bool autoShip, bool controlled, const std::string& current) {
    ShipToggle toggle;
    // Outside Control the toggle stays usable while autoship is on, so it can still be switched
    // off.
    toggle.enabled = controlled || autoShip;
    toggle.symbol = autoShip ? "shippingbox.fill" : "shippingbox";
    if (!controlled)
        toggle.help = "Autoship requires Morvane Control — clone or move this project under Morvane Control "
                      "to enable it.";
    else if (autoShip)
        toggle.help = "Autoship on: when the agent finishes, squash-merge this branch into " + current +
                      " via the merge queue (keeps Auto on).";
    else
        toggle.help = "Autoship off: finished work waits for a manual merge.";
    return toggle;
}

std::vector<ShipDestination> shipDestinations(const ShipTarget& target,
                                              const std::vector<std::string>& branches) {
    // An empty override counts as none, matching shipTarget, so the default row is the one marked
    // as chosen.
    const bool followsProject = !target.override || target.override->empty();
    std::vector<ShipDestination> rows;
    // The default row carries nullopt instead of a branch name, which lets the choice keep
    // following the project if its branch changes.
    rows.push_back({"Project default (" + target.inherited + ")", std::nullopt, followsProject});
    for (const std::string& branch : branches)
        rows.push_back({branch, branch, target.override && *target.override == branch});
    return rows;
}

std::string formatTokens(std::int64_t tokens) {
    // Examples: 999 stays "999", 1500 gives "1.5k" and 2500000 gives "2.5M".
    if (tokens < 1000) return std::to_string(tokens);
    char text[32];
    if (tokens < 1'000'000)
        std::snprintf(text, sizeof text, "%.1fk", static_cast<double>(tokens) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(tokens) / 1'000'000.0);
    return text;
}

std::string formatDuration(std::int64_t seconds) {
    // Negative times read as 0:00. Hours appear only when needed: 65 gives "1:05" and 3725 gives
    // "1:02:05".
    seconds = std::max<std::int64_t>(seconds, 0);
    const std::int64_t hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
    char text[48];
    if (hours == 0)
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(rest));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(rest));
    return text;
}

std::optional<std::int64_t> sessionTokens(std::span<const SharedAgentEvent> transcript) {
    // Stays none until a turn reports usage, so "no figures" remains distinct from a total of
    // zero.
    std::optional<std::int64_t> total;
    for (const SharedAgentEvent& event : transcript) {
        if (!event) continue;
        const auto* turn = event->kind.payloadIf<kind::TurnCompleted>();
        if (!turn || !turn->usage) continue;
        // A missing input or output count adds 0, so a turn with 1200 input tokens and no output
        // figure adds 1200.
        total =
            total.value_or(0) + turn->usage->inputTokens.value_or(0) + turn->usage->outputTokens.value_or(0);
    }
    return total;
}

std::optional<Date> currentTurnStart(std::span<const SharedAgentEvent> transcript,
                                     const std::optional<Date>& lastUserMessageAt) {
    // Searching from the end finds the latest user message; the fallback date serves when the
    // transcript holds none.
    for (auto event = transcript.rbegin(); event != transcript.rend(); ++event)
        if (*event && (*event)->kind.is<kind::UserText>()) return (*event)->at;
    return lastUserMessageAt;
}

std::optional<std::int64_t> lastRunDurationMs(std::span<const SharedAgentEvent> transcript) {
    // A finished run without a duration is passed over, so an earlier run may supply the value.
    for (auto event = transcript.rbegin(); event != transcript.rend(); ++event)
        if (const auto* finished = *event ? (*event)->kind.payloadIf<kind::RunFinished>() : nullptr;
            finished && finished->durationMs)
            return finished->durationMs;
    return std::nullopt;
}

std::optional<TurnTimer> turnTimer(bool busy, const std::optional<Date>& start,
                                   const std::optional<std::int64_t>& lastRunMs, Date now) {
    // A busy chat with no known start falls through to the last run's time instead of showing a
    // running timer.
    if (busy && start) {
        // Toward zero; a start after now (another device's clock) reads 0:00.
        const double elapsed = now.secondsSince(*start);
        // Converting NaN or infinity to an integer is undefined, so such an elapsed time becomes
        // 0.
        const auto seconds = std::isfinite(elapsed) ? static_cast<std::int64_t>(std::trunc(elapsed)) : 0;
        return TurnTimer{formatDuration(seconds), std::string(runningTimerHelp), true};
    }
    // Integer division drops the partial second: 65900 ms becomes 65 and reads "1:05".
    if (lastRunMs) return TurnTimer{formatDuration(*lastRunMs / 1000), std::string(lastRunTimerHelp), false};
    return std::nullopt;
}

std::optional<std::string> diffSize(const std::optional<DiffStat>& diff) {
    // No diff and a diff without changed files both give none, so the header shows no "0 files".
    if (!diff || diff->filesChanged <= 0) return std::nullopt;
    return "\u00B7 " + std::to_string(diff->filesChanged) + " files +" + std::to_string(diff->added) +
           " \u2212" + std::to_string(diff->removed);
}

std::optional<std::pair<std::string, std::string>> shipStatusLabel(const ShipStatus& status) {
    using Label = std::pair<std::string, std::string>;
    if (status.is<ShipStatus::Queued>()) return Label{"Queued to ship", "clock"};
    if (status.is<ShipStatus::Merging>()) return Label{"Shipping\u2026", "shippingbox"};
    if (status.is<ShipStatus::Merged>()) return Label{"Shipped", "checkmark.seal"};
    if (status.is<ShipStatus::Conflicted>()) return Label{"Ship conflict", "exclamationmark.triangle"};
    if (status.is<ShipStatus::Failed>()) return Label{"Ship failed", "exclamationmark.triangle"};
    // Statuses not named above have no label, and a newly added kind would silently end here too.
    return std::nullopt;
}

bool shipStatusNeedsAttention(const ShipStatus& status) {
    return status.is<ShipStatus::Conflicted>() || status.is<ShipStatus::Failed>();
}

} // namespace morvane::DetailHeader
