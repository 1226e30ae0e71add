#pragma once

// The two agent tools that are conversations with the user rather than actions: the question
// tool (multiple-choice questions) and the plan tool (a plan submitted before leaving plan
// mode). Both arrive as approval requests and are told apart by tool name. None of these
// functions fails: malformed input gives an absent result or the defaults described below.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace AskUserQuestion {

inline constexpr std::string_view toolName = "AskUserQuestion";

// These records have no coded form; they are described only to compare field by field.
struct Option {
    std::string label; // what the user picks, and what is sent back
    std::optional<std::string> description;

    const std::string& id() const { return label; }
};
BOOST_DESCRIBE_STRUCT(Option, (), (label, description))

struct Question {
    std::optional<std::string> header;
    std::string question;
    bool multiSelect = false;
    std::vector<Option> options; // in the agent's order

    const std::string& id() const { return question; }
};
BOOST_DESCRIBE_STRUCT(Question, (), (header, question, multiSelect, options))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const Option& a, const Option& b) {
    return valueEquals(a, b);
}
inline bool operator==(const Question& a, const Question& b) {
    return valueEquals(a, b);
}

// Question text to the texts the user chose for it.
using Selections = std::map<std::string, std::vector<std::string>>;

// The questions of the tool's input, every element of "questions" in order (members of the
// wrong kind read as their defaults, never converted); absent when the input holds no
// non-empty "questions" array.
std::optional<std::vector<Question>> questions(const JSONValue& input);

// The tool input with its "answers" member set to the user's selections: an array of texts
// for a multiple-choice question, the first text (or "") for any other. Every other member of
// the original passes through; an original that is not an object counts as an empty one.
JSONValue updatedInput(const JSONValue& original, const Selections& selections);

// The selected labels of each answered question, read from the tool result's text of the form
// "question"="answer", "question"="answer". Unanswered questions have no entry.
Selections answers(std::string_view resultText, const std::vector<Question>& questions);

// One answer text split into option labels. A label holding commas is recognised whole (the
// longest label wins); an answer not made entirely of labels comes back as one entry.
std::vector<std::string> selectedLabels(std::string_view answer,
                                        const std::vector<std::string>& optionLabels);

} // namespace AskUserQuestion

namespace ExitPlanMode {

inline constexpr std::string_view toolName = "ExitPlanMode";

struct Plan {
    std::string markdown;                // exactly as the agent gave it, not trimmed
    std::optional<std::string> filePath; // where the agent saved the plan
};
BOOST_DESCRIBE_STRUCT(Plan, (), (markdown, filePath))

inline bool operator==(const Plan& a, const Plan& b) {
    return valueEquals(a, b);
}

// The plan of the tool's input: its "plan" text unless that is missing, not text, or white
// space only; "planFilePath" when it is non-empty text.
std::optional<Plan> plan(const JSONValue& input);

} // namespace ExitPlanMode

} // namespace morvane
