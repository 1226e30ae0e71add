#pragma once

// The working line as the transcript list's last row while the open chat is busy, so that it
// is laid out, followed and scrolled to like the rows above it. Its row has the id
// "morvane.working-indicator" and the progress text as its payload.

#include <memory>
#include <string>

#include "SessionDetailView/AnimatedEllipsis.h"
#include "TranscriptList/TranscriptRowKind.h"

namespace morvane {

class WorkingIndicator;

class WorkingLineRowKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "workingLine";
    static TranscriptListRow row(std::string text);

    // No clock: the dots follow the system's.
    explicit WorkingLineRowKind(AnimatedEllipsis::WallClock clock = {});
    ~WorkingLineRowKind() override;

    int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) override;
    QWidget* createWidget(QWidget* parent) override;
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override;

private:
    AnimatedEllipsis::WallClock clock_;
    // One line never shown, answering the line's height for a text.
    std::unique_ptr<WorkingIndicator> measurer_;
};

} // namespace morvane
