/*
 * Answers small text jobs about sessions, to-dos, turns and tool calls by asking a model through a
 * backend, with a local answer when the model gives nothing usable. A job method usually cleans
 * its input, returns early when no model is needed, and awaits generate, which builds the wire
 * request, runs the backend and yields either non-empty text or nothing. The method then tests or
 * parses that text and, if it fails, computes a heuristic result from the original input. Two jobs
 * have no heuristic: naming a session with context yields nothing, and the host command audit
 * yields notChecked. The methods here are const and share only the backend pointer, so no call
 * depends on an earlier one.
 */
#include "MorvaneCore/Intelligence/DelegatedIntelligenceProvider.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "MorvaneCore/Intelligence/AgentCLIIntelligenceBackend.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Intelligence/IntelligenceDelegate.h"
#include "MorvaneCore/Intelligence/MeshIntelligenceBackend.h"
#include "MorvaneCore/Intelligence/ModelOutput.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// The lines of a reply, split at any line break, empty ones dropped.
std::vector<std::string_view> delegatedReplyLines(std::string_view reply) {
    // The views point into the reply's own buffer, so that buffer must outlive the returned
    // vector.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The index runs one past the last character so that a final line with no break after it is
    // still pushed. For "a\r\nb", '\r' pushes "a", '\n' finds an empty span and pushes nothing,
    // and the end position pushes "b".
    for (std::size_t i = 0; i <= reply.size(); ++i) {
        if (i == reply.size() || reply[i] == '\n' || reply[i] == '\r') {
            if (i > start) lines.push_back(reply.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// Strips from the front and then the back while the predicate holds, and leaves the middle alone.
// The result is a view into the same text, empty if each character matches.
std::string_view stripEnds(std::string_view text, auto&& isStripped) {
    while (!text.empty() && isStripped(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isStripped(text.back()))
        text.remove_suffix(1);
    return text;
}

// Removes list markers and blanks from both ends until a pass changes nothing. "- • Read files •"
// loses "- " and both bullets in the first pass, then the spaces that were behind them in the
// second, and a third pass confirms "Read files". A line made only of markers comes back empty.
std::string_view stripBullets(std::string_view line) {
    // The bullet takes several bytes in UTF-8, so it is matched as a string; the one-char
    // predicate below could not recognise it.
    constexpr std::string_view bullet = "\u2022";
    for (bool changed = true; changed;) {
        changed = false;
        const std::string_view before = line;
        line = stripEnds(line, [](char c) { return c == ' ' || c == '-' || c == '*' || c == '\t'; });
        if (line.starts_with(bullet)) line.remove_prefix(bullet.size());
        if (line.ends_with(bullet)) line.remove_suffix(bullet.size());
        // Nothing is ever added to the line, so an equal size means an unchanged line, and the
        // loop must end because each further pass needs a shorter one.
        changed = line.size() != before.size();
    }
    return line;
}

// An optional sign and decimal digits, nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // Rejects a lone sign, a second sign as in "+-5", and text with a trailing unit or blank
    // before any conversion is tried.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // std::from_chars accepts a leading minus but not a plus, so "+7" has to become "7" first,
    // while "-7" is passed as it is.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already checked, so what this mainly catches is a number too large for 64
    // bits, which gives nothing rather than a clipped value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first model line, counted only when not empty.
std::optional<std::string> firstLine(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    std::string line = HeuristicTitle::firstModelLine(*reply);
    if (line.empty()) return std::nullopt;
    return line;
}

// The last `count` user-perceived characters.
std::string lastCharacters(const std::string& text, std::size_t count) {
    const std::size_t total = text::graphemeCount(text);
    if (total <= count) return text;
    // Measures the part to skip in characters but cuts by its byte length, so the cut never lands
    // inside a multi-byte character. With 610 characters and a count of 600, the prefix covers the
    // first 10 and the rest is returned.
    return text.substr(text::prefixCharacters(text, total - count).size());
}

// Counts the steps from separator to non-separator, so runs of blanks and blanks at the ends add
// nothing. Only space and line breaks separate: "a  b\nc" is 3 words, but two words joined by a
// tab count as one.
std::size_t wordCount(std::string_view text) {
    std::size_t words = 0;
    bool inWord = false;
    for (char c : text) {
        const bool separator = c == ' ' || c == '\n' || c == '\r';
        if (!separator && !inWord) ++words;
        inWord = !separator;
    }
    return words;
}

// The inputs of a job, built outside the coroutines: a braced list inside one trips the compiler.
std::vector<std::string> jobInputs(std::string first) {
    std::vector<std::string> inputs;
    inputs.push_back(std::move(first));
    return inputs;
}

// The order matters to the job: the first argument becomes input 0 and the second input 1.
std::vector<std::string> jobInputs(std::string first, std::string second) {
    std::vector<std::string> inputs;
    inputs.push_back(std::move(first));
    inputs.push_back(std::move(second));
    return inputs;
}

bool holdsUserText(const std::vector<AgentEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const AgentEvent& e) { return e.kind.is<kind::UserText>(); });
}

// A command longer than what the job shows the model cannot be judged by it: the part left out
// could do anything.
constexpr std::size_t auditedCommandCharacters = 2000;

} // namespace

namespace DelegatedReplies {

// Reads lines shaped as number, level and optional reason, parted by bars, and skips lines that do
// not fit, so chatter around the list does no harm. The level stays raw text and the number is not
// checked against the to-do count here. An empty result tells triageTodos to use the heuristic.
std::vector<HeuristicTriage::ModelVerdict> triageVerdicts(std::string_view reply) {
    std::vector<HeuristicTriage::ModelVerdict> verdicts;
    for (std::string_view line : delegatedReplyLines(reply)) {
        std::vector<std::string> parts;
        std::string_view rest = line;
        // Splits at the first two bars only, so a reason may hold bars of its own: "2. | high |
        // blocks a | b" gives "2.", "high" and "blocks a | b". A line without a bar ends up with
        // one part and is dropped below.
        while (parts.size() < 2) {
            const std::size_t bar = rest.find('|');
            if (bar == std::string_view::npos) break;
            parts.push_back(text::trimmed(rest.substr(0, bar)));
            rest.remove_prefix(bar + 1);
        }
        parts.push_back(text::trimmed(rest));
        if (parts.size() < 2) continue;
        // List punctuation around the number is removed before parsing, so "2." and "2)" both read
        // as 2. The view refers to parts[0], which stays unchanged until the verdict is stored.
        const std::string_view numberText =
            stripEnds(std::string_view(parts[0]), [](char c) { return c == '.' || c == ')' || c == ' '; });
        const std::optional<std::int64_t> number = wholeNumber(numberText);
        if (!number) continue;
        verdicts.push_back(
            {.number = *number, .level = parts[1], .reason = parts.size() >= 3 ? parts[2] : std::string()});
    }
    return verdicts;
}

// Uses the first model line only. Text before the first bar becomes the trust value and everything
// after it, later bars included, the rationale. With no bar the whole line is read as the trust
// token and the rationale keeps its default. The caller rules out an empty line beforehand.
HostExecReasonAudit audit(std::string_view reply) {
    const std::string line = HeuristicTitle::firstModelLine(reply);
    const std::size_t bar = line.find('|');
    HostExecReasonAudit result;
    if (bar == std::string::npos) {
        result.trust = HostExecReasonAudit::trustFromModelToken(text::trimmed(line));
        return result;
    }
    result.trust = HostExecReasonAudit::trustFromModelToken(text::trimmed(line.substr(0, bar)));
    result.rationale = text::trimmed(line.substr(bar + 1));
    return result;
}

// Copies each line out of the reply, so the result does not depend on the reply's lifetime. Lines
// that held only markers are dropped, and an empty result makes the caller keep its heuristic
// lines.
std::vector<std::string> toolFamilyLines(std::string_view reply) {
    std::vector<std::string> lines;
    for (std::string_view line : delegatedReplyLines(reply)) {
        const std::string_view stripped = stripBullets(line);
        if (!stripped.empty()) lines.emplace_back(stripped);
    }
    return lines;
}

} // namespace DelegatedReplies

// The backend must not be null, since generate dereferences it without a test.
DelegatedIntelligenceProvider::DelegatedIntelligenceProvider(
    std::shared_ptr<IntelligenceGenerationBackend> backend)
    : backend_(std::move(backend)) {}

// This factory and agent below differ only in the backend they build; the job methods behave the
// same over either.
std::shared_ptr<DelegatedIntelligenceProvider>
DelegatedIntelligenceProvider::mesh(std::shared_ptr<MeshIntelligenceQueue> queue) {
    return std::make_shared<DelegatedIntelligenceProvider>(
        std::make_shared<MeshIntelligenceBackend>(std::move(queue)));
}

std::shared_ptr<DelegatedIntelligenceProvider>
DelegatedIntelligenceProvider::agent(asio::any_io_executor executor, const SettingsStore& settings,
                                     std::string executable, std::string model) {
    return std::make_shared<DelegatedIntelligenceProvider>(AgentCLIIntelligenceBackend::create(
        std::move(executor), settings, std::move(executable), std::move(model)));
}

// Seconds a backend is given for the job, chosen by the priority's raw value. A value not named
// here gets the longest limit, 90, so a newly added urgent priority needs its own line.
double DelegatedIntelligenceProvider::deadlineSeconds(const IntelligencePriority& priority) {
    const std::string& raw = priority.rawValue();
    if (raw == "interactive") return 20;
    if (raw == "bashSummary") return 30;
    if (raw == "completion") return 45;
    return 90;
}

// Common path of the model jobs. An exception, a missing result, a result carrying an error and a
// reply that is empty after unwrapping all become nullopt, so callers have a single failure case
// and a returned string is never empty. Parameters are taken by value because a coroutine can
// outlive the caller's arguments while it is suspended.
asio::awaitable<std::optional<std::string>>
DelegatedIntelligenceProvider::generate(IntelligenceRequestKind kind, std::vector<std::string> inputs,
                                        std::optional<std::string> context,
                                        IntelligencePriority priority) const {
    // Braced initialisers run in the order written, so the deadline is read from the priority
    // before the priority is moved into the last field. Swapping those two would read a moved-from
    // value.
    WireIntelligenceRequest request{.id = makeUUIDString(),
                                    .kind = std::move(kind),
                                    .inputs = std::move(inputs),
                                    .context = std::move(context),
                                    .deadlineSeconds = deadlineSeconds(priority),
                                    .priority = std::move(priority)};
    std::optional<WireIntelligenceResult> result;
    try {
        result = co_await backend_->run(std::move(request));
    } catch (const std::exception&) {
        // A backend that fails is a backend that did not answer: the heuristics stand in.
        logDroppedError(LogCategory::mesh, "A delegated model job failed");
        co_return std::nullopt;
    }
    if (!result || result->error) co_return std::nullopt;
    // A backend may return several outputs; they are joined by line breaks and unwrapped as one
    // reply.
    std::string cleaned = ModelOutput::unwrap(text::joined(result->outputs, "\n"));
    if (cleaned.empty()) co_return std::nullopt;
    co_return cleaned;
}

asio::awaitable<std::string> DelegatedIntelligenceProvider::summarize(Session session,
                                                                      std::vector<AgentEvent> events,
                                                                      std::optional<AFMSessionRef>) const {
    // The model is asked only if the events hold at least one user text; otherwise the heuristic
    // summary is given at once.
    if (holdsUserText(events)) {
        std::optional<std::string> reply = co_await generate(
            IntelligenceRequestKind::summarizeSession(), jobInputs(HeuristicSummary::sessionDigest(events)),
            std::nullopt, IntelligencePriority::completion());
        // A model that declines still answers, and its apology would stand as the chat's summary.
        if (reply && !HeuristicTitle::isRefusal(*reply)) co_return std::move(*reply);
    }
    co_return HeuristicSummary::text(session, events);
}

asio::awaitable<std::optional<std::string>>
DelegatedIntelligenceProvider::sessionName(std::string firstMessage, std::optional<AFMSessionRef>) const {
    // The message is copied into the job, not moved, because the fallback below still needs it.
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::sessionName(), jobInputs(firstMessage), std::nullopt,
                          IntelligencePriority::interactive());
    if (reply) {
        // A reply must survive both the clean-up and the title test; if either fails, the name is
        // derived from the message itself.
        std::optional<std::string> title = HeuristicTitle::sanitizeModelTitle(*reply);
        if (title && HeuristicTitle::looksLikeTitle(*title)) co_return title;
    }
    co_return HeuristicTitle::fromMessage(firstMessage);
}

// Unlike the overload without context, this one has no heuristic fallback: nullopt means the model
// offered no acceptable title, and the caller decides what to do then. That is also why the
// message can be moved into the job.
asio::awaitable<std::optional<std::string>>
DelegatedIntelligenceProvider::sessionName(std::string firstMessage, std::string context,
                                           std::optional<AFMSessionRef>) const {
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::sessionName(), jobInputs(std::move(firstMessage)),
                          std::move(context), IntelligencePriority::background());
    if (reply) {
        std::optional<std::string> title = HeuristicTitle::sanitizeModelTitle(*reply);
        if (title && HeuristicTitle::looksLikeTitle(*title)) co_return title;
    }
    co_return std::nullopt;
}

