/*
 * Prepares the contents of command cards, for shell steps and for git commits. The git side first
 * checks through forToolCall that a Bash call contains a commit, and content then lays out the
 * parsed block; outputPreview separately shortens command output to a few lines.
 */
#include "MorvaneAppRules/CommandCardContent.h"

namespace morvane {

namespace {

// Turns an empty text into none, so that a card has one way to say that a part is absent.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

} // namespace

namespace CommandStepsContent {

Content content(const ShellCommandSummary::Block& block, const std::optional<std::string>& rawCommand) {
    Content result;
    result.rows.reserve(block.steps.size());
    for (const auto& step : block.steps)
        result.rows.push_back({step.id, step.label, step.symbol,
                               step.destructive ? IconColour::attention : IconColour::card,
                               step.destructive});
    result.disclosedCommand = nonEmpty(rawCommand);
    return result;
}

// A single step earns a card only if it is destructive; an empty block never does.
bool worthShowing(const ShellCommandSummary::Block& block) {
    return block.steps.size() >= 2 || (block.steps.size() == 1 && block.steps.front().destructive);
}

} // namespace CommandStepsContent

namespace GitBlockContent {

Content content(const GitCommandSummary::Block& block, const std::optional<std::string>& rawCommand,
                const std::optional<std::string>& output) {
    Content result;
    if (block.commit) {
        const auto& commit = *block.commit;
        result.commit = CommitSection{
            std::string(commit.amend ? amendSymbol : commitSymbol),
            std::string(commit.amend ? amendCaption : commitCaption),
            nonEmpty(commit.subject),
            nonEmpty(commit.body),
        };
    }
    // A single step says no more than the commit line or the command itself.
    if (block.steps.size() >= 2) result.steps = block.steps;
    result.output = nonEmpty(output);
    result.disclosedCommand = nonEmpty(rawCommand);
    return result;
}

std::optional<ForToolCall> forToolCall(const ToolCall& call, const ToolResult* result,
                                       std::string_view resultText) {
    if (call.name != "Bash") return std::nullopt;
    const JSONValue* command = call.input["command"];
    if (command == nullptr || command->stringValue() == nullptr) return std::nullopt;
    auto block = GitCommandSummary::block(*command->stringValue());
    if (!block || !block->isCommit()) return std::nullopt;
    ForToolCall card{std::move(*block), *command->stringValue(), std::nullopt};
    // A missing result or an empty text leaves the output unset.
    if (result != nullptr && !resultText.empty()) card.output = std::string(resultText);
    return card;
}

// Accepts \n, \r and \r\n as line ends. With a limit of 2, "a\nb\n" gives both lines whole, while
// "a\nb\nc" gives "a" and "b…" and is marked truncated. Empty output still yields one empty line.
OutputPreview outputPreview(std::string_view output, int lineLimit) {
    OutputPreview preview;
    if (lineLimit <= 0) return preview;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find_first_of("\r\n", start);
        const bool last = end == std::string_view::npos;
        if (last) end = output.size();
        if (static_cast<int>(preview.lines.size()) == lineLimit) {
            preview.truncated = true;
            break;
        }
        std::string_view line = output.substr(start, end - start);
        if (line.size() > lineByteLimit) {
            std::size_t cut = lineByteLimit;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to
            // where a character starts. The line is longer than the limit, which keeps the first
            // index in range.
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
                --cut;
            preview.lines.push_back(std::string(line.substr(0, cut)) + "…");
        } else {
            preview.lines.emplace_back(line);
        }
        if (last) break;
        // A \r\n pair is skipped as one break; otherwise it would add an empty line.
        start = end + ((output[end] == '\r' && end + 1 < output.size() && output[end + 1] == '\n') ? 2 : 1);
        // A final line break ends the last line rather than opening an empty one.
        if (start == output.size()) break;
    }
    if (preview.truncated && !preview.lines.empty()) preview.lines.back() += "…";
    return preview;
}

} // namespace GitBlockContent

} // namespace morvane
