#pragma once

// What the row of one tool call shows: its symbol, its label and short detail, whether it has
// output, the summary line that stands in for them, and how its result reads when opened.
// Pure functions of the call, the result, the settings and the store's summary lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class OpenChat;

namespace ToolCallDisplay {

// The symbol image name of a tool; names compare exactly, case included. Never empty.
std::string toolIcon(std::string_view toolName);

// The short text beside the tool's label: the input member that names what the call works on
// (a path relative to the worktree root), else the first 160 characters of the input's JSON;
// nothing for an empty or null input. A member that is an empty string is a detail that is
// there and empty, and draws nothing.
std::optional<std::string> toolDetail(const ToolCall& call, const std::optional<std::string>& root);

// Whether a result's content holds anything worth opening.
bool resultHasText(const JSONValue& content);

// The tool's name as the header shows it.
std::string toolLabel(std::string_view toolName);

// A call has output to open when its result is an error or has text.
bool hasOutput(const ToolResult* result);
// The text shown when the row is opened: the result's text, unless it is empty and no error.
std::optional<std::string> outputText(const ToolResult* result);

// The summary of a call or a group of calls: a line the store wrote (inline markdown), or the
// promise of one still being written, with the verb of its family.
struct SummaryLine {
    enum class Kind { ready, pending };
    Kind kind = Kind::ready;
    std::string text; // the line, or the verb

    static SummaryLine ready(std::string line) { return {Kind::ready, std::move(line)}; }
    static SummaryLine pending(std::string verb) { return {Kind::pending, std::move(verb)}; }
    friend bool operator==(const SummaryLine&, const SummaryLine&) = default;
};

// The summary lines the store holds for the open chat.
class SummaryLineSource {
public:
    virtual ~SummaryLineSource() = default;
    // By the identifier of a bash block's first call.
    virtual std::optional<std::string> bashBlockLine(const std::string& toolCallID) const = 0;
    // By a family's signature.
    virtual std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const = 0;
};

// The store's lines, read as observed reads, so that a view reading them through a tracker
// draws again when they change.
class StoreSummaryLines final : public SummaryLineSource {
public:
    explicit StoreSummaryLines(const OpenChat& openChat) : openChat_(openChat) {}
    std::optional<std::string> bashBlockLine(const std::string& toolCallID) const override;
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const override;

private:
    const OpenChat& openChat_;
};

// Where the row stands: inside an opened group, inside a subagent's stream.
struct RowPlace {
    bool inGroup = false;
    bool inSubagent = false;
};

// The model-written line of one call, if one applies: never in a group or a subagent's stream,
// never with summaries off, only for a call whose family the scope admits.
std::optional<SummaryLine> aiSummaryLine(const ToolCall& call, RowPlace place,
                                         const TranscriptDisplay::Settings& settings,
                                         const SummaryLineSource& lines);

// A Grep call's sentence outside a group, ended with a full stop.
std::optional<std::string> searchSummary(const ToolCall& call, bool inGroup,
                                         const std::optional<std::string>& root);

// The text part of the header.
struct HeaderText {
    enum class Kind {
        pending, // the placeholder of a line still being written
        summary, // `text` is a line of inline markdown
        search,  // `text` is a plain sentence
        label,   // `text` is the tool's label, `detail` its detail when it has one
    };
    Kind kind = Kind::label;
    std::string text;
    std::optional<std::string> detail;
    friend bool operator==(const HeaderText&, const HeaderText&) = default;
};
HeaderText headerText(const ToolCall& call, RowPlace place, const TranscriptDisplay::Settings& settings,
                      const SummaryLineSource& lines, const std::optional<std::string>& root);

// The opened result of a call.
struct ResultBody {
    std::string text;        // capped
    std::int64_t elided = 0; // bytes left out
    bool cancelled = false;  // the user stopped the call; `text` is the note
    bool errorStyle = false; // drawn in the danger colour
    bool asMarkdown = false; // a fenced block in output that is no error
    std::string icon;        // the symbol of the icon column
    friend bool operator==(const ResultBody&, const ResultBody&) = default;
};
ResultBody resultBody(std::string_view outputText, bool resultIsError);

} // namespace ToolCallDisplay
} // namespace morvane
