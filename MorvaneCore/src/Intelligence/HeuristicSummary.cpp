/*
 * Turns a chat's events into short texts by fixed rules: a recap in Markdown, digests of the
 * session and of its last turn, and the recap with its next step taken out. The recap and the
 * session digest both get their wording of the agent's work from coarsePhrases, once over the
 * whole list and once over the latest run. That run begins at the last user message, and lastTurn
 * starts from the same place, so these texts agree on what is recent. completedRecap works on the
 * finished recap text and relies on its bold headings and line breaks. No state is kept between
 * calls.
 */
#include "MorvaneCore/Intelligence/HeuristicSummary.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "HeuristicCharacters.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

// Null when the input has no such key, so callers test the pointer before reading through it.
const std::string* stringInput(const ToolCall& call, std::string_view key) {
    const JSONValue* v = call.input[key];
    return v ? v->stringValue() : nullptr;
}

// One line of a digest: line feeds become spaces, and at most `max` characters are kept.
std::string digestLine(std::string_view s, std::size_t max) {
    std::string flat(s);
    // The digests are joined with line feeds, so one left inside a request or reply would split
    // its entry in two.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return HeuristicCharacters::prefix(flat, max);
}

// Where the latest run begins: the last user message, or the first event when there is none.
std::size_t latestRunStart(const std::vector<AgentEvent>& events) {
    // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
    // index is not used after it wraps. An empty list skips the loop and gives 0, which is still a
    // valid start for a subspan.
    for (std::size_t i = events.size(); i-- > 0;)
        if (events[i].kind.is<kind::UserText>()) return i;
    return 0;
}

} // namespace

// Gives at most three phrases in a fixed order: edits, exploring, look-ups. The result is empty
// when the events hold none of these, which callers read as a run without notable actions.
std::vector<std::string> coarsePhrases(std::span<const AgentEvent> events) {
    std::set<std::string> files; // byte order, which is code-point order in UTF-8
    std::size_t explorations = 0, lookUps = 0;
    for (const AgentEvent& e : events) {
        if (auto* change = e.kind.payloadIf<kind::FileChange>()) {
            // Files are keyed by their last path component in a set, so an edit seen both as a
            // tool call and as a file change counts once.
            files.emplace(text::lastPathComponent(change->path));
        } else if (auto* call = e.kind.payloadIf<kind::ToolCallCompleted>()) {
            const std::string& name = call->name;
            if (name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
                const std::string* path = stringInput(*call, "file_path");
                // The second key is tried only when the first gives no string; a call with neither
                // adds no file.
                if (!path) path = stringInput(*call, "notebook_path");
                if (path) files.emplace(text::lastPathComponent(*path));
            } else if (name == "Read" || name == "Grep" || name == "Glob") {
                ++explorations;
            } else if (name == "WebFetch" || name == "WebSearch") {
                ++lookUps;
            }
        }
    }

    std::vector<std::string> phrases;
    if (!files.empty()) {
        const std::size_t n = files.size();
        std::vector<std::string> shown;
        for (const std::string& f : files) {
            if (shown.size() == 3) break;
            shown.push_back(f);
        }
        std::string phrase =
            "edited " + std::to_string(n) + (n == 1 ? " file" : " files") + " (" + text::joined(shown, ", ");
        // The names shown stop at three while the count covers the whole set: five files give
        // "edited 5 files (a, b, c +2 more)".
        if (n >= 4) phrase += " +" + std::to_string(n - 3) + " more";
        phrases.push_back(phrase + ")");
    }
    if (explorations > 0) phrases.emplace_back("explored the codebase");
    if (lookUps > 0) phrases.emplace_back("looked things up online");
    return phrases;
}

