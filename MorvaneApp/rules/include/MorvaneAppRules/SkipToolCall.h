#pragma once

// Giving up on a tool call that still runs, so that the agent stops waiting for it: which calls
// offer it, and the button's one-way state.

#include <string_view>

namespace morvane::SkipToolCall {

// Only a call that is not finished, of a tool the approval server lets the user abandon.
bool offered(std::string_view toolName, bool finished);

inline constexpr std::string_view title = "Skip";
inline constexpr std::string_view skippingTitle = "Skipping\u2026";
inline constexpr std::string_view help =
    "Give up on this call \u2014 the agent stops waiting and moves on. Use if the process looks stuck.";

// Pressed once, it stays pressed: the skip's outcome shows as the call finishing, and a second
// request would only reach a call already let go.
class ButtonState {
public:
    // Whether this press should run the action.
    bool press() {
        if (skipped_) return false;
        skipped_ = true;
        return true;
    }
    bool skipped() const { return skipped_; }
    std::string_view title() const { return skipped_ ? skippingTitle : SkipToolCall::title; }

private:
    bool skipped_ = false;
};

} // namespace morvane::SkipToolCall
