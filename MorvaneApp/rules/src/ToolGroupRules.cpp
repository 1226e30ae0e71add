/*
 * Builds the head and lines of a block of consecutive tool calls. displayLines splits the calls
 * into families and gives each either a heuristic line or a model-written one, with a pending line
 * while the latter is not available. head combines those lines with the agent's purpose, the lock
 * state and the running flag. Separately, lineIcon and styledLine take a finished line of text and
 * work out its icon and styled runs from the wording alone, so a change in how lines are phrased
 * affects them as well.
 */
#include "MorvaneAppRules/ToolGroupRules.h"

#include <memory>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ToolGroup {

namespace {

// Copies the calls in entry order; each entry's call must be set, since it is dereferenced
// directly.
std::vector<ToolCall> callsOf(std::span<const TranscriptToolEntry> entries) {
    std::vector<ToolCall> calls;
    calls.reserve(entries.size());
    for (const TranscriptToolEntry& entry : entries)
        calls.push_back(*entry.call);
    return calls;
}

// The signature function takes shared pointers while a family holds raw ones, so each call is
// copied into a temporary that lasts just for this computation.
std::int64_t familySignature(const HeuristicSummary::ToolFamily& family) {
    std::vector<std::shared_ptr<const ToolCall>> shared;
    shared.reserve(family.calls.size());
    for (const ToolCall* call : family.calls)
        shared.push_back(std::make_shared<const ToolCall>(*call));
    return TranscriptProjection::toolGroupSignature(shared);
}

bool endsInStop(std::string_view text) {
    return text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with("\u2026");
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where a " +N more" tail starts, or npos.
std::size_t moreTailStart(std::string_view body) {
    constexpr std::string_view more = " more";
    if (!body.ends_with(more)) return std::string_view::npos;
    // For "a.h, b.h +12 more" the digits end at 12 and start at 10, '+' is at 9 and the space at
    // 8, so 8 is returned.
    std::size_t digitsEnd = body.size() - more.size();
    std::size_t digitsStart = digitsEnd;
    while (digitsStart > 0 && isASCIIDigit(body[digitsStart - 1]))
        --digitsStart;
    // Rejects a tail without digits and makes sure two characters precede them for the checks
    // below: "+3 more" has digitsStart 1 and is no tail.
    if (digitsStart == digitsEnd || digitsStart < 2) return std::string_view::npos;
    if (body[digitsStart - 1] != '+' || body[digitsStart - 2] != ' ') return std::string_view::npos;
    return digitsStart - 2;
}

// Hands each part to appendPart and puts the separator between parts as a plain run, so no
// character of the text is lost. Text without the separator is one part, and empty text is one
// empty part.
void appendSplit(std::vector<StyledRun>& runs, std::string_view text, std::string_view separator,
                 const auto& appendPart) {
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        appendPart(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return;
        runs.push_back({std::string(separator), StyledRun::Style::plain});
        start = at + separator.size();
    }
}

} // namespace

Settings Settings::read(const SettingsStore& store) {
    Settings settings;
    // Unset switches count as on, and an unset scope as bashOnly.
    settings.summarizeToolCalls = store.boolValue(summarizeToolCallsKey).value_or(true);
    settings.showLockEvents = store.boolValue(showLockEventsKey).value_or(true);
    settings.toolSummaryScopeRaw = store.stringValue(toolSummaryScopeKey).value_or("bashOnly");
    return settings;
}

std::optional<std::string> StoreModelLines::bashBlockLine(const std::string& toolCallID) const {
    return openChat_.bashBlockLine(toolCallID);
}

std::optional<std::vector<std::string>> StoreModelLines::toolFamilyLines(std::int64_t signature) const {
    return openChat_.toolFamilyLines(signature);
}

std::vector<Line> displayLines(std::span<const TranscriptToolEntry> entries, const Context& context) {
    const std::vector<ToolCall> calls = callsOf(entries);
    std::vector<Line> lines;
    // With summaries off, or inside a subagent, every line is heuristic and none is pending.
    if (!context.settings.summarizeToolCalls || context.inSubagent) {
        for (std::string& line : HeuristicSummary::toolGroupLines(calls, context.root))
            lines.push_back(Line::ready(std::move(line)));
        return lines;
    }
    // Any stored value other than "all" means bashOnly, including one that is not recognised.
    const ToolSummaryScope scope =
        context.settings.toolSummaryScopeRaw == "all" ? ToolSummaryScope::all : ToolSummaryScope::bashOnly;
    for (const HeuristicSummary::ToolFamily& family : HeuristicSummary::families(calls)) {
        if (!family.aiEligible(scope)) {
            lines.push_back(Line::ready(HeuristicSummary::line(family, context.root)));
        } else if (family.isBash()) {
            std::optional<std::string> line;
            if (context.modelLines && !family.calls.empty())
                line = context.modelLines->bashBlockLine(family.calls.front()->toolCallID);
            lines.push_back(line ? Line::ready(std::move(*line)) : Line::pending(std::string(family.verb)));
        } else {
            std::optional<std::vector<std::string>> familyLines;
            if (context.modelLines)
                familyLines = context.modelLines->toolFamilyLines(familySignature(family));
            // One family can give several lines. An empty list counts as not ready, so the family
            // still shows up as pending instead of vanishing from the block.
            if (familyLines && !familyLines->empty()) {
                for (std::string& line : *familyLines)
                    lines.push_back(Line::ready(std::move(line)));
            } else {
                lines.push_back(Line::pending(std::string(family.verb)));
            }
        }
    }
    return lines;
}

// Only the first entry decides: the block has a purpose when it opens with a Task or Agent call
// whose description is a string that is not blank.
std::optional<std::string> agentPurpose(std::span<const TranscriptToolEntry> entries) {
    if (entries.empty()) return std::nullopt;
    const ToolCall& first = *entries.front().call;
    if (first.name != "Task" && first.name != "Agent") return std::nullopt;
    const JSONValue* description = first.input["description"];
    if (!description || !description->stringValue()) return std::nullopt;
    std::string purpose = text::trimmed(*description->stringValue());
    if (purpose.empty()) return std::nullopt;
    return purpose;
}

std::vector<Line> bodyLines(std::vector<Line> lines, bool hasPurpose) {
    if (!hasPurpose) return lines;
    // With a purpose shown, a ready line that is just the subagent verb adds nothing and is
    // removed. Pending lines stay even if their text is the same.
    std::erase_if(lines, [](const Line& line) {
        return !line.isPending() && line.text == HeuristicSummary::subagentVerb;
    });
    return lines;
}

// Walks from the newest call to the oldest and takes the last lock event of each. A released lock
// does not end the search: if an older call holds acquired and the newest released, the result is
// acquired. The result is therefore never released.
std::optional<NoteLock::State> blockLockState(std::span<const TranscriptToolEntry> entries,
                                              const LockLines* lockLines, bool showLockEvents) {
    if (!showLockEvents || !lockLines) return std::nullopt;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        auto found = lockLines->find(entry->call->toolCallID);
        if (found == lockLines->end() || found->second.empty()) continue;
        const NoteLock::State state = found->second.back().state;
        if (state != NoteLock::State::released) return state;
    }
    return std::nullopt;
}