namespace {

std::string capitalised(std::string_view phrase) {
    const std::string first = HeuristicCharacters::prefix(phrase, 1);
    // The root locale keeps the result the same whatever the system's language is; under Turkish
    // rules "i" would become a dotted capital.
    const icu::UnicodeString upper = text::unicodeFromUTF8(first).toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    // The rest is cut by the size of the original first character, since its upper-case form can
    // have another length: "ß" becomes "SS".
    return out + std::string(phrase.substr(first.size()));
}

// An idle session has no step, and the recap then leaves out its "Next" section.
std::optional<std::string_view> nextStep(SessionStatus status) {
    switch (status) {
    case SessionStatus::provisioning:
    case SessionStatus::running:
        return "Wait for the current run to finish";
    case SessionStatus::awaitingApproval:
        return "Approve or deny the pending action";
    case SessionStatus::awaitingInput:
    case SessionStatus::finished:
        return "Send your next instruction";
    case SessionStatus::interrupted:
        return "Resume or send a new message";
    case SessionStatus::error:
        return "Review the error and retry";
    case SessionStatus::idle:
        return std::nullopt;
    }
    // Reached only by a value outside the listed statuses.
    return std::nullopt;
}

// Whether the latest run ended interrupted before its agent said a word.
bool interruptedUnanswered(std::span<const AgentEvent> latest) {
    bool interrupted = false;
    for (const AgentEvent& e : latest) {
        // Partial text counts as an answer here, although lastTurn does not take it as the reply.
        if (e.kind.is<kind::AssistantText>()) return false;
        // Each later end of a run overrides the earlier one, so the last in the span decides.
        if (const RunFinished* end = e.kind.payloadIf<kind::RunFinished>())
            interrupted = end->outcome == RunFinished::Outcome::interrupted;
    }
    return interrupted;
}

} // namespace

// Builds up to three sections, "Done", "Just now" and "Next". Their headings begin with two
// asterisks and their entries with "- ", which completedRecap uses to tell them apart.
std::string text(const Session& session, const std::vector<AgentEvent>& events) {
    const auto userMessages = std::count_if(events.begin(), events.end(),
                                            [](const AgentEvent& e) { return e.kind.is<kind::UserText>(); });
    if (userMessages == 0) return "**New chat** \u2014 send a message to get started.";

    std::vector<std::string> lines;
    // With a single request, "Done" would mostly repeat what "Just now" says about the same run.
    if (userMessages > 1) {
        if (const auto overall = coarsePhrases(events); !overall.empty()) {
            lines.emplace_back("**Done:**");
            for (std::size_t i = 0; i < overall.size() && i < 4; ++i)
                lines.push_back("- " + capitalised(overall[i]));
        }
    }
    lines.emplace_back("**Just now:**");
    const std::span<const AgentEvent> latestRun = std::span(events).subspan(latestRunStart(events));
    const auto latest = coarsePhrases(latestRun);
    for (std::size_t i = 0; i < latest.size() && i < 3; ++i)
        lines.push_back("- " + capitalised(latest[i]));
    // A run that ended in an error did not reply, whatever it got to before; nor did one
    // interrupted before its agent answered, whatever the chat's status says since.
    const bool unanswered = interruptedUnanswered(latestRun);
    // A run without phrases still needs one line under its heading. An error status is tested
    // first, so it wins over an interruption.
    if (latest.empty()) {
        if (session.status == SessionStatus::error)
            lines.emplace_back("- The run ended with an error");
        else if (unanswered)
            lines.emplace_back("- The run was interrupted before the agent answered");
        else
            lines.emplace_back("- Replied to your message");
    }
    // A diff that touches no files adds no line. Two files with 10 lines added and 3 removed read
    // "2 files changed (+10 −3)".
    if (session.diffStat && session.diffStat->filesChanged > 0) {
        const DiffStat& d = *session.diffStat;
        lines.push_back("- " + std::to_string(d.filesChanged) + (d.filesChanged == 1 ? " file" : " files") +
                        " changed (+" + std::to_string(d.added) + " \u2212" + std::to_string(d.removed) +
                        ")");
    }
    // An unanswered interruption replaces the stored status, so a chat that is idle by now still
    // advises to resume; an error keeps its own advice.
    const bool cutShort = unanswered && session.status != SessionStatus::error;
    if (const auto step = nextStep(cutShort ? SessionStatus::interrupted : session.status)) {
        lines.emplace_back("**Next:**");
        lines.push_back("- " + std::string(*step));
    }
    return text::joined(lines, "\n");
}

