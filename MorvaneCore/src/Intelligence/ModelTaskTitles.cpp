// Chat titles and keywords from the model.

#include <set>
#include <string_view>
#include <utility>

#include "ModelTaskText.h"
#include "MorvaneCore/Intelligence/AppleIntelligenceProvider.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/ModelRequestPath.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view chatNameInstructions =
    "You generate chat titles. Given a user's request, reply with ONLY a 3–6 word Title Case label naming "
    "the task. Name the SPECIFIC thing being acted on — the concrete file, component, or feature — not a "
    "vague category. Prefer \"Ship Icon Adjustment\" over \"UI Adjustment\", \"Fix Login Button Tap\" over "
    "\"Fix Bug\". No quotes, no punctuation, no explanation, no sentences. Never answer the request itself.";

// The text stops inside an open quotation mark on purpose. sessionName appends the message, closes
// the quote and adds "Title:", so the real request has the same shape as the three examples; a
// change to the ending here needs the matching change there.
constexpr std::string_view chatNameExamples = "Request: \"Fix the login button not responding\"\n"
                                              "Title: Fix Login Button Tap\n"
                                              "Request: \"make the toolbar a bit nicer\"\n"
                                              "Title: Toolbar Styling Polish\n"
                                              "Request: \"what's in this repo\"\n"
                                              "Title: Explore Repository Contents\n"
                                              "Request: \"";

constexpr std::string_view chatRenameInstructions =
    "You generate a chat title for a coding session that has already started. Reply with ONLY a 3–6 word "
    "Title Case label naming the SPECIFIC thing being worked on — the concrete file, component, or feature "
    "— judged from what the agent ACTUALLY did, not just the opening request (which may be vague). No "
    "quotes, no punctuation, no explanation, no sentences. Never answer the request.";

constexpr std::string_view keywordInstructions =
    "You are a keyword extractor for a search index, NOT an assistant. You are given a chat TITLE and a "
    "digest of what a coding agent did. Extract terms that already appear in that text — file and "
    "component names, features, technologies, and distinctive error terms. Never ask the user anything, "
    "never explain, never refuse: the title and digest are always sufficient, and if the digest is thin, "
    "take terms from the title alone.\n"
    "\n"
    "Reply with 4–8 lowercase keywords separated by commas. Prefer specific nouns over generic verbs. No "
    "sentences, no numbering, no quotes — output only the comma-separated list.";

// Caps both sources of keywords: the heuristic list and the parsed model answer. The instructions
// ask for at most 8, so a model that goes somewhat over still keeps its extra terms.
constexpr std::size_t keywordLimit = 12;
// Shortens what the model is sent. The heuristic fallback works from the whole digest.
constexpr std::size_t keywordDigestCharacters = 1200;

// Trimmed from both ends of a keyword: list, quote and bracket marks models wrap terms in.
const std::vector<std::string_view> keywordMarks = {" ", "-", "•", "*", "\t", "\"", "'", "`",
                                                    ".", ":", ";", "(", ")",  "[",  "]"};

// A title the model proposed, when it still reads as one once cleaned.
std::optional<std::string> vettedTitle(const std::optional<std::string>& answer) {
    // Both sessionName overloads pass their answers through here. A missing answer, one that
    // cleaning rejects or empties, and one that does not look like a title all come out as
    // nullopt, so the callers have a single case to handle.
    if (!answer) return std::nullopt;
    std::optional<std::string> title = HeuristicTitle::sanitizeModelTitle(*answer);
    // The order matters: `title` may be dereferenced only once it is known to hold a value.
    if (!title || title->empty() || !HeuristicTitle::looksLikeTitle(*title)) return std::nullopt;
    return title;
}

} // namespace

// Names a chat from its first message alone. If the model's title is missing or fails vettedTitle,
// the heuristic title of the same message takes its place.
asio::awaitable<std::optional<std::string>>
AppleIntelligenceProvider::sessionName(std::string firstMessage, std::optional<AFMSessionRef> ref) const {
    // The message goes in as typed, inside the quotes the examples taught the model to read as
    // the request to name, never to answer.
    std::string prompt(chatNameExamples);
    // Appended as a copy, because the fallback after the wait reads `firstMessage` again.
    prompt += firstMessage;
    // Ending on "Title:" leaves the model to continue the pattern. For the message "fix the build"
    // the prompt closes with the line Request: "fix the build" and then a bare "Title:".
    prompt += "\"\nTitle:";
    // Asked at `interactive` priority, while the rename below goes in as `background`.
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::interactive, std::nullopt, "Chat name",
                                 std::string(chatNameInstructions), std::move(prompt), std::move(ref));
    if (std::optional<std::string> title = vettedTitle(answer)) co_return title;
    co_return HeuristicTitle::fromMessage(firstMessage);
}

