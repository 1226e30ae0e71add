/*
 * Builds the card for an answered question from a tool call and its result. forToolCall checks and
 * parses both, content pairs each question with its chosen answers, and description finds the text
 * that goes with each label.
 */
#include "MorvaneAppRules/AnsweredQuestionCardContent.h"

#include "MorvaneProtocol/Text.h"

namespace morvane::AnsweredQuestionContent {

std::optional<std::string> description(std::string_view label,
                                       const std::vector<AskUserQuestion::Option>& options) {
    for (const auto& option : options) {
        if (option.label != label) continue;
        // The first option with this label settles the matter, so an empty description gives none
        // and later duplicates are not searched.
        if (option.description && !option.description->empty()) return option.description;
        return std::nullopt;
    }
    return std::nullopt;
}

Content content(const std::vector<AskUserQuestion::Question>& questions,
                const AskUserQuestion::Selections& answers) {
    Content result;
    result.questions.reserve(questions.size());
    for (const auto& question : questions) {
        QuestionBlock block;
        if (question.header && !question.header->empty()) block.header = text::uppercased(*question.header);
        block.question = question.question;
        // Answers are looked up by the question's full text; a question without an entry keeps its
        // block, with an empty answer list.
        if (const auto found = answers.find(question.question); found != answers.end())
            for (const auto& label : found->second)
                block.answers.push_back({label, description(label, question.options)});
        result.questions.push_back(std::move(block));
    }
    return result;
}

std::optional<Content> forToolCall(const ToolCall& call, const ToolResult* result,
                                   std::string_view resultText) {
    // The null test has to come before isError is read.
    if (call.name != AskUserQuestion::toolName || result == nullptr || result->isError) return std::nullopt;
    const auto questions = AskUserQuestion::questions(call.input);
    if (!questions) return std::nullopt;
    const auto answers = AskUserQuestion::answers(resultText, *questions);
    if (answers.empty()) return std::nullopt;
    return content(*questions, answers);
}

} // namespace morvane::AnsweredQuestionContent
