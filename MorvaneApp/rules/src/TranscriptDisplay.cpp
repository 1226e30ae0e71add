/*
 * Turns transcript data into the text and the visibility choices that a transcript view needs:
 * capped output, readable byte counts, result text, sign-in clean-up and display settings. The
 * clean-up takes two steps: signInCutOffs scans the items for the latest sequence numbers at which
 * a sign-in completed or moved on, and isResolvedAuthArtifact then tests an item against them.
 * Sign-in traces are recognized by phrases in note, error and run texts, folded to lower case
 * first. The settings functions read the store afresh at each call.
 */
#include "MorvaneAppRules/TranscriptDisplay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "MorvaneCore/Session/TokenFormatting.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::TranscriptDisplay {

namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every phrase is ASCII, so ASCII case folding finds them all, and it cannot trip over NUL
// bytes or ill-formed UTF-8 in an agent's text.
std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view lowerNeedle) {
    return asciiLowercased(haystack).find(lowerNeedle) != std::string::npos;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSeparator(char c) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would pass
    // the test below 0x80; the cast keeps them from counting as separators.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !isDigit(c) && !isLetter(c);
}

// `lower` holds "401" at `at` as a whole number: does a status word stand right before it?
bool statusWordBefore(std::string_view lower, std::size_t at) {
    static constexpr std::array<std::string_view, 4> words{"status", "error", "http", "code"};
    // Up to two separators may stand between word and number, so "error401", "http 401" and
    // "status: 401" all match. In the last, `at` is 8, two steps back give `end` 6, and "status"
    // fills positions 0 to 5.
    for (std::size_t separators = 0; separators <= 2 && separators <= at; ++separators) {
        if (separators > 0 && !isSeparator(lower[at - separators])) break;
        const std::size_t end = at - separators;
        for (std::string_view word : words) {
            if (end < word.size() || lower.substr(end - word.size(), word.size()) != word) continue;
            const std::size_t start = end - word.size();
            // A letter right before the word means it is the tail of a longer one, so "barcode
            // 401" does not count as "code 401".
            if (start == 0 || !isLetter(lower[start - 1])) return true;
        }
    }
    return false;
}

bool mentionsStatus401(std::string_view lower) {
    for (std::size_t at = lower.find("401"); at != std::string_view::npos; at = lower.find("401", at + 1)) {
        const bool wholeNumber =
            (at == 0 || !isDigit(lower[at - 1])) && (at + 3 == lower.size() || !isDigit(lower[at + 3]));
        if (wholeNumber && statusWordBefore(lower, at)) return true;
    }
    return false;
}

// The last is how the CLI names a refused sign-in in its retry notices, which give the status
// only in parentheses.
constexpr std::array<std::string_view, 15> authPhrases{
    "authentication_error",    "invalid authentication",
    "invalid x-api-key",       "invalid bearer token",
    "oauth token has expired", "oauth session expired",
    "session expired",         "could not be refreshed",
    "failed to authenticate",  "unauthorized",
    "not logged in",           "please run /login",
    "please run `/login`",     "run /login",
    "authentication_failed",
};

bool isCompletionNote(const NoteEvent& note) {
    const std::string lower = asciiLowercased(note.text);
    return lower.find("sign-in complete") != std::string::npos ||
           lower.find("signed in to") != std::string::npos;
}

// The line that opens a sign-in in the browser: true only until the sign-in says more.
bool isSignInOpening(const NoteEvent& note) {
    return containsCaseInsensitive(note.text, "sign-in in your browser");
}

// A later line of a sign-in: its address shown by hand, its failure or its completion.
bool isSignInFollowUp(const NoteEvent& note) {
    // The opening line also contains "sign-in", so it has to be ruled out first or it would pass
    // for a follow-up.
    if (isSignInOpening(note)) return false;
    return containsCaseInsensitive(note.text, "sign-in") || containsCaseInsensitive(note.text, "signed in");
}

