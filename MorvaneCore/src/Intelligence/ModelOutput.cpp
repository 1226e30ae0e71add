/*
 * Turns a model's raw reply into plain text fit to show. unwrap() first takes the body of a code
 * fence if there is one, then tries it as JSON and searches the values for prose, and falls back
 * to dropping scaffolding lines from the text. usableText() adds the rule that an empty outcome is
 * no text at all. The functions share no changing state: the key lists and compiled patterns are
 * built once and then only read.
 */
#include "MorvaneCore/Intelligence/ModelOutput.h"

#include <unicode/regex.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ModelOutput {

namespace {

// Members under these keys name a tool, a role or an argument, never the answer's prose.
const std::unordered_set<std::string>& ignoredOutputKeys() {
    // The keys are in lower case because prose() looks them up after lowering the names in the
    // reply.
    static const std::unordered_set<std::string> keys = {
        "tool_calls", "tool_call", "toolcalls", "function_call", "functions", "parameters",
        "params",     "args",      "arguments", "name",          "type",      "role",
        "id",         "status",    "state",     "action",        "command",   "query",
        "kind",       "tool",      "term",      "tokens"};
    return keys;
}

// The order is the priority: the first of these keys that holds prose wins, however long the other
// members are.
constexpr std::array<std::string_view, 13> preferredOutputKeys = {
    "summary", "title",   "text",    "line",        "answer", "response", "output",
    "result",  "content", "message", "description", "task",   "value"};

// The length in bytes of the newline character that starts `text` at `at`, or 0.
std::size_t newlineLength(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // This range covers line feed, vertical tab, form feed and carriage return. The longer
    // sequences below are the UTF-8 forms of U+0085, U+2028 and U+2029; the size checks keep a
    // cut-off sequence at the end from being read past.
    if (byte >= 0x0A && byte <= 0x0D) return 1;
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
    if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// Cut at every single newline character, so "\r\n" gives an empty line between the two.
std::vector<std::string_view> outputLines(std::string_view text) {
    // The views point into `text`, which must outlive them. There is always at least one line:
    // empty text gives one empty line, and a newline at the end adds an empty last line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = newlineLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        lines.push_back(text.substr(start, at - start));
        at += length;
        start = at;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Joins the lines from `from` up to but not including `to`. Whatever newline characters separated
// them before, they are now joined by "\n".
std::string joinedLines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

bool isFenceLine(std::string_view line) {
    return text::trimmedHorizontalSpace(line).starts_with("```");
}

std::string fencedBody(std::string_view reply) {
    const std::vector<std::string_view> lines = outputLines(reply);
    const auto opening = std::find_if(lines.begin(), lines.end(), isFenceLine);
    if (opening == lines.end()) return text::trimmed(reply);
    const auto closing = std::find_if(opening + 1, lines.end(), isFenceLine);
    return text::trimmed(
        joinedLines(lines, std::size_t(opening - lines.begin()) + 1, std::size_t(closing - lines.begin())));
}

// A single word counts as prose unless it has an underscore, which marks it as an identifier:
// "Done" passes, "list_files" does not, and "run list_files" passes because of its space.
bool isProse(std::string_view candidate) {
    const std::string trimmed = text::trimmed(candidate);
    if (trimmed.empty()) return false;
    for (std::size_t at = 0; at < trimmed.size(); ++at)
        if (trimmed[at] == ' ' || trimmed[at] == '\t' || newlineLength(trimmed, at) > 0) return true;
    return trimmed.find('_') == std::string::npos;
}

// Searches depth first and returns the text trimmed. An array gives its first element that holds
// prose; numbers, booleans and null give nothing.
std::optional<std::string> prose(const JSONValue& value) {
    if (const std::string* string = value.stringValue()) {
        if (!isProse(*string)) return std::nullopt;
        return text::trimmed(*string);
    }
    if (const JSONArray* array = value.arrayValue()) {
        for (const JSONValue& element : *array)
            if (auto found = prose(element)) return found;
        return std::nullopt;
    }
    const JSONObject* object = value.objectValue();
    if (!object) return std::nullopt;
    // Names are lowered into a copy so that "Summary" is found under "summary".
    JSONObject lowered;
    for (const auto& [key, member] : *object)
        lowered.set(text::lowercased(key), member);
    for (std::string_view key : preferredOutputKeys)
        if (const JSONValue* member = lowered.find(key))
            if (auto found = prose(*member)) return found;
    std::optional<std::string> longest;
    std::size_t longestLength = 0;
    // Reached only when no preferred key held prose. Length is counted in graphemes, so text does
    // not win merely for taking more bytes per character, and on a tie the earlier member stays.
    for (const auto& [key, member] : lowered) {
        if (ignoredOutputKeys().contains(key)) continue;
        auto found = prose(member);
        if (!found) continue;
        const std::size_t length = text::graphemeCount(*found);
        if (!longest || length > longestLength) {
            longest = std::move(found);
            longestLength = length;
        }
    }
    return longest;
}

// The scaffolding patterns, compiled once (a function-local static is built once even when
// several threads reach it together). A pattern that fails to compile matches nothing.
struct ScaffoldingPatterns {
    // capitalLabel is meant for the line as written, the others for its lower-case form. shared()
    // fills these fields by position, so their order must match the order of its patterns.
    std::unique_ptr<icu::RegexPattern> toolCallHeader, bracketedToolCall, bracketedTag, capitalLabel,
        selfDescription, leadIn;

    static std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(text::unicodeFromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status)) return nullptr;
        return compiled;
    }

    static const ScaffoldingPatterns& shared() {
        static const ScaffoldingPatterns patterns{
            compile(R"(^(tool|function)[ _]?calls?\s*[:=])"),
            compile(R"(^\[\s*(tool|function)[ _]?calls?(\s+\d+)?\s*\])"),
            compile(R"(^\[[^\]]*\]$)"),
            compile(R"(^[A-Z][A-Z ]*:$)"),
            compile("^i(\\s+am|'m|\u2019m)\\s+(a|an|the)\\b.*\\b(language model|foundation model|ai "
                    "model|assistant|apple)\\b"),
            compile(R"(^(sure[,.!]?\s*)?here (are|is)\b.*:$)"),
        };
        return patterns;
    }
};

bool searches(const std::unique_ptr<icu::RegexPattern>& pattern, const icu::UnicodeString& line) {
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    // A matcher carries the state of its search, so each call makes its own, while the compiled
    // pattern can be shared between threads.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(line, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

bool isScaffolding(std::string_view line) {
    const std::string_view trimmed = text::trimmedHorizontalSpace(line);
    // Blank lines are kept, so paragraph breaks survive the scrubbing.
    if (trimmed.empty()) return false;
    const icu::UnicodeString lowered = text::unicodeFromUTF8(text::lowercased(trimmed));
    const icu::UnicodeString original = text::unicodeFromUTF8(trimmed);
    const ScaffoldingPatterns& patterns = ScaffoldingPatterns::shared();
    // The capital label has to see the original line, as lowering would leave no capitals to
    // match: "SUMMARY:" is dropped and "Summary:" is kept. The lead-in needs a colon at the end,
    // so "Here are the results:" goes while "Here is the fix" stays.
    return searches(patterns.toolCallHeader, lowered) || searches(patterns.bracketedToolCall, lowered) ||
           searches(patterns.bracketedTag, lowered) || searches(patterns.capitalLabel, original) ||
           trimmed.starts_with("```") || searches(patterns.selfDescription, lowered) ||
           searches(patterns.leadIn, lowered);
}

std::string scrubScaffoldingLines(std::string_view body) {
    std::vector<std::string_view> kept;
    for (std::string_view line : outputLines(body))
        if (!isScaffolding(line)) kept.push_back(line);
    return text::trimmed(joinedLines(kept, 0, kept.size()));
}

} // namespace

std::string unwrap(std::string_view reply) {
    const std::string body = fencedBody(reply);
    if (body.starts_with('{') || body.starts_with('[')) {
        try {
            return prose(JSONValue::parse(body)).value_or(std::string());
        } catch (const JSONError&) {
            // Not JSON after all: read as text below.
        }
    }
    return scrubScaffoldingLines(body);
}

// No reply and a reply with nothing left after unwrapping both give an empty optional, so a
// returned string is never empty.
std::optional<std::string> usableText(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    std::string text = unwrap(*reply);
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace morvane::ModelOutput
