#pragma once

// The rows of agent events shown as they are: a status label per kind, the thinking passage,
// who resolved an approval, a tool result on its own line, and the rows that ask the user to
// act. `EventRowView` picks the row for an event and recycles its children when rebound.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "MorvaneAppRules/EventRows.h"
#include "Theme/AppPalette.h"
#include "TranscriptRows/RowPieces.h"

class QLabel;
class QStackedLayout;

namespace morvane {

class AuthErrorRow;
class MarkdownText;
class ProcessStallRow;
class SymbolLabel;
class VMMonitorNoteRow;

// The colour a label's tone stands for.
QColor eventToneColour(EventRows::Tone tone, const AppPalette& palette, const QWidget& widget);

// A symbol in a 16-point column and up to three lines of selectable text, both in one colour; an
// error shows all of its lines, since what it says to do mostly comes last.
class StatusLabelRow : public QWidget {
public:
    static constexpr SymbolTextLayout layoutSpec{.column = 16, .iconSize = 12, .spacing = 6, .maxLines = 3};
    static constexpr SymbolTextLayout layoutFor(EventRows::Tone tone) {
        SymbolTextLayout spec = layoutSpec;
        if (tone == EventRows::Tone::danger) spec.maxLines = 0;
        return spec;
    }
    static QFont textFont();

    explicit StatusLabelRow(QWidget* parent = nullptr);
    void bind(const EventRows::StatusLabel& label, const AppPalette& palette);
    QString text() const;
    QString symbol() const;
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    ClampedLabel* text_;
};

// A passage of the model's thinking beside a thin bar; hidden when only blanks were thought.
class ThinkingRow : public QWidget {
public:
    // The left margin leaves room for the bar.
    static constexpr SymbolTextLayout layoutSpec{
        .column = 14, .iconSize = 10, .spacing = 6, .margins = {10, 1, 0, 1}, .maxLines = 0};
    static QFont textFont();

    explicit ThinkingRow(QWidget* parent = nullptr);
    void bind(const std::string& thinking);
    QString text() const;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolLabel* icon_;
    ClampedLabel* text_;
};

class ResolvedByRow : public QWidget {
public:
    explicit ResolvedByRow(QWidget* parent = nullptr);
    void bind(const EventRows::ResolvedBy& resolved);
    QString text() const;
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    ClampedLabel* text_;
    QLabel* fingerprint_;
};

class ToolResultRow : public QWidget {
public:
    static constexpr SymbolTextLayout layoutSpec{
        .column = 15, .iconSize = 10, .spacing = 8, .margins = {6, 1, 0, 1}, .maxLines = 4};
    static QFont textFont();

    explicit ToolResultRow(QWidget* parent = nullptr);
    void bind(const EventRows::ToolResultLine& line, const AppPalette& palette);
    QString text() const;
    QString symbol() const;
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    ClampedLabel* text_;
};

// The user's message as plain text, until the bubble takes it.
class PlainUserMessageRow : public ClampedLabel {
public:
    explicit PlainUserMessageRow(QWidget* parent = nullptr);
};

// What an event row may do, each present only when its host can do it.
struct EventRowActions {
    std::function<void()> onLogin;
    std::function<void()> onOpenVMMonitor;
    std::function<void(const std::string& stallID, bool kill)> onResolveStall;
};

class EventRowView : public QWidget {
public:
    explicit EventRowView(QWidget* parent = nullptr);
    // False (and nothing shown) for an event that draws no row.
    bool bind(const AgentEvent& event, const AppPalette& palette, const std::set<std::string>& resolvedStalls,
              const EventRowActions& actions);
    // The row shown, for tests and measurements; null when none.
    QWidget* current() const { return current_; }
    int heightForWidth(int width) const override;

private:
    template <class Row> Row* show(Row*& slot);

    QWidget* current_ = nullptr;
    StatusLabelRow* label_ = nullptr;
    ResolvedByRow* resolved_ = nullptr;
    ToolResultRow* result_ = nullptr;
    AuthErrorRow* auth_ = nullptr;
    VMMonitorNoteRow* vm_ = nullptr;
    ProcessStallRow* stall_ = nullptr;
    PlainUserMessageRow* text_ = nullptr;
    MarkdownText* answer_ = nullptr;
};

} // namespace morvane