asio::awaitable<std::string>
DelegatedIntelligenceProvider::summarizeTodos(std::vector<std::string> todos, std::string,
                                              std::optional<AFMSessionRef>) const {
    // Blank entries are removed first, so the counts below concern real to-dos: none gives an
    // empty string, and one is handled locally without a model job.
    std::vector<std::string> items;
    for (const std::string& todo : todos) {
        std::string item = text::trimmed(todo);
        if (!item.empty()) items.push_back(std::move(item));
    }
    if (items.empty()) co_return std::string();
    if (items.size() == 1) co_return HeuristicSummary::todoGist(items);
    const std::optional<std::string> reply = co_await generate(
        IntelligenceRequestKind::summarizeTodos(), items, std::nullopt, IntelligencePriority::background());
    // A model that declines still answers, and its apology would become the group's heading.
    if (reply && !HeuristicTitle::isRefusal(*reply))
        if (const std::optional<std::string> line = firstLine(reply)) co_return *line;
    co_return HeuristicSummary::todoGist(items);
}

asio::awaitable<std::string>
DelegatedIntelligenceProvider::summarizeTodo(std::string todo, std::optional<AFMSessionRef>) const {
    const std::string trimmed = text::trimmed(todo);
    if (trimmed.empty()) co_return std::string();
    // Up to 8 words the text goes straight to the local shortening; a model job starts at 9.
    if (wordCount(trimmed) <= 8) co_return HeuristicSummary::todoLine(trimmed);
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::summarizeTodo(), jobInputs(trimmed), std::nullopt,
                          IntelligencePriority::background());
    // A model that declines still answers, and its apology would become the to-do's title.
    if (reply && !HeuristicTitle::isRefusal(*reply))
        if (const std::optional<std::string> line = firstLine(reply)) co_return *line;
    co_return HeuristicSummary::todoLine(trimmed);
}

