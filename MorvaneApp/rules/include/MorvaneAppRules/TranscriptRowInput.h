#pragma once

// What a transcript row is built from: its item and the actions its host allows. Hosts make
// new closures on every pass, so two inputs are the same row when their items are equal and
// they offer the same actions; which closure stands behind an action is not compared. The
// transcript list draws a row again only when this equality fails. Main thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane {

// Each action is offered only when present; an absent one is handed on as absent to the view
// that would show its control.
struct TranscriptRowActions {
    std::function<void(std::uint64_t seq)> onRevert;
    std::function<void()> onLogin;
    std::function<void()> onOpenVMMonitor;
    std::function<void(const ToolCall&)> onSkip;
    std::function<void(const std::string& stallID, bool kill)> onResolveStall;

    // By presence, action by action.
    friend bool operator==(const TranscriptRowActions& a, const TranscriptRowActions& b) {
        return bool(a.onRevert) == bool(b.onRevert) && bool(a.onLogin) == bool(b.onLogin) &&
               bool(a.onOpenVMMonitor) == bool(b.onOpenVMMonitor) && bool(a.onSkip) == bool(b.onSkip) &&
               bool(a.onResolveStall) == bool(b.onResolveStall);
    }
};

struct TranscriptRowInput {
    TranscriptItem item;
    TranscriptRowActions actions;

    friend bool operator==(const TranscriptRowInput& a, const TranscriptRowInput& b) {
        return a.item == b.item && a.actions == b.actions;
    }
};

} // namespace morvane
