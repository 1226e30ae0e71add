// One-line accounts of shell commands and tool-call runs from the model.

#include <algorithm>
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

constexpr std::string_view commandSummaryInstructions =
    "You summarize a single shell command a coding agent just ran, for a glanceable collapsed view. Say in "
    "ONE short line what the command ACCOMPLISHED — its purpose — and NEVER repeat the raw command, its "
    "flags, or file paths. The line MUST describe what THIS command did: `swift test` → \"Ran the test "
    "suite\", `git commit` → \"Staged and committed the changes\", and a read-only inspection like `ls`, "
    "`cat`, `find`, or `grep` → \"Listed the project files\" or \"Searched the codebase\". Do not borrow an "
    "example that doesn't fit the command. Lead with a past-tense verb (Ran, Built, Listed, Searched, "
    "Committed, Checked…). When one specific name is the clearest way to say what happened — a subcommand, "
    "build target, file, or symbol — you MAY wrap that single token in `backticks`, e.g. \"Rebuilt the "
    "`morvane-local` app\"; never echo the whole command that way. Under ~10 words. No preamble, bullets, "
    "or code fences — just the line.";

// Used by mergeBashSummaries, whose prompt is a bullet list of the earlier one-line summaries and
// not the commands themselves. The demand to use nothing beyond those summaries has a counterpart
// in code: the merged line must pass HeuristicSummary::isGrounded before it is returned.
constexpr std::string_view commandMergeInstructions =
    "You merge a coding agent's per-command summaries of one run of shell commands into ONE shorter line "
    "for a glanceable collapsed view. State what the whole run ACCOMPLISHED using ONLY what the summaries "
    "below say — never invent steps they don't mention. Build + test summaries merge to \"Built and tested "
    "the app\"; staging + commit to \"Staged and committed the changes\"; a run of inspections (listing, "
    "reading, searching) to \"Looked through the project files\". Lead with a past-tense verb. You MAY "
    "wrap a single specific name (a target, file, or symbol) in `backticks` when it sharpens the line; "
    "never echo a whole command. Under ~12 words. No preamble, bullets, or code fences — just the line.";

constexpr std::string_view codeSearchInstructions =
    "You summarize a run of code searches a coding agent just made, for a glanceable collapsed view. Each "
    "line below is one regex pattern it searched for. Distill what the agent was looking for into ONE short "
    "line beginning with \"Searched for\" — name the concept, not the raw regex. Several related patterns "
    "(auth, login, session, token) become \"Searched for authentication and session handling\"; a few "
    "unrelated ones stay a short list. Under ~12 words. No preamble, bullets, code fences, backticks, or "
    "regex syntax — just the line.";

// Three pieces that summarizeToolFamily joins around the verb of the run, which appears twice:
// lower-cased inside the first sentence, then as it stands in the closing bracket. With the verb
// "Read" the text runs "You summarize a run of read tool calls" and later "leading with the verb
// (Read)". The blanks at the ends of the first two pieces belong to the sentence, so keep them
// when rewording.
constexpr std::string_view toolRunInstructionsStart = "You summarize a run of ";
constexpr std::string_view toolRunInstructionsMiddle =
    " tool calls a coding agent just made, for a glanceable collapsed view. Merge the redundant calls into "
    "ONE line — three file reads become \"Read auth.swift, store.swift, view.swift\", not three lines. State "
    "the PURPOSE only when a bare list would be ambiguous. Output a single short line under ~12 words, "
    "leading with the verb (";
constexpr std::string_view toolRunInstructionsEnd =
    "). No preamble, no bullets, no code fences, no numbering — just the line.";

// Trimmed from both ends of each line of a tool-run answer: list marks and blanks.
const std::vector<std::string_view> toolLineMarks = {" ", "-", "•", "*", "\t"};

// The command as the heuristic account shows it: exactly, as one code span of inline markdown.
std::string commandAsWritten(std::string_view command) {
    return HeuristicSummary::codeSpan(command);
}

} // namespace

// The answer has to pass three tests before it becomes the line: it is no refusal, its first line
// is not empty, and that line does more than echo the command. Failing one of them, or getting no
// answer, ends in the command itself shown as a code span, so the caller needs no error path.
asio::awaitable<std::string>
AppleIntelligenceProvider::summarizeBashCommand(std::string command, std::optional<AFMSessionRef> ref) const {
    // `command` is copied into the request and not moved, because the echo test and the fallback
    // both read it after the wait. There is no coalescing key: each command needs its own line, so
    // one request must not replace another that is still waiting.
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::bashSummary, std::nullopt, "Command summary",
                                 std::string(commandSummaryInstructions), command, std::move(ref));
    // An apology in place of the summary would stand as the command's line.
    if (answer && !HeuristicTitle::isRefusal(*answer)) {
        // The model may add further lines despite its instructions; the collapsed view has room
        // for one, so the rest of the answer is dropped here.
        std::string line = HeuristicTitle::firstModelLine(*answer);
        // A line that only repeats the command says nothing the command itself does not.
        if (!line.empty() && !HeuristicSummary::echoesCommands(line, {command})) co_return line;
    }
    co_return commandAsWritten(command);
}

