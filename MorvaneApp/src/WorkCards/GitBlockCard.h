#pragma once

// A git commit an agent's shell command makes (or is about to make): the commit's kind,
// subject and body, the command's steps, the first lines of what it printed and the literal
// command behind a disclosure.

#include <QWidget>
#include <optional>

#include "MorvaneAppRules/CommandCardContent.h"
#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class CommandDisclosure;
class MarkdownText;
class StepRow;
class WorkCardFrame;

namespace WorkCardText {
class ClampedTextLabel;
class SymbolLabel;
class WrappingLabel;
} // namespace WorkCardText

class GitBlockCard : public QWidget {
    Q_OBJECT
public:
    using Content = GitBlockContent::Content;

    explicit GitBlockCard(QWidget* parent = nullptr);
    ~GitBlockCard() override;

    // No tint: the palette's accent.
    void bind(const GitCommandSummary::Block& block, const std::optional<std::string>& rawCommand,
              const std::optional<std::string>& output, std::optional<ThemeColour> tint,
              const AppPalette& palette);

    const Content& content() const { return content_; }

    // What the sections show now, for the host's checks and the tests. Hidden sections are not
    // visible widgets.
    QWidget* commitSection() const { return commitSection_; }
    QLabel* captionLabel() const { return caption_; }
    QLabel* subjectLabel() const;
    MarkdownText* body() const { return body_; }
    QWidget* stepList() const { return stepList_; }
    std::vector<StepRow*> stepRows() const;
    WorkCardText::ClampedTextLabel* outputLabel() const { return output_; }
    QWidget* outputRow() const { return outputRow_; }
    CommandDisclosure* disclosure() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    Content content_;
    ThemeColour cardColour_;
    WorkCardFrame* frame_ = nullptr;
    QWidget* commitSection_ = nullptr;
    WorkCardText::SymbolLabel* commitIcon_ = nullptr;
    QLabel* caption_ = nullptr;
    WorkCardText::WrappingLabel* subject_ = nullptr;
    MarkdownText* body_ = nullptr;
    QWidget* stepList_ = nullptr;
    QWidget* divider_ = nullptr;
    QWidget* outputRow_ = nullptr;
    WorkCardText::SymbolLabel* outputIcon_ = nullptr;
    WorkCardText::ClampedTextLabel* output_ = nullptr;
    CommandDisclosure* disclosure_ = nullptr;
};

} // namespace morvane
