#pragma once

// What the question bar asks and answers, decided without Qt. An agent's multiple-choice
// questions arrive as an approval request of the question tool; the bar walks the user through
// them one at a time and answers the request by allowing the call with an input that carries
// the member "answers", or by refusing it.
//
// Every piece of per-question state is keyed by the question's text and every choice by the
// option's label, as the agent's tool identifies them: two questions with one text share their
// answers, and two options with one label are one choice.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::QuestionBar {

inline constexpr std::string_view denyTitle = "Deny";
inline constexpr std::string_view backTitle = "Back";
inline constexpr std::string_view nextTitle = "Next";
inline constexpr std::string_view submitTitle = "Submit";
inline constexpr std::string_view otherPlaceholder = "Other\u2026";
inline constexpr std::string_view denyReason = "Denied from Morvane";

// The questions the bar shows for `request`: nothing when its tool is not the question tool
// (names compared exactly) or its input holds no questions, and the approval bar answers it.
std::optional<std::vector<AskUserQuestion::Question>> questionsFor(const ApprovalRequest& request);

// How much of an agent's text (a question, its header, an option's label or description) the
// bar shows: a few lines of the column at most, so that a runaway text cannot push the composer
// out of the window. What is sent back is always the whole label.
inline constexpr std::size_t shownTextLimit = 500;
// `agentText` as it is up to `shownTextLimit` user-perceived characters; a longer one cut to
// that many, the last of them "…".
std::string shownText(std::string_view agentText);

// "Question 2 of 3" for the question at `step`; nothing while there is only one question.
std::optional<std::string> counterText(int step, std::size_t count);
// The question's header as shown, in upper case; nothing when it has none or an empty one.
std::optional<std::string> headerText(const AskUserQuestion::Question& question);

// The symbol of a row's selection mark: squares for a multi-select question, circles otherwise.
std::string_view markSymbol(bool multiSelect, bool on);

// The answer to the request when the user refuses: the reason tells the agent who did.
Decision denial();

enum class ForwardButton { next, submit };

// The bar's state for one request: the choices, the "Other…" answers and the question shown.
// It starts with nothing chosen at the first question, and changes only through the user's
// actions below; a new request gets a new state.
class State {
public:
    // `questions` as `questionsFor` read them: never empty.
    explicit State(std::vector<AskUserQuestion::Question> questions);

    const std::vector<AskUserQuestion::Question>& questions() const { return questions_; }
    int step() const { return step_; }
    // The question at `step`; null when `step` points at none.
    const AskUserQuestion::Question* currentQuestion() const;

    bool isSelected(const AskUserQuestion::Question& question, const std::string& label) const;
    bool isOtherActive(const AskUserQuestion::Question& question) const;
    // The typed "Other…" text as typed; "" when none was.
    const std::string& otherText(const AskUserQuestion::Question& question) const;

    // The question's answers: the chosen labels in the order of its options (a label chosen
    // for another question of the same text that this one does not offer comes after them),
    // then the "Other…" text trimmed of white space when that answer is on and not blank.
    std::vector<std::string> answers(const AskUserQuestion::Question& question) const;
    bool allAnswered() const;

    // A click on an option row: a multi-select question adds or removes the label; a
    // single-select one chooses it alone, or nothing when it was the one chosen, and switches
    // its "Other…" answer off (keeping the text).
    void toggle(const AskUserQuestion::Question& question, const std::string& label);
    // A click on the "Other…" mark switches that answer on or off; switching it on clears a
    // single-select question's choice. The typed text is kept either way.
    void toggleOther(const AskUserQuestion::Question& question);
    // The "Other…" field changed to `text`: kept; a non-empty text switches the answer on and
    // clears a single-select question's choice. Clearing the field leaves the answer as it was.
    void editOther(const AskUserQuestion::Question& question, std::string text);

    // "Back" shows from the second question on.
    bool showsBack() const { return step_ >= 1; }
    // "Next" before the last question, "Submit" on it (and past it).
    ForwardButton forwardButton() const;
    // "Next" once the question shown has an answer; "Submit" once every question has one.
    bool forwardEnabled() const;
    // Each moves by one question, and only when its button shows (and, forward, is enabled);
    // answers whether it moved. Every answer is kept.
    bool back();
    bool next();

    // Each question's text and its answers, in the questions' order.
    AskUserQuestion::Selections selections() const;
    // The allow that answers the request: `input` as the agent sent it with "answers" set from
    // the selections (a string for a single-select question, an array of strings otherwise).
    Decision submission(const JSONValue& input) const;

private:
    std::vector<AskUserQuestion::Question> questions_;
    std::map<std::string, std::set<std::string>> selected_;
    std::map<std::string, bool> otherActive_;
    std::map<std::string, std::string> otherText_;
    int step_ = 0;
};

} // namespace morvane::QuestionBar
