#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {
struct Session;
}

// Text about a chat's events, made without a model. Pure functions over values, callable from
// any thread.
namespace morvane::HeuristicSummary {

// What the latest turn consisted of.
struct Turn {
    std::optional<std::string> request; // the text of the last user message
    std::vector<std::string> actions;   // distinct actions since then, in order of first occurrence
    std::optional<std::string> reply;   // the agent's last complete reply
};
BOOST_DESCRIBE_STRUCT(Turn, (), (request, actions, reply))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const Turn& a, const Turn& b) {
    return valueEquals(a, b);
}

// The turn that starts at the last user message (or at the first event when there is none)
// and runs to the end of the list. A streamed, partial assistant text never becomes the
// reply; an empty list gives an empty turn.
Turn lastTurn(const std::vector<AgentEvent>& events);

// Short lower-case phrases for a stretch of events, in this order: the files edited (counted
// once by their last path component, whether written by a tool or reported as a change; the
// first three names in ascending byte order and a count of the rest), "explored the codebase"
// after reads or searches, "looked things up online" after web look-ups. Empty when the stretch
// did none of these.
std::vector<std::string> coarsePhrases(std::span<const AgentEvent> events);

// The status summary shown on a chat when no model writes it, in markdown: what was done over
// the whole chat (only once the user has sent more than one message), what the latest run did,
// the size of the chat's change set and the next step its status calls for.
std::string text(const Session& session, const std::vector<AgentEvent>& events);

// A plain-text account of the whole chat, the material a model is given for a status summary,
// for keywords and for renaming the chat: the user's requests (the first 12, each cut to 160
// characters), what the agent did overall, then the latest request, run and reply. Its size is
// bounded however long the chat.
std::string sessionDigest(const std::vector<AgentEvent>& events);

// A plain-text account of the latest turn alone: the request (cut to 300 characters), up to 20
// of its actions (or that it took none) and the reply (cut to 400 characters).
std::string lastTurnDigest(const std::vector<AgentEvent>& events);

// The lines of a status summary without its headings and without its next-step section, each
// once, for the card of a finished conversation; the summary itself when nothing is left.
std::string completedRecap(std::string_view summary);

// Search keywords of a chat: the lower-cased words of the title and then of the digest, in order
// of first occurrence, without stop words, repeats and words of fewer than three characters, at
// most `limit` of them.
std::vector<std::string> keywords(std::string_view title, std::string_view digest, std::size_t limit);

// --- Short texts ---

// A title for one to-do: the first twelve words of its first non-empty line, trimmed of blanks
// and punctuation at both ends.
std::string todoLine(std::string_view todo);

// One line for a group of to-dos: the one to-do's eight-word clause, or "<n> ideas: " with the
// clauses of the first three and a count of the rest. Blank texts count for nothing.
std::string todoGist(const std::vector<std::string>& todos);

// The running summary of a trunk with one more clause from a landed chat's digest (its "goal:"
// line, else its "chat:" line, else its first line, cut to ten words): at most six clauses and
// a count of those that no longer fit. A clause already there (ignoring case) changes nothing.
std::string foldTrunkSummary(std::string_view previous, std::string_view digest);

// One line for a run of shell commands from their accounts: "Ran " and the distinct non-blank
// accounts, clipped; "Ran" when there are none.
std::string joinBashSummaries(const std::vector<std::string>& summaries);

// --- Checks of a model's answer ---

// Whether a command summary only repeats its commands: the summary, or the summary after its
// first word ("Ran git status"), has the same letters and digits, lower-cased, as the commands
// joined. Never for commands without a letter or digit.
bool echoesCommands(std::string_view summary, const std::vector<std::string>& commands);

// Whether a summary shares a content word with its sources (words of three characters or more,
// stop words aside, one of the endings "ing", "ed", "es" or "s" taken off, so that "testing"
// meets "tested"). A summary without content words never is; sources without any accept every
// summary that has some.
bool isGrounded(std::string_view summary, const std::vector<std::string>& sources);

// --- Paths and patterns, as tool-call lines show them ---
// Symbolic links of a root are resolved on the file system; a path that does not exist is shown
// all the same.

// A path relative to the worktree root when it lies inside it (the root as given or with its
// links resolved; the root itself shows as its last component), else its last component.
std::string displayPath(std::string_view path, const std::optional<std::string>& root);

// The text with every mention of the root, and of the root with its links resolved, followed by
// "/" removed; unchanged without a root.
std::string relativizePaths(std::string_view text, const std::optional<std::string>& root);

// An absolute path from the worktree's or the project's own folder name on when it lies beside
// or under it, else "~/" and the rest when it lies in the user's home ("/Users/<name>" or
// "/home/<name>" of the worktree, or of the project without one), else as given. A relative path
// is returned as given.
std::string abbreviatePath(std::string_view path, const std::optional<std::string>& worktree,
                           const std::optional<std::string>& project);

