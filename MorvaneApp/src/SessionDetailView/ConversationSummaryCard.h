#pragma once

// The small card that floats over the open chat's transcript: one word for what the chat is
// doing ("Working…", "Done", "Summary") and, once opened, the chat's summary with a control to
// have it written again. It keeps nothing of its own: every `setInputs` redraws it from what
// the host gives, and a click on its header only asks the host to flip its expansion flag.
// Where it sits over the transcript is the host's. Main thread only.

#include <QWidget>
#include <functional>

#include "MorvaneAppRules/SummaryCardRules.h"
#include "Theme/AppPalette.h"

class QAbstractButton;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class BusySpinner;
class MarkdownText;

class ConversationSummaryCard : public QWidget {
    Q_OBJECT
public:
    // Room around the card for its shadow; the widget is larger than the card by this on every
    // side.
    static constexpr int shadowRoom = 7;

    // `setExpanded` is given the flag the header's click asks for; `onRefresh` asks for a new
    // summary.
    ConversationSummaryCard(const AppPalette& palette, std::function<void(bool)> setExpanded,
                            std::function<void()> onRefresh, QWidget* parent = nullptr);
    ~ConversationSummaryCard() override;

    void setInputs(const SummaryCard::Inputs& inputs);
    const SummaryCard::Inputs& inputs() const { return inputs_; }
    const SummaryCard::Look& look() const { return look_; }
    void setPalette(const AppPalette& palette);

    // The height the card takes with its shadow room, at its width.
    int cardHeight() const;

    // The parts, for the tests.
    QAbstractButton* headerButton() const;
    QLabel* titleLabel() const { return title_; }
    QToolButton* regenerateButton() const { return regenerate_; }
    BusySpinner* spinner() const { return spinner_; }
    QLabel* chevronLabel() const { return chevron_; }
    QLabel* placeholderLabel() const { return placeholder_; }
    MarkdownText* summaryText() const { return summary_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Header;
    void render();
    void applyColours();

    AppPalette palette_;
    std::function<void(bool)> setExpanded_;
    std::function<void()> onRefresh_;
    SummaryCard::Inputs inputs_;
    SummaryCard::Look look_;
    bool rendered_ = false;

    Header* header_;
    QLabel* symbol_;
    QLabel* title_;
    BusySpinner* spinner_;
    QToolButton* regenerate_;
    QLabel* chevron_;
    QWidget* body_;
    QLabel* placeholder_;
    MarkdownText* summary_;
};

} // namespace morvane