// An empty optional equals neither state, so no lock and a released one both give no symbol.
std::optional<std::string_view> lockSymbol(std::optional<NoteLock::State> state) {
    if (state == NoteLock::State::waiting) return "hourglass";
    if (state == NoteLock::State::acquired) return "lock.fill";
    return std::nullopt;
}

std::string_view lineIcon(std::string_view text) {
    // Must come before the word test: "Read, edited a.h" gets the pencil, while "Read a.h" goes on
    // and gets the document icon. This prefix is case-sensitive; the words below are compared in
    // lower case.
    if (text.starts_with("Read, ")) return "pencil";
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return "square.stack.3d.up";
    std::size_t end = text.find(' ', start);
    const std::string word =
        text::lowercased(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (word == "read") return "doc.text";
    if (word == "edited" || word == "wrote" || word == "created") return "pencil";
    if (word == "ran") return "terminal";
    if (word == "searched" || word == "listed" || word == "grepped" || word == "found")
        return "magnifyingglass";
    if (word == "fetched") return "globe";
    return "square.stack.3d.up";
}

// Splits on "; " first, then on ", ", then on the first " from " in each item. "a, b from c; d +2
// more" gives a, b, c and d as path runs, with ", ", " from ", "; " and " +2 more" as plain runs
// between and after them.
std::vector<StyledRun> styledPathBody(std::string_view body) {
    std::vector<StyledRun> runs;
    std::string_view head = body;
    std::string_view tail;
    // The tail is cut off before splitting; otherwise it would be styled as part of the last path.
    if (std::size_t at = moreTailStart(body); at != std::string_view::npos) {
        head = body.substr(0, at);
        tail = body.substr(at);
    }
    auto appendItem = [&runs](std::string_view item) {
        constexpr std::string_view from = " from ";
        if (std::size_t at = item.find(from); at != std::string_view::npos) {
            runs.push_back({std::string(item.substr(0, at)), StyledRun::Style::path});
            runs.push_back({std::string(from), StyledRun::Style::plain});
            runs.push_back({std::string(item.substr(at + from.size())), StyledRun::Style::path});
        } else {
            runs.push_back({std::string(item), StyledRun::Style::path});
        }
    };
    appendSplit(runs, head, "; ",
                [&](std::string_view group) { appendSplit(runs, group, ", ", appendItem); });
    if (!tail.empty()) runs.push_back({std::string(tail), StyledRun::Style::plain});
    return runs;
}

StyledLine styledLine(std::string_view line) {
    StyledLine styled;
    // Lines that are not a verb with file paths are left to Markdown as a whole; only the others
    // are built from runs.
    std::optional<std::pair<std::string, std::string>> file = HeuristicSummary::filePathBody(line);
    if (!file) {
        styled.markdown = true;
        styled.markdownText = HeuristicSummary::terminated(line);
        return styled;
    }
    styled.runs.push_back({file->first + " ", StyledRun::Style::plain});
    for (StyledRun& run : styledPathBody(file->second))
        styled.runs.push_back(std::move(run));
    // The stop is judged on the unsplit body, so a body already ending in an ellipsis gets no
    // extra full stop.
    if (!endsInStop(file->second)) styled.runs.push_back({".", StyledRun::Style::plain});
    return styled;
}

Head head(std::span<const TranscriptToolEntry> entries, const Context& context) {
    Head result;
    result.purpose = agentPurpose(entries);
    // The purpose has to be known first, because it decides whether bodyLines drops the subagent
    // line.
    std::vector<Line> body = bodyLines(displayLines(entries, context), result.purpose.has_value());
    // Taken before the cut, so comparing it with the size of displayed tells how many lines are
    // hidden.
    result.bodyLineCount = body.size();
    // The size check is needed because resize would otherwise pad a short list with blank lines.
    if (body.size() > headLineLimit) body.resize(headLineLimit);
    result.displayed = std::move(body);
    result.lock = blockLockState(entries, context.lockLines, context.settings.showLockEvents);
    result.callCount = entries.size();
    // A single unfinished entry is enough to mark the whole block as running; an empty block
    // leaves the flag untouched.
    for (const TranscriptToolEntry& entry : entries)
        if (!entry.finished) result.running = true;
    return result;
}

std::string seeMoreText(std::size_t count) {
    return "See " + std::to_string(count) + " more\u2026";
}

std::string purposeText(std::string_view purpose) {
    return "Agent: " + std::string(purpose);
}

} // namespace morvane::ToolGroup
