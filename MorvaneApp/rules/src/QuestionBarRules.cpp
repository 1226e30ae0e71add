/*
 * Runs the bar that puts an agent's questions to the user one step at a time. An approval request
 * is first turned into questions, and State then tracks the step, the chosen labels and the typed
 * "other" text. Edits change the maps, answers merges them into one list per question, and both
 * the forward button and the final submission are derived from that list. The maps are keyed by
 * question text, so two questions with the same wording share their answers.
 */
#include "MorvaneAppRules/QuestionBarRules.h"

#include "MorvaneProtocol/Text.h"

namespace morvane::QuestionBar {

using AskUserQuestion::Question;

std::optional<std::vector<Question>> questionsFor(const ApprovalRequest& request) {
    if (request.toolName != AskUserQuestion::toolName) return std::nullopt;
    return AskUserQuestion::questions(request.input);
}

// A single question needs no counter. The step is zero-based and widened before 1 is added, so the
// sum cannot overflow an int: step 0 of 3 reads "Question 1 of 3".
std::optional<std::string> counterText(int step, std::size_t count) {
    if (count < 2) return std::nullopt;
    return "Question " + std::to_string(static_cast<long long>(step) + 1) + " of " + std::to_string(count);
}

std::optional<std::string> headerText(const Question& question) {
    if (!question.header || question.header->empty()) return std::nullopt;
    // Clipped before the case change, so a very long header is not converted in full.
    return text::uppercased(shownText(*question.header));
}

std::string shownText(std::string_view agentText) {
    // Every user-perceived character takes at least one byte: a text this short needs no count.
    if (agentText.size() <= shownTextLimit) return std::string(agentText);
    // And at most a few dozen, so the count never needs to read a whole runaway text.
    constexpr std::size_t boundedBytes = shownTextLimit * 64;
    std::size_t end = std::min(agentText.size(), boundedBytes);
    // Never in the middle of a character's bytes.
    while (end < agentText.size() && end > 0 && (static_cast<unsigned char>(agentText[end]) & 0xC0) == 0x80)
        --end;
    const std::string_view head = agentText.substr(0, end);
    std::string shown = text::clipped(head, shownTextLimit);
    // The clipped text is final if the head was the whole text or if clipping already changed it.
    // Only an unchanged head with more text behind it goes on.
    if (head.size() == agentText.size() || shown != head) return shown;
    // Fewer characters than the limit in all those bytes: the head's last one, perhaps cut
    // between its marks, gives way to the ellipsis.
    return text::prefixCharacters(head, text::graphemeCount(head) - 1) + "\u2026";
}

std::string_view markSymbol(bool multiSelect, bool on) {
    if (multiSelect) return on ? "checkmark.square.fill" : "square";
    return on ? "largecircle.fill.circle" : "circle";
}

Decision denial() {
    return Decision::deny(std::string(denyReason));
}

State::State(std::vector<Question> questions) : questions_(std::move(questions)) {}

// Gives null for an empty list or a step out of range, so callers have to check. The pointer
// refers into the stored questions.
const Question* State::currentQuestion() const {
    if (step_ < 0 || static_cast<std::size_t>(step_) >= questions_.size()) return nullptr;
    return &questions_[static_cast<std::size_t>(step_)];
}

bool State::isSelected(const Question& question, const std::string& label) const {
    const auto found = selected_.find(question.question);
    return found != selected_.end() && found->second.contains(label);
}

bool State::isOtherActive(const Question& question) const {
    const auto found = otherActive_.find(question.question);
    return found != otherActive_.end() && found->second;
}

const std::string& State::otherText(const Question& question) const {
    // A reference needs something to refer to when nothing was typed; this shared empty string
    // outlives the call.
    static const std::string none;
    const auto found = otherText_.find(question.question);
    return found != otherText_.end() ? found->second : none;
}

// Listed options come first, in the question's order, then chosen labels that are not among the
// options, and the typed text last. With options A, B, C, the choices C and A and the typed text
// "x", the result is A, C, x. A label listed twice is given once, and blank typed text is left
// out.
std::vector<std::string> State::answers(const Question& question) const {
    std::vector<std::string> out;
    if (const auto found = selected_.find(question.question); found != selected_.end()) {
        const std::set<std::string>& chosen = found->second;
        std::set<std::string> listed;
        for (const AskUserQuestion::Option& option : question.options)
            if (chosen.contains(option.label) && listed.insert(option.label).second)
                out.push_back(option.label);
        for (const std::string& label : chosen)
            if (!listed.contains(label)) out.push_back(label);
    }
    if (isOtherActive(question)) {
        std::string typed = text::trimmed(otherText(question));
        if (!typed.empty()) out.push_back(std::move(typed));
    }
    return out;
}

// True for an empty list of questions, since none is left unanswered.
bool State::allAnswered() const {
    for (const Question& question : questions_)
        if (answers(question).empty()) return false;
    return true;
}

void State::toggle(const Question& question, const std::string& label) {
    std::set<std::string>& chosen = selected_[question.question];
    if (question.multiSelect) {
        if (!chosen.erase(label)) chosen.insert(label);
        return;
    }
    // Read before the clear, which would lose it. Choosing the selected label again therefore
    // deselects it, leaving the question without an answer.
    const bool wasChosen = chosen.contains(label);
    chosen.clear();
    if (!wasChosen) chosen.insert(label);
    otherActive_[question.question] = false;
}

// The typed text stays stored when the choice is switched off, so switching it on again brings it
// back. With one answer allowed, switching it on drops the chosen option.
void State::toggleOther(const Question& question) {
    bool& active = otherActive_[question.question];
    active = !active;
    if (active && !question.multiSelect) selected_[question.question].clear();
}

void State::editOther(const Question& question, std::string text) {
    // Must be read before the text is moved away below.
    const bool empty = text.empty();
    otherText_[question.question] = std::move(text);
    // Deleting the text does not switch the choice off; answers skips the blank text, so the
    // question merely counts as unanswered.
    if (empty) return;
    otherActive_[question.question] = true;
    if (!question.multiSelect) selected_[question.question].clear();
}

ForwardButton State::forwardButton() const {
    // Signed arithmetic keeps an empty list at -1, where an unsigned size would wrap to a huge
    // number and offer "next" instead of "submit".
    const auto last = static_cast<long long>(questions_.size()) - 1;
    return step_ < last ? ForwardButton::next : ForwardButton::submit;
}

// Moving on needs an answer to the question shown; submitting needs one for each question,
// including those on earlier steps.
bool State::forwardEnabled() const {
    if (forwardButton() == ForwardButton::submit) return allAnswered();
    const Question* shown = currentQuestion();
    return shown != nullptr && !answers(*shown).empty();
}

bool State::back() {
    if (!showsBack()) return false;
    --step_;
    return true;
}

bool State::next() {
    // The button test keeps the step from passing the last question, and a refused move changes
    // nothing.
    if (forwardButton() != ForwardButton::next || !forwardEnabled()) return false;
    ++step_;
    return true;
}

AskUserQuestion::Selections State::selections() const {
    AskUserQuestion::Selections out;
    for (const Question& question : questions_)
        out[question.question] = answers(question);
    return out;
}

// Does not test whether everything is answered; that rule sits in forwardEnabled. An unanswered
// question would go out with an empty list.
Decision State::submission(const JSONValue& input) const {
    // Built in place: g++ 12 takes the moved optional of `Decision::allow` for uninitialised.
    Decision::Allow allow;
    allow.payload.updatedInput = AskUserQuestion::updatedInput(input, selections());
    return allow;
}

} // namespace morvane::QuestionBar
