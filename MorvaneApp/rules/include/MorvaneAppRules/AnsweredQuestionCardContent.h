#pragma once

// What the card of an answered multiple-choice question shows: each question the agent asked,
// in its order, with the labels the user chose and those options' descriptions. The card
// replaces the ordinary tool row only when the result holds at least one readable answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::AnsweredQuestionContent {

inline constexpr std::string_view title = "You answered";
inline constexpr std::string_view noAnswerText = "No answer recorded";

struct AnswerRow {
    std::string label;
    std::optional<std::string> description; // present only when not empty

    bool operator==(const AnswerRow&) const = default;
};

struct QuestionBlock {
    std::optional<std::string> header; // upper case; absent when the agent gave none or ""
    std::string question;
    std::vector<AnswerRow> answers; // empty: the question shows `noAnswerText`

    bool operator==(const QuestionBlock&) const = default;
};

struct Content {
    std::vector<QuestionBlock> questions; // in the order asked

    bool operator==(const Content&) const = default;
};

// The description of the first option whose label equals `label` exactly; nothing when none
// matches (a free-text answer) or the match has none.
std::optional<std::string> description(std::string_view label,
                                       const std::vector<AskUserQuestion::Option>& options);

Content content(const std::vector<AskUserQuestion::Question>& questions,
                const AskUserQuestion::Selections& answers);

// The card for a finished call of the question tool: nothing unless the result is present and
// not an error, the input holds questions and `resultText` (the result's display text) answers
// at least one of them.
std::optional<Content> forToolCall(const ToolCall& call, const ToolResult* result,
                                   std::string_view resultText);

} // namespace morvane::AnsweredQuestionContent
