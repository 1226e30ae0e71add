// To-do gists, titles and impact triage from the model.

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

constexpr std::string_view todoGistInstructions =
    "You summarize a developer's short list of captured to-do ideas into ONE glanceable sentence (max ~18 "
    "words) naming the common themes. The list is your only source of truth — never invent work. No "
    "preamble, no bullet list, no quotes — just the sentence.";

constexpr std::string_view todoTitleInstructions =
    "You compress a developer's to-do note into a SHORT imperative title (max ~10 words) naming the core "
    "task. The note is your only source of truth — never invent detail. No quotes, no preamble, no "
    "trailing punctuation — output only the title.";

constexpr std::string_view triageInstructions =
    "You triage a developer's backlog of captured ideas by IMPACT — how much lasting value finishing the "
    "work delivers — NOT by how recent, easy, or small it is. Push genuinely urgent or risky work "
    "(crashes, data loss, security holes, outages, hard blockers) to the very top even when its scope is "
    "tiny. Order EVERY idea from most to least impactful, and assign each a level. Levels are RELATIVE to "
    "this list: spread them so the top sits clearly above the bottom — never give everything the same "
    "level. Reserve CRITICAL for genuinely urgent or risky work.";

// A note shorter than this says what it is already; the heuristic line serves it.
constexpr std::size_t todoTitleMinimumWords = 9;

// Splits into lines first because spaceSeparatedWords ends a word at a space and not at a line
// break. "fix login" over "add tests" counts as 4 words here; counted in one go it would be 3,
// with "login" and "add" run together.
std::size_t noteWords(std::string_view note) {
    std::size_t words = 0;
    for (const std::string& line : ModelTaskText::splitLines(note))
        words += ModelTaskText::spaceSeparatedWords(line);
    return words;
}

} // namespace

// Trims the notes, drops blank ones, and asks the model for one sentence about the rest. From
// there on the code works with `items`, so the heuristic fallback sees the same cleaned list as
// the model.
asio::awaitable<std::string>
AppleIntelligenceProvider::summarizeTodos(std::vector<std::string> todos, std::string group,
                                          std::optional<AFMSessionRef> ref) const {
    std::vector<std::string> items;
    for (const std::string& todo : todos)
        if (std::string item = text::trimmed(todo); !item.empty()) items.push_back(std::move(item));
    // Tested after trimming, so a list of nothing but blank notes also ends here with an empty
    // string and no request.
    if (items.empty()) co_return std::string();
    // A single note has no common theme to find, so the heuristic gist serves it without a
    // request.
    if (items.size() == 1) co_return HeuristicSummary::todoGist(items);

    std::string prompt;
    // The break goes in front of each item but the first, which leaves no stray line at either
    // end: "- a", then "- b".
    for (const std::string& item : items)
        prompt += (prompt.empty() ? "- " : "\n- ") + item;
    // The key carries the group, so a newer list for the same group can replace a request still
    // waiting, while other groups keep theirs.
    const std::optional<std::string> answer = co_await path_->generate(
        AFMRequestQueue::Priority::background, "todo-gist:" + group, "To-do group gist",
        std::string(todoGistInstructions), std::move(prompt), std::move(ref));
    // A model that declines still answers, and its apology would become the group's heading.
    if (answer && !HeuristicTitle::isRefusal(*answer)) {
        // The whole answer is kept apart from the blanks around it; it is not cut to its first
        // line as a to-do title is below.
        std::string gist = text::trimmed(*answer);
        if (!gist.empty()) co_return gist;
    }
    co_return HeuristicSummary::todoGist(items);
}

asio::awaitable<std::string>
AppleIntelligenceProvider::summarizeTodo(std::string todo, std::optional<AFMSessionRef> ref) const {
    std::string note = text::trimmed(todo);
    if (note.empty()) co_return std::string();
    // Eight words or fewer get the heuristic line at once; the ninth word is what makes a request
    // worthwhile.
    if (noteWords(note) < todoTitleMinimumWords) co_return HeuristicSummary::todoLine(note);

    // `note` is copied into the prompt, as the fallback at the end still needs it. Without a key,
    // titles for different notes do not replace each other.
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::background, std::nullopt, "To-do summary",
                                 std::string(todoTitleInstructions), note, std::move(ref));
    // A model that declines still answers, and its apology would become the to-do's title.
    if (answer && !HeuristicTitle::isRefusal(*answer)) {
        // splitLines drops empty pieces, so front() is the first line with something in it, and a
        // second line of explanation is left out. A blank answer gives no lines and falls through
        // to the heuristic title.
        const std::vector<std::string> lines = ModelTaskText::splitLines(text::trimmed(*answer));
        if (!lines.empty()) co_return lines.front();
    }
    co_return HeuristicSummary::todoLine(note);
}

// Sends the backlog as a numbered list, gets back verdicts that name items by number, and has
// HeuristicTriage join the two. An empty backlog gives an empty result, and a single idea has
// nothing to be ranked against, so neither reaches the model.
asio::awaitable<std::vector<TriageItem>>
AppleIntelligenceProvider::triageTodos(std::vector<TriageInput> todos, std::string group,
                                       std::optional<AFMSessionRef> ref) const {
    if (todos.empty()) co_return std::vector<TriageItem>();
    if (todos.size() == 1) co_return HeuristicTriage::triage(todos);

    // The numbers are what the model's verdicts refer back to.
    std::string prompt;
    for (std::size_t k = 0; k < todos.size(); ++k) {
        if (k > 0) prompt += '\n';
        prompt += std::to_string(k + 1) + ". " + todos[k].text;
    }
    const std::optional<TriageRanking> ranking = co_await path_->rankTriage(
        AFMRequestQueue::Priority::background, "backlog-triage:" + group, "Backlog triage",
        std::string(triageInstructions), std::move(prompt), std::move(ref));
    // A ranking without items is treated like no ranking: the heuristic then orders the whole
    // list.
    if (!ranking || ranking->items.empty()) co_return HeuristicTriage::triage(todos);

    std::vector<HeuristicTriage::ModelVerdict> verdicts;
    verdicts.reserve(ranking->items.size());
    for (const TriageVerdict& verdict : ranking->items)
        verdicts.push_back(HeuristicTriage::ModelVerdict{verdict.number, verdict.level, verdict.reason});
    co_return HeuristicTriage::fromModelRanking(verdicts, todos);
}

} // namespace morvane
