#pragma once

// The bar below the transcript through which the user answers an agent's multiple-choice
// questions: one question at a time with its options as round (single choice) or square
// (multiple choice) marks and an "Other…" answer of the user's own, "Back" and "Next" between
// the questions, "Submit" on the last, which allows the call with the answers in its input, and
// "Deny", which refuses it. What it shows and sends is decided by `QuestionBar::State`; the bar
// draws that state and hands the user's clicks and keys to it. Main thread only.

#include <QWidget>
#include <memory>
#include <vector>

#include "MorvaneAppRules/QuestionBarRules.h"
#include "MorvaneProtocol/Approval.h"
#include "Theme/AppPalette.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class ApprovalResponder;

class AskUserQuestionBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 14;

    // `questions` as `QuestionBar::questionsFor(request)` read them (never empty). The answers
    // go to `responder`, which knows whose request it is.
    AskUserQuestionBar(ApprovalRequest request, std::vector<AskUserQuestion::Question> questions,
                       const AppPalette& palette, std::shared_ptr<ApprovalResponder> responder,
                       QWidget* parent = nullptr);
    ~AskUserQuestionBar() override;

    // Shows `request`. One with another `id` starts afresh at its first question with nothing
    // chosen, so that no answer meant for one request is sent for another; the same request
    // keeps what the user did.
    void setRequest(ApprovalRequest request, std::vector<AskUserQuestion::Question> questions);
    const ApprovalRequest& request() const { return request_; }
    // The palette's `attention` colours the card and the chosen marks, its `accent` the default
    // action.
    void setColours(const AppPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct OptionRow;
    void buildQuestion();
    void refresh();
    void goForward();
    void respond(Decision decision);

    ApprovalRequest request_;
    ThemeColour attention_;
    ThemeColour accent_;
    std::shared_ptr<ApprovalResponder> responder_;
    QuestionBar::State state_;

    QVBoxLayout* layout_ = nullptr;
    QWidget* questionBlock_ = nullptr;
    std::vector<OptionRow> optionRows_;
    QWidget* otherMark_ = nullptr;
    QLineEdit* otherField_ = nullptr;
    QPushButton* deny_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* submit_ = nullptr;
    bool rebuildPending_ = false;
};

} // namespace morvane
