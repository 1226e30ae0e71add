/*
 * Turns the JSON result of a tool call into text for its row, cuts long text, and spots
 * interrupted calls. Text members of an array are joined first, a plain string is used as it is,
 * and other values appear as JSON, with null as nothing. hasText answers whether that text would
 * be non-empty without building it, so the two must change together.
 */
#include "MorvaneAppRules/RowResultText.h"

#include <vector>

#include "MorvaneProtocol/Text.h"

namespace morvane::RowResultText {

namespace {

std::vector<const std::string*> textMembers(const JSONArray& array) {
    std::vector<const std::string*> texts;
    for (const JSONValue& element : array) {
        if (!element.objectValue()) continue;
        const JSONValue* member = element["text"];
        if (member && member->stringValue()) texts.push_back(member->stringValue());
    }
    return texts;
}

} // namespace

std::string text(const JSONValue& content) {
    if (const JSONArray* array = content.arrayValue()) {
        std::vector<const std::string*> texts = textMembers(*array);
        if (!texts.empty()) {
            std::string joined;
            for (const std::string* part : texts) {
                // Addresses are compared, not contents, so two equal parts "a" and "a" still give
                // "a\na".
                if (part != texts.front()) joined += '\n';
                joined += *part;
            }
            return joined;
        }
    }
    if (const std::string* string = content.stringValue()) return *string;
    std::string canonical = content.canonicalString();
    return canonical == "null" ? std::string() : canonical;
}

bool hasText(const JSONValue& content) {
    if (const std::string* string = content.stringValue()) return !string->empty();
    if (const JSONArray* array = content.arrayValue()) {
        std::vector<const std::string*> texts = textMembers(*array);
        if (texts.size() == 1) return !texts.front()->empty();
        // Two parts have a line break between them, so even two empty ones make text.
        if (texts.size() >= 2) return true;
    }
    return !content.isNull();
}

Capped capped(std::string_view text) {
    if (text.size() <= outputCap) return {std::string(text), 0};
    std::string kept = text::prefixCharacters(text, outputCap);
    // The count is in bytes, and the test keeps the unsigned subtraction from wrapping.
    return {kept, text.size() > kept.size() ? text.size() - kept.size() : 0};
}

std::optional<std::string> canceledNote(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    // The second prefix has no closing bracket, so longer wordings after "user" match too.
    if (trimmed.starts_with("The user doesn't want to proceed with this tool use") ||
        trimmed.starts_with("[Request interrupted by user"))
        return "Interrupted — the run was stopped while this call was in flight.";
    return std::nullopt;
}

} // namespace morvane::RowResultText
