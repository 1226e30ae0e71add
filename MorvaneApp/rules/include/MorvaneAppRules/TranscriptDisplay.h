#pragma once

// How the transcript turns what an agent reports into what the user reads: how much tool output
// is drawn, how a result's content becomes text, how an abandoned call and a sign-in failure
// are recognised, which sign-in traces are hidden once the user has signed in, and the settings
// that shape the rows. Pure functions; none fails or throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class SettingsStore;

namespace TranscriptDisplay {

// --- Tool output ---

// No text view is given more user-perceived characters of tool output than this.
inline constexpr std::size_t outputCap = 100000;

struct CappedOutput {
    std::string text;
    // UTF-8 bytes left out; 0 when the text came back whole.
    std::int64_t elided = 0;
    friend bool operator==(const CappedOutput&, const CappedOutput&) = default;
};

// A text of at most `outputCap` bytes comes back whole; a longer one keeps its first `outputCap`
// user-perceived characters, so a long text of many-byte characters may also come back whole.
CappedOutput cappedOutput(std::string_view text);

// The byte count as file sizes are written, in decimal units: "Zero bytes", "1 byte",
// "999 bytes", "12 KB", "1.5 MB", "2.25 GB"; never the exact count beside it.
std::string decimalByteCount(std::int64_t bytes);

// The note under shortened output. `groupedCap` is `outputCap` with the reader's digit grouping,
// which only the view's locale knows.
std::string truncatedOutputNoteText(std::string_view groupedCap, std::int64_t elided);

// The text of a tool result's content: the "text" members of an array's objects, one per line;
// a string as it is; anything else as its canonical JSON, the empty string for null.
std::string resultText(const JSONValue& content);

// The note that replaces the result of a call the user stopped while it ran; none for any other
// result. Where it applies, the result is never shown as an error.
inline constexpr std::string_view interruptedNote =
    "Interrupted \u2014 the run was stopped while this call was in flight.";
std::optional<std::string> canceledResultNote(std::string_view resultText);

// --- Sign-in failures ---

// Whether a message reports a rejected sign-in. A status of 401 counts only as a whole number
// right after "status", "error", "http" or "code" (at most two separator characters between),
// so a line number or a port that happens to hold the digits is no sign-in error.
bool isAuthError(std::string_view message);

// The items without the sign-in traces that a later note made moot: the browser prompts, sign-in
// errors and runs that failed on sign-in before the last note that reports a completed sign-in,
// and the line that opens a sign-in in the browser once a later line of a sign-in said more (its
// address shown in a window of its own, its end whatever it was). Everything else keeps its place.
std::vector<TranscriptItem> hidingResolvedAuthArtifacts(std::span<const TranscriptItem> items);
// Where the notes that make traces moot are: the seq of the last that reports a completed
// sign-in, and of the last line of a sign-in that follows its opening (none without one).
struct SignInCutOffs {
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> movedOn;
    bool operator==(const SignInCutOffs&) const = default;
    // Each the later of this one's and `other`'s.
    SignInCutOffs laterOf(const SignInCutOffs& other) const;
};
// The two halves of that rule, for a reader that hides the traces of a growing list piece by
// piece: the cut-offs among `items`, and whether `item` is a trace that they made moot.
SignInCutOffs signInCutOffs(std::span<const TranscriptItem> items);
bool isResolvedAuthArtifact(const TranscriptItem& item, const SignInCutOffs& cutOffs);

// --- Thinking ---

// "Thinking · 1.2k tokens (+250) · 3.4s".
std::string thinkingTokensText(std::int64_t total, std::int64_t delta, double elapsed);

// --- Settings ---

inline constexpr std::string_view summarizeToolCallsKey = "morvane.summarizeToolCalls";
inline constexpr std::string_view toolSummaryScopeKey = "morvane.toolSummaryScope";
inline constexpr std::string_view showLockEventsKey = "morvane.showLockEvents";

// A stored value of another type reads as the default, and is left as it is.
bool storedSummarizeToolCalls(const SettingsStore& settings);
// "all" is `all`; a missing value or any other text is `bashOnly`.
ToolSummaryScope storedToolSummaryScope(const SettingsStore& settings);
ToolSummaryScope toolSummaryScope(std::string_view raw);
bool storedShowLockEvents(const SettingsStore& settings);

// The three settings as one row reads them at once.
struct Settings {
    bool summarizeToolCalls = true;
    ToolSummaryScope toolSummaryScope = ToolSummaryScope::bashOnly;
    bool showLockEvents = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};
Settings storedSettings(const SettingsStore& settings);

// Whether a change of `key` may change how the rows draw.
bool isDisplaySetting(std::string_view key);

// Calls `changed` with the settings as they now read after every write of one of the three, so
// that the rows can draw again at once; other keys are not reported.
[[nodiscard]] ObservedSettingsStore::Subscription watchSettings(ObservedSettingsStore& settings,
                                                                std::function<void(const Settings&)> changed);

} // namespace TranscriptDisplay
} // namespace morvane
