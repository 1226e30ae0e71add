#pragma once

// The readable steps of one shell command line as a tinted card, destructive steps standing
// out, with the literal command behind a disclosure.

#include <QWidget>
#include <optional>

#include "MorvaneAppRules/CommandCardContent.h"
#include "Theme/AppPalette.h"

namespace morvane {

class CommandDisclosure;
class WorkCardFrame;

class CommandStepsCard : public QWidget {
    Q_OBJECT
public:
    using Content = CommandStepsContent::Content;

    explicit CommandStepsCard(QWidget* parent = nullptr);
    ~CommandStepsCard() override;

    // No tint: the palette's accent.
    void bind(const ShellCommandSummary::Block& block, const std::optional<std::string>& rawCommand,
              std::optional<ThemeColour> tint, const AppPalette& palette);

    const Content& content() const { return content_; }
    // Null when the card has no command to disclose.
    CommandDisclosure* disclosure() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    Content content_;
    ThemeColour cardColour_;
    AppPalette palette_;
    WorkCardFrame* frame_ = nullptr;
    QWidget* steps_ = nullptr;
    CommandDisclosure* disclosure_ = nullptr;
};

} // namespace morvane