asio::awaitable<std::vector<TriageItem>>
DelegatedIntelligenceProvider::triageTodos(std::vector<TriageInput> todos, std::string,
                                           std::optional<AFMSessionRef>) const {
    if (todos.empty()) co_return std::vector<TriageItem>();
    if (todos.size() == 1) co_return HeuristicTriage::triage(todos);
    // The texts keep the order and number of the to-dos, blanks included, unlike summarizeTodos.
    // Dropping one would shift the positions of those after it, while fromModelRanking receives
    // the full list.
    std::vector<std::string> texts;
    texts.reserve(todos.size());
    for (const TriageInput& todo : todos)
        texts.push_back(todo.text);
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::triageTodos(), std::move(texts), std::nullopt,
                          IntelligencePriority::background());
    if (reply) {
        const std::vector<HeuristicTriage::ModelVerdict> verdicts = DelegatedReplies::triageVerdicts(*reply);
        // One readable verdict is enough to use the model's ranking; only a reply with none falls
        // through to the local triage.
        if (!verdicts.empty()) co_return HeuristicTriage::fromModelRanking(verdicts, todos);
    }
    co_return HeuristicTriage::triage(todos);
}

asio::awaitable<TurnDisposition>
DelegatedIntelligenceProvider::classifyTurn(std::string lastReply, std::optional<AFMSessionRef>) const {
    const std::string trimmed = text::trimmed(lastReply);
    if (trimmed.empty()) co_return TurnDisposition::completed;
    // Only the last 600 characters are sent, so the model sees how the reply ended and the job
    // stays bounded for long replies.
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::classifyTurn(), jobInputs(lastCharacters(trimmed, 600)),
                          std::nullopt, IntelligencePriority::completion());
    if (reply) {
        const std::string upper = text::uppercased(*reply);
        // Searches for a word inside the uppercased reply, so case and surrounding text do not
        // matter: "Awaiting input." matches AWAIT. This test comes first, so a reply with both
        // words counts as awaiting input. With neither word, the local classifier decides from the
        // full, untrimmed reply.
        if (upper.find("AWAIT") != std::string::npos) co_return TurnDisposition::awaitingInput;
        if (upper.find("DONE") != std::string::npos) co_return TurnDisposition::completed;
    }
    co_return HeuristicTurnClassifier::classify(lastReply);
}

