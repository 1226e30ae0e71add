#pragma once

// What the card of a run of tool calls says: a few summary lines (the model's, when the store
// has them and the settings allow, else the heuristics'), the subagent purpose it stands for,
// whether it waits for or holds a file lock, and how many of its calls are listed when open.
// Everything is derived afresh from its inputs; nothing is cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Session/LockNoteFolding.h"
#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane {

class OpenChat;
class SettingsStore;

namespace ToolGroup {

// One summary line: a finished text (inline markdown), or a line the model has yet to write,
// of which only the verb is known.
struct Line {
    enum class Kind { ready, pending };
    Kind kind = Kind::ready;
    std::string text; // the line, or a pending line's verb

    static Line ready(std::string text) { return {Kind::ready, std::move(text)}; }
    static Line pending(std::string verb) { return {Kind::pending, std::move(verb)}; }
    bool isPending() const { return kind == Kind::pending; }
    bool operator==(const Line&) const = default;
};

inline constexpr std::string_view summarizeToolCallsKey = "morvane.summarizeToolCalls";
inline constexpr std::string_view toolSummaryScopeKey = "morvane.toolSummaryScope";
inline constexpr std::string_view showLockEventsKey = "morvane.showLockEvents";

struct Settings {
    bool summarizeToolCalls = true;
    bool showLockEvents = true;
    std::string toolSummaryScopeRaw = "bashOnly"; // "all" widens the model's lines to every family

    // Values of the wrong type read as the defaults.
    static Settings read(const SettingsStore& store);
    bool operator==(const Settings&) const = default;
};

// The model's lines the store keeps for the open chat.
class ModelLines {
public:
    virtual ~ModelLines() = default;
    // The line of the bash block that starts with the call.
    virtual std::optional<std::string> bashBlockLine(const std::string& toolCallID) const = 0;
    // The lines of a tool family, by its signature.
    virtual std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const = 0;
};

// The store's lines; its reads are observed, so a view that reads them inside its tracking
// redraws when they arrive. Main thread only, like the store.
class StoreModelLines final : public ModelLines {
public:
    explicit StoreModelLines(const OpenChat& openChat) : openChat_(openChat) {}
    std::optional<std::string> bashBlockLine(const std::string& toolCallID) const override;
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const override;

private:
    const OpenChat& openChat_;
};

struct Context {
    Settings settings;
    bool inSubagent = false;                // drawn inside a subagent's activity stream
    std::optional<std::string> root;        // the open chat's worktree, against which paths read
    const ModelLines* modelLines = nullptr; // none: every line model-eligible stays pending
    const LockLines* lockLines = nullptr;   // lock notes by tool call id
};

// Lines shown in the head at most, however many there are.
inline constexpr std::size_t headLineLimit = 5;
// Calls listed when the card opens, and how many more each reveal lists.
inline constexpr std::size_t rowStep = 40;

// The summary lines of the calls (only `call` of each entry is read).
std::vector<Line> displayLines(std::span<const TranscriptToolEntry> entries, const Context& context);
// The trimmed "description" of a first call named "Task" or "Agent", unless blank.
std::optional<std::string> agentPurpose(std::span<const TranscriptToolEntry> entries);
// With a purpose, the ready "Ran a subagent" lines go: the purpose line says it better.
std::vector<Line> bodyLines(std::vector<Line> lines, bool hasPurpose);
// The lock state the latest call with notes is left in: waiting or acquired; never released.
std::optional<NoteLock::State> blockLockState(std::span<const TranscriptToolEntry> entries,
                                              const LockLines* lockLines, bool showLockEvents);
// "hourglass" while waiting, "lock.fill" while held.
std::optional<std::string_view> lockSymbol(std::optional<NoteLock::State> state);

// The symbol of a line, from its text (a pending line's verb).
std::string_view lineIcon(std::string_view text);

// A ready line as drawn: a file line as its verb and styled path body, anything else as
// terminated inline markdown.
struct StyledRun {
    enum class Style { plain, path };
    std::string text;
    Style style = Style::plain;
    bool operator==(const StyledRun&) const = default;
};
struct StyledLine {
    bool markdown = false; // `markdownText` is inline markdown; else `runs` hold the line
    std::string markdownText;
    std::vector<StyledRun> runs;
    bool operator==(const StyledLine&) const = default;
};
StyledLine styledLine(std::string_view line);
// Paths in path style, the separators and a " +N more" tail in plain style.
std::vector<StyledRun> styledPathBody(std::string_view body);

// Everything the card's head draws.
struct Head {
    std::optional<std::string> purpose;
    std::vector<Line> displayed; // at most `headLineLimit`
    std::size_t bodyLineCount = 0;
    std::optional<NoteLock::State> lock;
    std::size_t callCount = 0;
    bool running = false; // some call is not finished

    // The "See N more…" count while collapsed; 0 when there is no control.
    std::size_t seeMoreCount(bool expanded) const {
        return !expanded && bodyLineCount > headLineLimit ? bodyLineCount - headLineLimit : 0;
    }
    bool operator==(const Head&) const = default;
};
Head head(std::span<const TranscriptToolEntry> entries, const Context& context);

std::string seeMoreText(std::size_t count);        // "See 3 more…"
std::string purposeText(std::string_view purpose); // "Agent: …"

} // namespace ToolGroup

} // namespace morvane
