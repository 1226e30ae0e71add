/*
 * Declares a card that is filled through bind() and can be bound again to another plan. It keeps
 * the accent but not the plan itself, whose text goes straight to the body widget.
 */
#pragma once

// A plan the agent submitted before leaving plan mode: a "Plan" header over the plan's text.

#include <QWidget>

#include "MorvaneProtocol/QuestionTools.h"
#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class MarkdownText;
class WorkCardFrame;

namespace WorkCardText {
class SymbolLabel;
} // namespace WorkCardText

class ExitPlanModeCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double bodyPoints = 13;
    static constexpr double borderOpacity = 0.14;

    explicit ExitPlanModeCard(QWidget* parent = nullptr);
    ~ExitPlanModeCard() override;

    void bind(const ExitPlanMode::Plan& plan, const AppPalette& palette);

    QLabel* titleLabel() const { return title_; }
    MarkdownText* body() const { return body_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    // Kept unresolved from the last bind(), so that a palette change can resolve it again without
    // the plan.
    ThemeColour accent_;
    // This and the pointers below are created in the constructor and belong to Qt's parent-child
    // tree, so nothing here deletes them.
    WorkCardFrame* frame_ = nullptr;
    WorkCardText::SymbolLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    MarkdownText* body_ = nullptr;
};

} // namespace morvane