asio::awaitable<std::string>
DelegatedIntelligenceProvider::summarizeBashCommand(std::string command,
                                                    std::optional<AFMSessionRef> session) const {
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::summarizeBashCommand(), jobInputs(command), std::nullopt,
                          IntelligencePriority::bashSummary());
    // An apology in place of the summary would stand as the command's line.
    const std::optional<std::string> line =
        reply && !HeuristicTitle::isRefusal(*reply) ? firstLine(reply) : std::nullopt;
    // A line that merely echoes the command is refused as a summary. The fallback names the base
    // class explicitly, which bypasses virtual dispatch; an unqualified call would re-enter this
    // override and ask the model again without end.
    if (line && !HeuristicSummary::echoesCommands(*line, jobInputs(command))) co_return *line;
    // The command itself, shown as the interface's default shows it.
    co_return co_await IntelligenceProviding::summarizeBashCommand(std::move(command), std::move(session));
}

asio::awaitable<std::string>
DelegatedIntelligenceProvider::mergeBashSummaries(std::vector<std::string> summaries,
                                                  std::optional<AFMSessionRef>) const {
    if (summaries.empty()) co_return HeuristicSummary::joinBashSummaries(summaries);
    // A single summary needs no merging, so only its first line is taken and no job is sent.
    if (summaries.size() == 1) co_return HeuristicTitle::firstModelLine(summaries.front());
    const std::optional<std::string> line =
        firstLine(co_await generate(IntelligenceRequestKind::mergeBashSummaries(), summaries, std::nullopt,
                                    IntelligencePriority::bashSummary()));
    // The merged line is checked against the summaries it came from, which is why they are copied
    // into the job. If the check fails, the summaries are joined locally.
    if (line && HeuristicSummary::isGrounded(*line, summaries)) co_return *line;
    co_return HeuristicSummary::joinBashSummaries(summaries);
}

