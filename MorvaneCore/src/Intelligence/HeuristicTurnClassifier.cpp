/*
 * Judges from the closing words of a reply whether it hands the turn to the user or merely waits
 * on something else, using substring checks and no model. Both public functions follow one path:
 * trim, stop early on empty text, cut and lower-case the end with lowerTail, then search it for
 * phrases. isWaitingPosture builds on the verdict classify gives, so a reply that puts a question
 * to the user is not reported as waiting.
 */
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <array>
#include <string>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicTurnClassifier {

namespace {

// Counted in characters rather than bytes, so the cut is equally deep in any script. A question
// asked earlier in a long reply goes unseen.
constexpr int32_t tailCharacters = 400;

// The phrases are plain ASCII, typographic apostrophes included in none of them, so a reply
// written with curly quotes does not match the ones that have an apostrophe.
constexpr std::array<std::string_view, 18> questionPhrases = {
    "let me know",     "would you like", "do you want",      "want me to",     "should i",
    "shall i",         "could you",      "can you",          "please confirm", "please let me",
    "which would you", "which one",      "how would you",    "what would you", "your call",
    "up to you",       "or should",      "go ahead and let",
};

constexpr std::array<std::string_view, 12> userDirectedPhrases = {
    "wait for your",     "waiting for you",   "for your response", "for your confirmation",
    "for your approval", "for your go-ahead", "for your input",    "for your reply",
    "for you to",        "your input",        "your confirmation", "your go-ahead",
};

// These are searched for in lower-cased text, so an entry with a capital letter could never match.
constexpr std::array<std::string_view, 40> waitingPhrases = {
    "i'll wait",
    "i will wait",
    "i'll be waiting",
    "i am waiting",
    "i'm waiting",
    "waiting for",
    "wait for the",
    "wait until",
    "once it's done",
    "once it finishes",
    "once it completes",
    "once the",
    "when it's done",
    "when it finishes",
    "when it completes",
    "as soon as",
    "i'll monitor",
    "i will monitor",
    "i'll keep monitoring",
    "i'll keep an eye",
    "i'll check back",
    "i'll circle back",
    "i'll follow up",
    "in the meantime",
    "standing by",
    "stand by",
    "i'll resume",
    "i'll continue once",
    "i'll proceed once",
    "i'll report back",
    "i'll poll",
    "i'll watch for",
    "watching for",
    "awaiting",
    "let it run",
    "i'll be here",
    "check back on",
    "circle back",
    "until it completes",
    "until it finishes",
};

// The last 400 user-perceived characters of an already trimmed text, lower-cased. Without a
// break iterator, code points stand in for characters.
std::string lowerTail(const std::string& trimmed) {
    icu::UnicodeString u = text::unicodeFromUTF8(trimmed);
    int32_t start = 0;
    if (icu::BreakIterator* it = text::characterBreakIterator()) {
        it->setText(u);
        int32_t p = it->last();
        // last() starts at the end of the text and each previous() takes in one more character. A
        // text of 400 characters or fewer stops at 0 and is kept whole.
        for (int32_t n = 0; n < tailCharacters && p != icu::BreakIterator::DONE && p > 0; ++n)
            p = it->previous();
        start = p == icu::BreakIterator::DONE ? 0 : p;
    } else {
        // moveIndex32 stops at the start of the string when fewer code points remain.
        start = u.moveIndex32(u.length(), -tailCharacters);
    }
    std::string tail;
    u.tempSubString(start).toUTF8String(tail);
    return text::lowercased(tail);
}

template <std::size_t N>
bool containsAny(const std::string& s, const std::array<std::string_view, N>& phrases) {
    for (std::string_view p : phrases)
        if (s.find(p) != std::string::npos) return true;
    return false;
}

TurnDisposition classifyTail(const std::string& tail) {
    // A question mark anywhere in the tail is enough, not just at its end; "Your call." passes by
    // phrase alone.
    if (tail.find('?') != std::string::npos || containsAny(tail, questionPhrases))
        return TurnDisposition::awaitingInput;
    return TurnDisposition::completed;
}

} // namespace

TurnDisposition classify(std::string_view reply) {
    const std::string trimmed = text::trimmed(reply);
    if (trimmed.empty()) return TurnDisposition::completed;
    return classifyTail(lowerTail(trimmed));
}

bool isWaitingPosture(std::string_view reply) {
    const std::string trimmed = text::trimmed(reply);
    if (trimmed.empty()) return false;
    const std::string tail = lowerTail(trimmed);
    if (classifyTail(tail) == TurnDisposition::awaitingInput) return false;
    if (containsAny(tail, userDirectedPhrases)) return false;
    return containsAny(tail, waitingPhrases);
}

} // namespace morvane::HeuristicTurnClassifier
