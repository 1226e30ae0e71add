#pragma once

// The line at the end of a busy chat's transcript: a small spinner and what the agent does now
// ("Working…", "Reading…"), whose final "…" becomes three animated dots.

#include <QWidget>
#include <string>

#include "SessionDetailView/AnimatedEllipsis.h"

class QLabel;

namespace morvane {

class BusySpinner;

class WorkingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit WorkingIndicator(QWidget* parent = nullptr, AnimatedEllipsis::WallClock clock = {});

    void setText(const std::string& text);
    const std::string& text() const { return text_; }

    // The parts, for the tests.
    QLabel* label() const { return label_; }
    AnimatedEllipsis* ellipsis() const { return ellipsis_; }
    BusySpinner* spinner() const { return spinner_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    std::string text_;
    BusySpinner* spinner_;
    QLabel* label_;
    AnimatedEllipsis* ellipsis_;
};

} // namespace morvane