asio::awaitable<std::vector<std::string>>
DelegatedIntelligenceProvider::summarizeToolFamily(std::vector<ToolCall> calls,
                                                   std::optional<std::string> worktreeRoot,
                                                   std::optional<AFMSessionRef>) const {
    // The heuristic lines, one per family, are built before the model is asked, since they serve
    // each exit where the model is skipped or gives no usable lines.
    const HeuristicSummary::ToolFamilies families = HeuristicSummary::families(calls);
    std::vector<std::string> heuristicLines;
    heuristicLines.reserve(families.size());
    for (const HeuristicSummary::ToolFamily& family : families)
        heuristicLines.push_back(HeuristicSummary::line(family, worktreeRoot));

    std::vector<std::string> descriptions;
    for (const ToolCall& call : calls)
        if (std::optional<std::string> description = HeuristicSummary::actionDescription(call))
            descriptions.push_back(std::move(*description));
    // Calls without a description are left out of the job; if none has one, there is nothing to
    // send.
    if (descriptions.empty()) co_return heuristicLines;

    // std::all_of is true for an empty list, but no calls means no descriptions, so that case has
    // already returned.
    const bool allSearches =
        std::all_of(calls.begin(), calls.end(), [](const ToolCall& c) { return c.name == "Grep"; });
    // The verb travels as the job's context: the search verb if each call is a Grep, otherwise the
    // first family's verb, or an empty string when there are no families. A mixed set is therefore
    // described by its first family alone.
    std::string verb = allSearches        ? std::string(IntelligenceDelegate::searchFamilyVerb)
                       : families.empty() ? std::string()
                                          : std::string(families.front().verb);
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::summarizeToolFamily(), std::move(descriptions),
                          std::move(verb), IntelligencePriority::background());
    if (reply && !HeuristicTitle::isRefusal(*reply)) {
        // The model's lines replace the heuristic ones as a whole, and their number need not match
        // the number of families.
        std::vector<std::string> lines = DelegatedReplies::toolFamilyLines(*reply);
        if (!lines.empty()) co_return lines;
    }
    co_return heuristicLines;
}