std::optional<std::uint64_t> later(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// A sign-in trace that a later completed sign-in makes moot.
bool isAuthArtifact(const AgentEvent& event) {
    const auto& k = event.kind;
    if (const auto* note = k.payloadIf<kind::Note>()) return isSignInOpening(*note);
    if (const auto* error = k.payloadIf<kind::Error>()) return isAuthError(error->message);
    if (const auto* finished = k.payloadIf<kind::RunFinished>())
        return finished->outcome == RunFinished::Outcome::errored && finished->finalText &&
               isAuthError(*finished->finalText);
    return false;
}

std::string trimmedFraction(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    std::string s = buffer;
    // Zeros are stripped only behind a decimal point; otherwise "100" would shrink to "1". The
    // point itself stops the loop, so "2.00" becomes "2." and then "2".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

} // namespace

CappedOutput cappedOutput(std::string_view text) {
    if (text.size() <= outputCap) return {std::string(text), 0};
    std::string kept = text::prefixCharacters(text, outputCap);
    // This counts bytes, which is why truncatedOutputNoteText hands it to decimalByteCount. Signed
    // arithmetic and the clamp below give 0, not a huge wrapped number, if the kept text is not
    // shorter.
    const auto elided = static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(kept.size());
    return {std::move(kept), elided > 0 ? elided : 0};
}

std::string decimalByteCount(std::int64_t bytes) {
    if (bytes <= 0) return "Zero bytes";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    // Larger units show more fraction digits, as file sizes are read.
    static constexpr std::array<std::pair<std::string_view, int>, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The test uses the value as rounded for display, so 999999 bytes does not stop at "1000 KB"
    // but moves on to "1 MB". The largest int64_t is about 9.22 EB, so the last unit needs no
    // successor.
    while (unit + 1 < units.size()) {
        const double scale = std::pow(10.0, units[unit].second);
        if (std::round(value * scale) / scale < 1000) break;
        value /= 1000;
        ++unit;
    }
    return trimmedFraction(value, units[unit].second) + " " + std::string(units[unit].first);
}

std::string truncatedOutputNoteText(std::string_view groupedCap, std::int64_t elided) {
    return "Long output \u2014 showing the first " + std::string(groupedCap) + " characters (" +
           decimalByteCount(elided) + " more not rendered)";
}

// Text elements of an array are joined one per line, and elements without a string "text" are
// dropped. An array that yields no text falls through to its canonical JSON, and a JSON null gives
// an empty string.
std::string resultText(const JSONValue& content) {
    if (const JSONArray* array = content.arrayValue()) {
        std::vector<std::string> texts;
        for (const JSONValue& element : *array)
            if (element.objectValue())
                if (const JSONValue* text = element["text"]; text && text->stringValue())
                    texts.push_back(*text->stringValue());
        if (!texts.empty()) return text::joined(texts, "\n");
    }
    if (const std::string* s = content.stringValue()) return *s;
    std::string canonical = content.canonicalString();
    return canonical == "null" ? std::string() : canonical;
}

std::optional<std::string> canceledResultNote(std::string_view resultText) {
    const std::string trimmed = text::trimmed(resultText);
    const std::string_view t = trimmed;
    if (t.starts_with("The user doesn't want to proceed with this tool use") ||
        t.starts_with("[Request interrupted by user"))
        return std::string(interruptedNote);
    return std::nullopt;
}

bool isAuthError(std::string_view message) {
    const std::string lower = asciiLowercased(message);
    if (mentionsStatus401(lower)) return true;
    for (std::string_view phrase : authPhrases)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

SignInCutOffs SignInCutOffs::laterOf(const SignInCutOffs& other) const {
    return {.completed = later(completed, other.completed), .movedOn = later(movedOn, other.movedOn)};
}

SignInCutOffs signInCutOffs(std::span<const TranscriptItem> items) {
    SignInCutOffs cutOffs;
    for (const TranscriptItem& item : items) {
        const auto* e = item.as<TranscriptItem::Event>();
        const NoteEvent* note = e ? e->event->kind.payloadIf<kind::Note>() : nullptr;
        if (!note) continue;
        // One note can set both numbers: "Sign-in complete" is a completion and also a follow-up.
        // Taking the later value each time makes the result independent of the order of the items.
        if (isCompletionNote(*note)) cutOffs.completed = later(cutOffs.completed, e->event->seq);
        if (isSignInFollowUp(*note)) cutOffs.movedOn = later(cutOffs.movedOn, e->event->seq);
    }
    return cutOffs;
}

bool isResolvedAuthArtifact(const TranscriptItem& item, const SignInCutOffs& cutOffs) {
    const auto* e = item.as<TranscriptItem::Event>();
    if (!e) return false;
    const std::uint64_t seq = e->event->seq;
    // The comparison is strict, so only traces from before the completion go. With an error at 5
    // and a completion at 9 that error is hidden, while a new error at 12 stays visible.
    if (cutOffs.completed && seq < *cutOffs.completed && isAuthArtifact(*e->event)) return true;
    const NoteEvent* note = e->event->kind.payloadIf<kind::Note>();
    // A follow-up without a completion hides only the opening line; errors and failed runs stay
    // until a sign-in completes.
    return note && cutOffs.movedOn && seq < *cutOffs.movedOn && isSignInOpening(*note);
}

std::vector<TranscriptItem> hidingResolvedAuthArtifacts(std::span<const TranscriptItem> items) {
    const SignInCutOffs cutOff = signInCutOffs(items);
    std::vector<TranscriptItem> kept;
    kept.reserve(items.size());
    for (const TranscriptItem& item : items)
        if (!isResolvedAuthArtifact(item, cutOff)) kept.push_back(item);
    return kept;
}

std::string thinkingTokensText(std::int64_t total, std::int64_t delta, double elapsed) {
    std::string s = "Thinking \u00b7 " + TokenFormatting::shortCount(total) + " tokens";
    if (delta > 0) s += " (+" + TokenFormatting::shortCount(delta) + ")";
    return s + " \u00b7 " + TokenFormatting::elapsed(elapsed);
}

bool storedSummarizeToolCalls(const SettingsStore& settings) {
    return settings.boolValue(summarizeToolCallsKey).value_or(true);
}

ToolSummaryScope toolSummaryScope(std::string_view raw) {
    return raw == "all" ? ToolSummaryScope::all : ToolSummaryScope::bashOnly;
}

ToolSummaryScope storedToolSummaryScope(const SettingsStore& settings) {
    return toolSummaryScope(settings.stringValue(toolSummaryScopeKey).value_or(""));
}

bool storedShowLockEvents(const SettingsStore& settings) {
    return settings.boolValue(showLockEventsKey).value_or(true);
}

Settings storedSettings(const SettingsStore& settings) {
    // The values are matched by position and two of them are bool, so swapping those two would
    // compile and go unnoticed.
    return {storedSummarizeToolCalls(settings), storedToolSummaryScope(settings),
            storedShowLockEvents(settings)};
}

// A new display key must be listed here as well as read in storedSettings, or watchSettings would
// not report changes to it.
bool isDisplaySetting(std::string_view key) {
    return key == summarizeToolCallsKey || key == toolSummaryScopeKey || key == showLockEventsKey;
}

ObservedSettingsStore::Subscription watchSettings(ObservedSettingsStore& settings,
                                                  std::function<void(const Settings&)> changed) {
    // The callback holds the store by reference, so the store has to outlive the listener. A
    // change to one key delivers all the display settings, read again from the store.
    return settings.listen([&settings, changed = std::move(changed)](std::string_view key) {
        if (isDisplaySetting(key)) changed(storedSettings(settings));
    });
}

} // namespace morvane::TranscriptDisplay