// Two or more summaries go to the model, and the plain join stands in when the answer is missing
// or fails its test. Empty and single-item lists are settled without a request.
asio::awaitable<std::string>
AppleIntelligenceProvider::mergeBashSummaries(std::vector<std::string> summaries,
                                              std::optional<AFMSessionRef> ref) const {
    // Built before the request, as it serves both as the result for an empty list and as the
    // fallback at the end.
    std::string joined = HeuristicSummary::joinBashSummaries(summaries);
    // This test has to stay ahead of the prompt building, or an empty list would send the model a
    // heading with nothing under it.
    if (summaries.empty()) co_return joined;
    // One summary leaves nothing to merge, so it is returned after the same cut to a single line
    // that a model answer gets.
    if (summaries.size() == 1) co_return HeuristicTitle::firstModelLine(summaries.front());

    // The heading has no line break of its own because each item brings one in front. Two
    // summaries give "Per-command summaries, in order:", then "- Built the app", then "- Ran the
    // test suite", with no empty line at the end.
    std::string prompt = "Per-command summaries, in order:";
    for (const std::string& summary : summaries)
        prompt += "\n- " + summary;
    // `prompt` can be moved away, but `summaries` must stay whole: the grounding test compares the
    // answer with it afterwards.
    const std::optional<std::string> answer =
        co_await path_->generate(AFMRequestQueue::Priority::bashSummary, std::nullopt, "Command summary",
                                 std::string(commandMergeInstructions), std::move(prompt), std::move(ref));
    if (answer) {
        std::string line = HeuristicTitle::firstModelLine(*answer);
        // Only what the summaries say: a line sharing no content word with them was made up.
        if (!line.empty() && HeuristicSummary::isGrounded(line, summaries)) co_return line;
    }
    co_return joined;
}

// Turns a run of tool calls into one or more display lines. The heuristic lines, one for each
// family, are worked out first and returned whole when the model gives nothing usable; model lines
// and heuristic lines are not mixed in one result.
asio::awaitable<std::vector<std::string>>
AppleIntelligenceProvider::summarizeToolFamily(std::vector<ToolCall> calls,
                                               std::optional<std::string> worktreeRoot,
                                               std::optional<AFMSessionRef> ref) const {
    const HeuristicSummary::ToolFamilies families = HeuristicSummary::families(calls);
    std::vector<std::string> heuristic;
    for (const HeuristicSummary::ToolFamily& family : families)
        heuristic.push_back(HeuristicSummary::line(family, worktreeRoot));

    // all_of is true for an empty range, so without the test for emptiness a run of no calls would
    // be treated as a code search. A single call with another name is enough to send the whole run
    // down the general path.
    const bool allSearches = !calls.empty() && std::ranges::all_of(calls, [](const ToolCall& call) {
        return call.name == "Grep";
    });
    std::string instructions;
    if (allSearches) {
        instructions = codeSearchInstructions;
    } else {
        // The first family's verb speaks for the whole run, also when several families follow. The
        // emptiness test guards front(), which must not be called on an empty list.
        const std::string verb = families.empty() ? std::string() : std::string(families.front().verb);
        instructions = std::string(toolRunInstructionsStart) + text::lowercased(verb) +
                       std::string(toolRunInstructionsMiddle) + verb + std::string(toolRunInstructionsEnd);
    }
    std::string prompt;
    for (const ToolCall& call : calls) {
        // A call without an action description adds no line, so the prompt can have fewer lines
        // than the run has calls.
        const std::optional<std::string> action = HeuristicSummary::actionDescription(call);
        if (!action) continue;
        // The test looks at the prompt and not at a loop index because calls can be skipped: if
        // the first call has no description, the second still starts the text without a leading
        // line break.
        if (!prompt.empty()) prompt += '\n';
        prompt += *action;
    }
    // The same flag that picked the instructions picks the label, so the two agree. The priority
    // is `background`, unlike the `bashSummary` used for shell commands above.
    const std::optional<std::string> answer = co_await path_->generate(
        AFMRequestQueue::Priority::background, std::nullopt, allSearches ? "Search summary" : "Tool summary",
        std::move(instructions), std::move(prompt), std::move(ref));
    if (answer && !HeuristicTitle::isRefusal(*answer)) {
        std::vector<std::string> lines;
        // The instructions ask for one line, but several are accepted and each becomes an entry.
        // "- Read a.swift" loses its list mark, and a line such as "---" trims down to nothing and
        // is left out.
        for (const std::string& raw : ModelTaskText::splitLines(*answer))
            if (std::string line = ModelTaskText::trimmedOf(raw, toolLineMarks); !line.empty())
                lines.push_back(std::move(line));
        // An answer made up of marks and blanks leaves no lines, and then the heuristic ones below
        // are used instead of an empty result.
        if (!lines.empty()) co_return lines;
    }
    co_return heuristic;
}

} // namespace morvane