asio::awaitable<std::string>
DelegatedIntelligenceProvider::updateTrunkSummary(std::string previous, std::string digest,
                                                  std::optional<AFMSessionRef>) const {
    const std::string trimmedPrevious = text::trimmed(previous);
    const std::string trimmedDigest = text::trimmed(digest);
    // An empty digest means nothing new happened, so the previous summary is kept, trimmed,
    // without a job. An empty previous summary still goes out as the first input, which keeps the
    // digest in second place.
    if (trimmedDigest.empty()) co_return trimmedPrevious;
    const std::optional<std::string> reply = co_await generate(
        IntelligenceRequestKind::updateTrunkSummary(), jobInputs(trimmedPrevious, trimmedDigest),
        std::nullopt, IntelligencePriority::background());
    if (reply && !HeuristicTitle::isRefusal(*reply))
        if (const std::optional<std::string> line = firstLine(reply)) co_return *line;
    co_return HeuristicSummary::foldTrunkSummary(previous, digest);
}

asio::awaitable<HostExecReasonAudit>
DelegatedIntelligenceProvider::auditHostExecReason(std::string command, std::string reason,
                                                   std::optional<AFMSessionRef>) const {
    std::string trimmedCommand = text::trimmed(command);
    std::string trimmedReason = text::trimmed(reason);
    // The audit needs both a command and a reason; notChecked says that no judgement was made,
    // which differs from a judgement of low trust.
    if (trimmedCommand.empty() || trimmedReason.empty()) co_return HostExecReasonAudit::notChecked();
    // Length is measured in user-perceived characters after trimming: a command of exactly 2000 is
    // sent, one of 2001 is not.
    if (text::graphemeCount(trimmedCommand) > auditedCommandCharacters)
        co_return HostExecReasonAudit::notChecked();
    const std::optional<std::string> reply =
        co_await generate(IntelligenceRequestKind::auditHostExecReason(),
                          jobInputs(std::move(trimmedCommand), std::move(trimmedReason)), std::nullopt,
                          IntelligencePriority::interactive());
    // An empty first line is ruled out here because the parser would read it as a trust token.
    // Without a usable reply there is no local guess, and the result stays notChecked.
    if (reply && !HeuristicTitle::firstModelLine(*reply).empty()) co_return DelegatedReplies::audit(*reply);
    co_return HostExecReasonAudit::notChecked();
}

} // namespace morvane