std::string sessionDigest(const std::vector<AgentEvent>& events) {
    std::vector<std::string> lines;
    // These are views of the texts inside `events`, used only while this call runs.
    std::vector<std::string_view> requests;
    for (const AgentEvent& e : events)
        if (auto* user = e.kind.payloadIf<kind::UserText>()) requests.push_back(user->text);
    if (!requests.empty()) {
        lines.emplace_back("The user's requests so far (each is a task to account for):");
        // The first twelve requests are listed. With fifteen, the last is still named below as the
        // most recent request.
        for (std::size_t i = 0; i < requests.size() && i < 12; ++i)
            lines.push_back("- " + digestLine(requests[i], 160));
    }
    if (const auto overall = coarsePhrases(events); !overall.empty())
        lines.push_back("Across the whole session the agent has: " + text::joined(overall, "; ") + ".");
    // An empty entry becomes a blank line between the session part and the part on the latest run.
    lines.emplace_back();

    const Turn turn = lastTurn(events);
    if (turn.request) lines.push_back("Most recent request: " + digestLine(*turn.request, 200));
    const auto latest = coarsePhrases(std::span(events).subspan(latestRunStart(events)));
    if (!latest.empty())
        lines.push_back("In the most recent run the agent: " + text::joined(latest, "; ") + ".");
    else
        lines.emplace_back("In the most recent run the agent only replied (no tool actions).");
    if (turn.reply)
        lines.push_back(
            "Agent's latest reply (context only \u2014 describe what it DID, not the topic it discussed): " +
            digestLine(*turn.reply, 400));
    return text::joined(lines, "\n");
}

// Walks forward from the last user message. Later replies overwrite earlier ones, so the last
// complete reply remains, while actions gather in order of first appearance. Without a user
// message the walk covers the whole list and the request stays unset.
Turn lastTurn(const std::vector<AgentEvent>& events) {
    const std::size_t start = latestRunStart(events);
    Turn turn;
    std::set<std::string> seen;
    auto addAction = [&](std::string action) {
        // The insert copies the text into the set, so it can still be moved into the list
        // afterwards; a repeated action fails the insert and is dropped.
        if (seen.insert(action).second) turn.actions.push_back(std::move(action));
    };
    for (std::size_t i = start; i < events.size(); ++i) {
        const AgentEvent::Kind& k = events[i].kind;
        if (auto* user = k.payloadIf<kind::UserText>()) {
            turn.request = user->text;
        } else if (auto* reply = k.payloadIf<kind::AssistantText>()) {
            // A partial reply is skipped, so unfinished text does not replace a complete one.
            if (!reply->isPartial) turn.reply = reply->text;
        } else if (auto* call = k.payloadIf<kind::ToolCallCompleted>()) {
            if (auto action = actionDescription(*call)) addAction(std::move(*action));
        } else if (auto* change = k.payloadIf<kind::FileChange>()) {
            // The full path is kept here, so files of the same name in different folders remain
            // separate actions.
            addAction(std::string(rawValue(change->kind)) + " " + change->path);
        }
    }
    return turn;
}

std::string lastTurnDigest(const std::vector<AgentEvent>& events) {
    const Turn turn = lastTurn(events);
    std::vector<std::string> lines;
    if (turn.request) lines.push_back("The user asked: " + digestLine(*turn.request, 300));
    if (!turn.actions.empty()) {
        lines.emplace_back("The agent's actions this turn (tools it ran / files it changed):");
        // Only the first twenty actions are listed, with no note of how many follow.
        for (std::size_t i = 0; i < turn.actions.size() && i < 20; ++i)
            lines.push_back("- " + turn.actions[i]);
    } else {
        lines.emplace_back("The agent took no tool actions this turn (text-only reply).");
    }
    if (turn.reply)
        lines.push_back("The agent's reply (for context only, do not summarize its contents as work done): " +
                        digestLine(*turn.reply, 400));
    return text::joined(lines, "\n");
}

// Drops the headings and whatever stands under "Next". A recap with "- Edited 1 file (a.cpp)"
// under "Just now" and an instruction under "Next" gives just the first of these lines.
std::string completedRecap(std::string_view summary) {
    std::vector<std::string> kept;
    bool inNext = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= summary.size(); ++i) {
        if (i < summary.size() && summary[i] != '\n') continue;
        const std::string line = text::trimmed(summary.substr(start, i - start));
        start = i + 1;
        if (line.empty()) continue;
        if (line.starts_with("**") && !line.starts_with("- ")) {
            // Each heading sets the flag anew, so a section after "Next" would be kept again.
            inNext = text::lowercased(line).find("next") != std::string::npos;
            continue;
        }
        if (inNext) continue;
        // The same entry can stand under both "Done" and "Just now"; it is kept once, at its first
        // place.
        if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(line);
    }
    // The text for a new chat is one line that begins in bold, so it is taken for a heading and
    // nothing is kept; the summary is then returned as it came.
    if (kept.empty()) return std::string(summary);
    return text::joined(kept, "\n");
}

} // namespace morvane::HeuristicSummary