// A regular expression split at its "|" characters that lie outside brackets, parentheses and
// escapes; always at least one piece, possibly empty.
std::vector<std::string> topLevelAlternatives(std::string_view pattern);

// "a", "a or b", "a, b, or c".
std::string orList(const std::vector<std::string>& items);

// A search pattern read as its alternatives ("foo, bar, or baz"), as many as fit in `limit`
// characters followed by ", …" when not all do; a pattern without alternatives is cut to `limit`.
std::string naturalizeSearchPattern(std::string_view pattern, std::size_t limit);

// A glob read as a phrase ("all Swift files in Sources"), cut to `limit` characters; a glob the
// phrasing does not cover is its first `limit` characters.
std::string naturalizeGlobPattern(std::string_view pattern, std::size_t limit);

// --- Tool families and tool-call lines ---

// The tool calls of one kind within a run, headed by a past-tense verb.
//
// A family is a view: its calls are the caller's, not copies, and its key and verb are the
// heuristics' own texts or, for a tool of no known family, the name of its first call. The calls
// must outlive the family. A run's families are grouped afresh for every line a transcript
// shows: nothing in them is copied but the list of their calls.
struct ToolFamily {
    std::string_view key;
    std::string_view verb;
    // In the order they were made. Most families hold a call or two, kept inside the family
    // rather than in a list of their own.
    boost::container::small_vector<const ToolCall*, 4> calls;

    bool isBash() const { return key == "bash"; }
    bool isRead() const { return key == "read"; }
    bool isFileFamily() const { return key == "read" || key == "write" || key == "edit"; }

    // Whether the family gets a model summary: never a read family, always a bash family, any
    // other family of more than one call when every family is in scope. The scope is the store's
    // `ToolSummaryScope`, whose area builds on this one, hence the template.
    template <class Scope> bool aiEligible(Scope scope) const { return eligible(scope == Scope::all); }

private:
    bool eligible(bool allFamilies) const;
};

inline constexpr std::string_view subagentVerb = "Ran a subagent";

// The key of the family a tool's calls belong to ("bash" for shell commands, "read" for file
// reads; a tool of no known family is its own key).
std::string_view familyKey(std::string_view tool);

// A run's families. A run holds a few families however long it is, and every row of a transcript
// groups its own call afresh: they are kept inside the list rather than in memory of their own.
using ToolFamilies = boost::container::small_vector<ToolFamily, 8>;

// The calls grouped by family, in order of each family's first call; a family gathers all its
// calls wherever they lie. The families point at the calls given, and must not outlive them.
ToolFamilies families(std::span<const ToolCall* const> calls);
ToolFamilies families(const std::vector<ToolCall>& calls);
// The families of a temporary would point at calls already gone.
ToolFamilies families(std::vector<ToolCall>&& calls) = delete;

// The family's verb and its items: file paths merged by folder for file families, a short list
// for others; the verb alone when no call names anything.
std::string line(const ToolFamily& family, const std::optional<std::string>& root);

// The lines of a run of calls of mixed families; a read followed by an edit or write of the same
// file makes one line of its own ("Read, Edited <file>").
std::vector<std::string> toolGroupLines(const std::vector<ToolCall>& calls,
                                        const std::optional<std::string>& root);

// A lower-case account of one call for digests ("read <path>", "ran `<command>`"); nothing when
// the input it needs is missing or not a string.
std::optional<std::string> actionDescription(const ToolCall& call);

// The verb and the path of a file line ("Read, Edited", "Read", "Wrote", "Edited"), so that
// the two can be styled apart; nothing for other lines and for a verb without a path.
std::optional<std::pair<std::string, std::string>> filePathBody(std::string_view line);

// `text` as one inline-markdown code span that shows it exactly: fenced with a run of backticks
// longer than any inside it, and padded with a space where it begins or ends with a backtick.
// Line breaks show as spaces, as in any code span.
std::string codeSpan(std::string_view text);

// `text` with every character inline markdown would read as markup (\ ` * _ [ ] < > ~ &)
// escaped, so that it shows as written.
std::string plainMarkdown(std::string_view text);

// The line trimmed, with a full stop added unless empty or already ending in ".", "!", "?" or
// "…".
std::string terminated(std::string_view line);

// Up to four items without trailing full stops, joined with ", ", and " +N more" for the rest.
std::string clipList(const std::vector<std::string>& items);

// Up to four paths with neighbours in one folder merged ("a.swift, b.swift from Sources/App/"),
// groups joined with "; ", and " +N more" for the rest.
std::string mergeFilePaths(const std::vector<std::string>& paths);

} // namespace morvane::HeuristicSummary
