#pragma once

// The exchange of an answered multiple-choice question: "You answered", then each question with
// the labels the user chose and their descriptions. Read-only.

#include <QWidget>
#include <vector>

#include "MorvaneAppRules/AnsweredQuestionCardContent.h"
#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class WorkCardFrame;

class AnsweredQuestionCard : public QWidget {
    Q_OBJECT
public:
    using Content = AnsweredQuestionContent::Content;
    static constexpr double borderOpacity = 0.14;
    static constexpr double dividerOpacity = 0.12;

    explicit AnsweredQuestionCard(QWidget* parent = nullptr);
    ~AnsweredQuestionCard() override;

    void bind(const Content& content, const AppPalette& palette);
    const Content& content() const { return content_; }

    // Every text the card shows, top to bottom, for the tests and accessibility checks.
    QStringList shownTexts() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    Content content_;
    ThemeColour accent_;
    WorkCardFrame* frame_ = nullptr;
    QWidget* questions_ = nullptr;
    bool recolourPending_ = false;
};

} // namespace morvane
