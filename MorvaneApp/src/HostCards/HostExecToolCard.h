#pragma once

// The transcript's card of one host-exec call: closed, a header with a "HOST" tag, the
// command's inferred purpose and the command on one line (a spinner and a skip button while it
// runs); opened by a click on the header, the command's breakdown and its output.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "MorvaneAppRules/HostExecCardRules.h"
#include "Theme/AppPalette.h"

class QToolButton;
class QVBoxLayout;

namespace morvane {

class ElidedText;

class HostExecToolCard : public QWidget {
    Q_OBJECT
public:
    struct Input {
        std::string command;               // expanded for display (`HostCards::toolCardCommand`)
        std::optional<std::string> output; // the result's text, already capped for display
        bool finished = false;
        bool isError = false;
        std::function<void()> onSkip; // none: the call cannot be skipped
        std::optional<std::string> projectRoot;
        std::optional<std::string> worktreeRoot;
    };

    // `truncatedNote`, when given, is shown under the output (the host's note of how much of
    // the output was left out); the card takes it over.
    HostExecToolCard(Input input, const AppPalette& palette, QWidget* truncatedNote = nullptr,
                     QWidget* parent = nullptr);
    ~HostExecToolCard() override;

    bool isExpanded() const { return expanded_; }
    bool canExpand() const { return model_.canExpand; }
    // Opens or closes the card when it has something to open; otherwise nothing happens.
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!expanded_); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    // So that a host keeps the card's open state by item across rebuilds.
    void expandedChanged(bool expanded);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void apply();

    Input input_;
    HostCards::ToolCardModel model_;
    bool expanded_ = false;
    QColor accent_;
    QWidget* header_ = nullptr;
    ElidedText* commandLine_ = nullptr;
    QWidget* chevron_ = nullptr;
    QWidget* breakdownPart_ = nullptr;
    QWidget* outputPart_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

} // namespace morvane
