#pragma once

// The capsule that gives up on a running tool call. Its action runs at most once; after that
// it reads "Skipping…" and stays disabled until its row takes it away.

#include <QPushButton>
#include <functional>

#include "MorvaneAppRules/SkipToolCall.h"
#include "Theme/AppPalette.h"

namespace morvane {

class SkipToolCallButton : public QPushButton {
public:
    explicit SkipToolCallButton(QWidget* parent = nullptr);
    // A new call to skip: the button starts afresh.
    void bind(const AppPalette& palette, std::function<void()> action);
    bool skipped() const { return state_.skipped(); }

private:
    void restyle();
    void pressed();

    AppPalette palette_;
    std::function<void()> action_;
    SkipToolCall::ButtonState state_;
};

} // namespace morvane
