/*
 * Reads the JSON input of two tools, one that asks the user questions and one that presents a
 * plan, and carries the user's choices both ways. Questions parsed from the input drive the rest:
 * updatedInput writes the selections back into that input, while answers finds each question's
 * reply in a result text and has selectedLabels split it into option labels. The question text
 * itself is the key throughout, so it must be passed on unchanged. Malformed members fall back to
 * defaults or to no value instead of raising an error.
 */
#include "MorvaneProtocol/QuestionTools.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

std::optional<std::string> textMember(const JSONValue& object, std::string_view key) {
    // A missing key and a member that is not a string both come back as no value.
    const JSONValue* m = object[key];
    const std::string* s = m ? m->stringValue() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

namespace AskUserQuestion {

namespace {

Option readOption(const JSONValue& entry) {
    return {textMember(entry, "label").value_or(""), textMember(entry, "description")};
}

// A member lookup on anything but an object finds nothing, so an element that is not an
// object reads as a question with every default.
Question readQuestion(const JSONValue& element) {
    Question q;
    q.header = textMember(element, "header");
    q.question = textMember(element, "question").value_or("");
    const JSONValue* multi = element["multiSelect"];
    q.multiSelect = multi && multi->boolValue().value_or(false);
    const JSONValue* options = element["options"];
    if (const JSONArray* entries = options ? options->arrayValue() : nullptr) {
        q.options.reserve(entries->size());
        for (const JSONValue& entry : *entries)
            q.options.push_back(readOption(entry));
    }
    return q;
}

// Where the answer that starts at `from` ends: the first quotation mark followed by the end of
// the text, ", " or "."; a quotation mark followed by anything else belongs to the answer.
std::optional<std::size_t> closingQuote(std::string_view text, std::size_t from) {
    // In 5" pipe", the mark after 5 is followed by a space and is skipped; the one after pipe is
    // followed by the comma and space and ends the answer.
    for (std::size_t at = text.find('"', from); at != std::string_view::npos; at = text.find('"', at + 1)) {
        const std::string_view rest = text.substr(at + 1);
        if (rest.empty() || startsWith(rest, ", ") || startsWith(rest, ".")) return at;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<Question>> questions(const JSONValue& input) {
    const JSONValue* list = input["questions"];
    const JSONArray* elements = list ? list->arrayValue() : nullptr;
    // A missing, non-array or empty list gives no value, so a returned vector has at least one
    // question.
    if (!elements || elements->empty()) return std::nullopt;
    std::vector<Question> out;
    out.reserve(elements->size());
    for (const JSONValue& element : *elements)
        out.push_back(readQuestion(element));
    return out;
}

// Copies the members of the original and sets "answers" on the copy; an original that is not an
// object yields an object holding only "answers".
JSONValue updatedInput(const JSONValue& original, const Selections& selections) {
    static const std::vector<std::string> none;
    JSONObject answers;
    for (const Question& q : questions(original).value_or(std::vector<Question>{})) {
        const auto found = selections.find(q.question);
        // A question without a selection is still written, as an empty array when it is
        // multi-select and as an empty string otherwise.
        const std::vector<std::string>& chosen = found != selections.end() ? found->second : none;
        if (q.multiSelect) {
            JSONArray items(chosen.begin(), chosen.end());
            answers.set(q.question, JSONValue(std::move(items)));
        } else {
            // A single-select question takes only the first chosen label, even if the selection
            // holds more.
            answers.set(q.question, JSONValue(chosen.empty() ? std::string() : chosen.front()));
        }
    }
    const JSONObject* members = original.objectValue();
    JSONObject out = members ? *members : JSONObject();
    out.set("answers", JSONValue(std::move(answers)));
    return JSONValue(std::move(out));
}

Selections answers(std::string_view resultText, const std::vector<Question>& questions) {
    Selections out;
    for (const Question& q : questions) {
        // For the question Size? and the text "Size?"="Large". the marker is 9 bytes long, so the
        // answer starts at 9, its closing mark is found at 14, and the 5 bytes between are the
        // label.
        const std::string marker = "\"" + q.question + "\"=\"";
        const std::size_t at = resultText.find(marker);
        if (at == std::string_view::npos) continue;
        const std::size_t start = at + marker.size();
        const std::optional<std::size_t> end = closingQuote(resultText, start);
        // An unterminated or empty answer leaves the question out of the result, just as a
        // question that is not found does.
        if (!end || *end == start) continue;
        std::vector<std::string> labels;
        labels.reserve(q.options.size());
        for (const Option& o : q.options)
            labels.push_back(o.label);
        out[q.question] = selectedLabels(resultText.substr(start, *end - start), labels);
    }
    return out;
}

// Splits a comma-joined answer by matching labels from the left, because a label may contain
// commas itself. With the labels "Red", "Red, dark" and "Blue", the answer "Red, dark, Blue" gives
// "Red, dark" and then "Blue".
std::vector<std::string> selectedLabels(std::string_view answer,
                                        const std::vector<std::string>& optionLabels) {
    for (const std::string& label : optionLabels)
        if (answer == label) return {label};
    if (answer.empty()) return {};

    std::vector<std::string> result;
    std::string_view remainder = answer;
    while (true) {
        const std::string* best = nullptr;
        std::size_t bestLength = 0;
        for (const std::string& label : optionLabels) {
            if (!startsWith(remainder, label)) continue;
            // A label counts only if it ends the text or a comma follows, so "Red" does not match
            // the start of "Redwood".
            if (remainder.size() != label.size() && remainder[label.size()] != ',') continue;
            const std::size_t length = text::graphemeCount(label);
            // The longest match wins, and on equal length the label listed first stays.
            if (!best || length > bestLength) best = &label, bestLength = length;
        }
        // Not made of labels: a free-text answer, kept whole.
        if (!best) return {std::string(answer)};
        result.push_back(*best);
        // Each turn shortens the remainder: even an empty label matches only in front of a comma,
        // and that comma is removed next.
        remainder.remove_prefix(best->size());
        if (startsWith(remainder, ",")) remainder.remove_prefix(1);
        if (remainder.empty()) return result;
        while (startsWith(remainder, " "))
            remainder.remove_prefix(1);
        if (remainder.empty()) return result;
    }
}

} // namespace AskUserQuestion

namespace ExitPlanMode {

std::optional<Plan> plan(const JSONValue& input) {
    std::optional<std::string> markdown = textMember(input, "plan");
    // Trimming only tests for a blank plan; the markdown is returned with its own whitespace.
    if (!markdown || text::trimmed(*markdown).empty()) return std::nullopt;
    std::optional<std::string> filePath = textMember(input, "planFilePath");
    // An empty path is treated like an absent one, so callers need to test only for presence.
    if (filePath && filePath->empty()) filePath.reset();
    return Plan{std::move(*markdown), std::move(filePath)};
}

} // namespace ExitPlanMode

} // namespace morvane