// Names a chat again from what has happened in it since. Unlike the overload above it has no
// heuristic fallback: nullopt tells the caller that no new title came out, which leaves the
// decision about the existing name to the caller.
asio::awaitable<std::optional<std::string>>
AppleIntelligenceProvider::sessionName(std::string firstMessage, std::string context,
                                       std::optional<AFMSessionRef> ref) const {
    // The opening request and the agent's work get headings of their own, so the model can weigh
    // the second above the first, as its instructions ask. There are no worked examples in this
    // prompt.
    std::string prompt = "Opening request: \"" + firstMessage + "\"\n\nWhat the agent has done so far:\n" +
                         context + "\n\nTitle:";
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::background, std::nullopt, "Chat rename",
                                 std::string(chatRenameInstructions), std::move(prompt), std::move(ref));
    co_return vettedTitle(answer);
}

asio::awaitable<std::vector<std::string>>
AppleIntelligenceProvider::sessionKeywords(std::string title, std::string digest,
                                           std::optional<AFMSessionRef> ref) const {
    // Worked out before the request, so it is ready for both ways the model can fail below: no
    // answer at all, or an answer without one usable term.
    std::vector<std::string> fallback = HeuristicSummary::keywords(title, digest, keywordLimit);
    const std::string trimmedTitle = text::trimmed(title);
    std::string prompt = "Title: " + trimmedTitle + "\n\nWhat the agent did:\n" +
                         text::prefixCharacters(digest, keywordDigestCharacters) + "\n\nKeywords:";
    // Keyed by the chat, so that a newer request for it replaces one still waiting; work outside
    // a chat falls back on the title.
    std::string key = "session-keywords:" + (ref ? ref->id.rawValue() : trimmedTitle);
    // The key is a finished string by now, and must be: it reads `ref`, which this call moves
    // away, and the order in which arguments are evaluated is not fixed. Building the key inside
    // the call could read a moved-from reference.
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::background, std::move(key), "Session keywords",
                                 std::string(keywordInstructions), std::move(prompt), std::move(ref));
    if (!answer) co_return fallback;
    std::vector<std::string> keywords = parseKeywords(*answer);
    if (keywords.empty()) co_return fallback;
    co_return keywords;
}

// Cuts an answer into lines, then each line at its commas, and cleans, filters and de-duplicates
// the pieces. Splitting both ways means a bulleted list works as well as the comma-separated one
// the model was asked for. The result keeps the model's order and may be empty.
std::vector<std::string> AppleIntelligenceProvider::parseKeywords(std::string_view answer) {
    std::vector<std::string> keywords;
    std::set<std::string> taken;
    for (const std::string& line : ModelTaskText::splitLines(answer)) {
        std::string_view rest = line;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            // With no comma left, `comma` is npos and substr takes everything that remains. `rest`
            // is moved on before the filters below, so their `continue` cannot repeat the same
            // piece and hang the loop.
            const std::string_view piece = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // Marks and case go before the duplicate test, so that "Auth" in quotes and "- auth"
            // count as the same keyword.
            std::string keyword = text::lowercased(ModelTaskText::trimmedOf(piece, keywordMarks));
            const std::size_t length = text::graphemeCount(keyword);
            // Keeps terms of 2 to 40 characters and at most three words. This also throws out
            // empty pieces, as between two commas, and chatty text: "login button tap" passes,
            // while "fix the login button" has four words and is dropped.
            if (length < 2 || length > 40 || ModelTaskText::spaceSeparatedWords(keyword) >= 4) continue;
            // insert reports false for a term already taken. The set is there for this test; the
            // vector holds the order, which the set would lose by sorting.
            if (!taken.insert(keyword).second) continue;
            keywords.push_back(std::move(keyword));
            // Stops at the twelfth keyword, leaving the rest of the answer unread. The test
            // follows the push, so the list cannot grow past the limit.
            if (keywords.size() == keywordLimit) return keywords;
        }
    }
    return keywords;
}

} // namespace morvane
