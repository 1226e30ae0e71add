#pragma once

// The bar below the transcript through which the user answers an agent's multiple-choice
// questions: one question at a time with its options as round (single choice) or square
// (multiple choice) marks and an "Other…" answer of the user's own, "Back" and "Next" between
// the questions, "Submit" on the last, which allows the call with the answers in its input, and
// "Deny", which refuses it. What it shows and sends is decided by `QuestionBar::State`; the bar
// draws that state and hands the user's clicks and keys to it. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneAppRules/QuestionBarRules.h"
#include "MorvaneProtocol/Approval.h"
#include "Theme/AppPalette.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class AppStore;

// Where the bar's answers go. Each call returns at once; the outcome shows only through the
// store (the request leaves its list, or its error banner says why not).
class QuestionBarResponder {
public:
    virtual ~QuestionBarResponder() = default;
    // The open chat's request.
    virtual void respondToOpenApproval(ApprovalID approval, Decision decision) = 0;
    // A request of `session`, for a bar shown outside the open chat.
    virtual void respondToApproval(ApprovalID approval, Decision decision, SessionID session) = 0;
};

// The store's own answer operations, each started as a task on the store's main thread that
// holds the store only while it awaits; once the store is gone an answer goes nowhere.
std::shared_ptr<QuestionBarResponder> storeQuestionBarResponder(const std::shared_ptr<AppStore>& store);

class AskUserQuestionBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 14;

    // `questions` as `QuestionBar::questionsFor(request)` read them (never empty). With a
    // `sessionID` the answers go to that chat's request, else to the open chat's.
    AskUserQuestionBar(ApprovalRequest request, std::vector<AskUserQuestion::Question> questions,
                       std::optional<SessionID> sessionID, const AppPalette& palette,
                       std::shared_ptr<QuestionBarResponder> responder, QWidget* parent = nullptr);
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
    std::optional<SessionID> sessionID_;
    ThemeColour attention_;
    ThemeColour accent_;
    std::shared_ptr<QuestionBarResponder> responder_;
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
