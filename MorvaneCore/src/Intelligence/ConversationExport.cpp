#include "MorvaneCore/Intelligence/ConversationExport.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Chat text inside the document.
//
// CommonMark settles block structure before inline structure, and two kinds of block outlive a
// blank line: a fenced code block runs to its closing fence or the end of its container, and the
// HTML blocks opened by <script, <!--, <?, <! and <![CDATA[ run to their end marker. A message
// that opens one would swallow every later event and the raw stream. The scan below follows just
// enough of the block grammar (block quotes, list items, fences, indented code, paragraphs and
// their lazy lines) to know what is open where a text ends; it then closes a fence left open at
// the top level, and escapes each "<" that could begin raw HTML, which also keeps a message's
// HTML visible as the text it was instead of being dropped or run by the reader's renderer.

struct ExportIndent {
    std::size_t columns; // of white space from the starting column
    std::size_t pos;     // of the first other character
    std::size_t column;  // at pos
};

ExportIndent exportIndentAt(std::string_view line, std::size_t pos, std::size_t column) {
    std::size_t col = column;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        col = line[pos] == '\t' ? col + 4 - col % 4 : col + 1;
        ++pos;
    }
    return {col - column, pos, col};
}

bool exportIsBlankFrom(std::string_view line, std::size_t pos) {
    return exportIndentAt(line, pos, 0).pos == line.size();
}

std::size_t exportRunLength(std::string_view line, std::size_t pos, char c) {
    std::size_t n = 0;
    while (pos + n < line.size() && line[pos + n] == c)
        ++n;
    return n;
}

struct ExportFence {
    char mark = '`';
    std::size_t length = 0;
};

std::optional<ExportFence> exportFenceOpening(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || (line[pos] != '`' && line[pos] != '~')) return std::nullopt;
    const char mark = line[pos];
    const std::size_t length = exportRunLength(line, pos, mark);
    if (length < 3) return std::nullopt;
    // The info string of a backtick fence may hold no backtick.
    if (mark == '`' && line.find('`', pos + length) != std::string_view::npos) return std::nullopt;
    return ExportFence{mark, length};
}

bool exportFenceCloses(std::string_view line, std::size_t pos, std::size_t column, const ExportFence& fence) {
    const ExportIndent indent = exportIndentAt(line, pos, column);
    if (indent.columns > 3) return false;
    const std::size_t length = exportRunLength(line, indent.pos, fence.mark);
    return length >= fence.length && exportIsBlankFrom(line, indent.pos + length);
}

bool exportIsThematicBreak(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || (line[pos] != '*' && line[pos] != '-' && line[pos] != '_')) return false;
    const char mark = line[pos];
    std::size_t count = 0;
    for (std::size_t i = pos; i < line.size(); ++i) {
        if (line[i] == mark)
            ++count;
        else if (line[i] != ' ' && line[i] != '\t')
            return false;
    }
    return count >= 3;
}

bool exportIsATXHeading(std::string_view line, std::size_t pos) {
    const std::size_t hashes = exportRunLength(line, pos, '#');
    if (hashes < 1 || hashes > 6) return false;
    const std::size_t after = pos + hashes;
    return after == line.size() || line[after] == ' ' || line[after] == '\t';
}

struct ExportListMarker {
    std::size_t markerEnd; // just past the bullet or the number's delimiter
    bool emptyItem;        // nothing follows the marker on its line
    bool interruptsParagraph;
};

std::optional<ExportListMarker> exportListMarkerAt(std::string_view line, std::size_t pos) {
    std::size_t end = pos;
    bool ordered = false, startsAtOne = false;
    if (pos < line.size() && (line[pos] == '-' || line[pos] == '+' || line[pos] == '*')) {
        end = pos + 1;
    } else {
        while (end < line.size() && end - pos < 9 && line[end] >= '0' && line[end] <= '9')
            ++end;
        if (end == pos || end >= line.size() || (line[end] != '.' && line[end] != ')')) return std::nullopt;
        ordered = true;
        startsAtOne =
            line.substr(pos, end - pos).find_first_not_of('0') == end - pos - 1 && line[end - 1] == '1';
        ++end;
    }
    if (end < line.size() && line[end] != ' ' && line[end] != '\t') return std::nullopt;
    const bool empty = exportIsBlankFrom(line, end);
    return ExportListMarker{end, empty, !empty && (!ordered || startsAtOne)};
}

// "<scheme:…>" or "<local@domain>": links that a scan for HTML must leave as they are.
bool exportIsAutolink(std::string_view s, std::size_t lt) {
    // An autolink holds no space, control character or angle bracket, so the walk stops early.
    std::size_t gt = lt + 1;
    while (gt < s.size() && s[gt] != '>' && s[gt] != '<' && s[gt] != ' ' &&
           static_cast<unsigned char>(s[gt]) >= 0x20)
        ++gt;
    if (gt >= s.size() || s[gt] != '>' || gt == lt + 1) return false;
    const std::string_view inside = s.substr(lt + 1, gt - lt - 1);
    const std::size_t colon = inside.find(':');
    if (colon != std::string_view::npos && colon >= 2 && colon <= 32) {
        const auto schemeChar = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '.' || c == '-';
        };
        const std::string_view scheme = inside.substr(0, colon);
        const bool letterFirst =
            (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
        if (letterFirst && std::all_of(scheme.begin(), scheme.end(), schemeChar)) return true;
    }
    const std::size_t at = inside.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < inside.size() &&
           inside.find_first_of("\\`") == std::string_view::npos;
}

bool exportMayOpenHTML(std::string_view s, std::size_t lt) {
    if (lt + 1 >= s.size()) return false;
    const char c = s[lt + 1];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

bool exportIsEscaped(std::string_view s, std::size_t pos) {
    std::size_t backslashes = 0;
    while (pos > backslashes && s[pos - backslashes - 1] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

class ExportBlockScan {
public:
    explicit ExportBlockScan(std::string_view text) : text_(text) {
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
            scanLine(begin, text.substr(begin, i - begin));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            begin = i + 1;
        }
        closeParagraph();
    }

    std::string result() const {
        std::string out;
        out.reserve(text_.size() + escapes_.size() + 8);
        std::size_t copied = 0;
        for (std::size_t at : escapes_) {
            out.append(text_, copied, at - copied);
            out += '\\';
            copied = at;
        }
        out.append(text_, copied);
        if (leaf_ == Leaf::fence && containers_.empty()) {
            if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
            out.append(fence_.length, fence_.mark);
        }
        return out;
    }

private:
    enum class Leaf { none, paragraph, fence, indented };
    struct Container {
        bool quote;
        std::size_t width; // of a list item's content, in columns past its container's content
    };

    void scanLine(std::size_t lineStart, std::string_view line) {
        std::size_t pos = 0, column = 0, matched = 0;
        for (; matched < containers_.size(); ++matched) {
            const Container& c = containers_[matched];
            const ExportIndent indent = exportIndentAt(line, pos, column);
            if (c.quote) {
                if (indent.columns > 3 || indent.pos >= line.size() || line[indent.pos] != '>') break;
                pos = indent.pos + 1;
                column = indent.column + 1;
                if (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos, ++column;
            } else if (indent.pos == line.size()) {
                pos = indent.pos;
                column = indent.column;
            } else if (indent.columns >= c.width) {
                const std::size_t target = column + c.width;
                while (column < target && pos < line.size()) {
                    column = line[pos] == '\t' ? column + 4 - column % 4 : column + 1;
                    ++pos;
                }
            } else {
                break;
            }
        }
        if (matched < containers_.size()) {
            if (leaf_ == Leaf::paragraph && isLazy(line, pos, column)) {
                addPiece(lineStart, line, pos);
                return;
            }
            // The end of a container ends whatever is open inside it, fences included.
            closeParagraph();
            containers_.resize(matched);
            leaf_ = Leaf::none;
        } else if (leaf_ == Leaf::fence) {
            if (exportFenceCloses(line, pos, column, fence_)) leaf_ = Leaf::none;
            return;
        }
        openBlocks(lineStart, line, pos, column);
    }

    // A line that continues an open paragraph although it does not continue the containers
    // around it: any line that would not start a block of its own.
    bool isLazy(std::string_view line, std::size_t pos, std::size_t column) const {
        const ExportIndent indent = exportIndentAt(line, pos, column);
        if (indent.pos == line.size()) return false;
        if (indent.columns >= 4) return true;
        const std::size_t p = indent.pos;
        if (line[p] == '>' || exportIsThematicBreak(line, p) || exportFenceOpening(line, p) ||
            exportIsATXHeading(line, p))
            return false;
        const auto marker = exportListMarkerAt(line, p);
        return !(marker && marker->interruptsParagraph);
    }

    void openBlocks(std::size_t lineStart, std::string_view line, std::size_t pos, std::size_t column) {
        for (;;) {
            const ExportIndent indent = exportIndentAt(line, pos, column);
            if (indent.pos == line.size()) {
                closeParagraph();
                if (leaf_ != Leaf::indented) leaf_ = Leaf::none;
                return;
            }
            if (indent.columns >= 4) {
                if (leaf_ == Leaf::paragraph)
                    addPiece(lineStart, line, pos);
                else
                    leaf_ = Leaf::indented;
                return;
            }
            const std::size_t p = indent.pos;
            if (line[p] == '>') {
                closeParagraph();
                containers_.push_back({true, 0});
                pos = p + 1;
                column = indent.column + 1;
                if (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos, ++column;
                continue;
            }
            if (leaf_ == Leaf::paragraph && line[p] == '=' &&
                exportIsBlankFrom(line, p + exportRunLength(line, p, '='))) {
                // A setext underline: the paragraph above becomes a heading and ends here.
                closeParagraph();
                leaf_ = Leaf::none;
                return;
            }
            if (exportIsThematicBreak(line, p)) {
                closeParagraph();
                leaf_ = Leaf::none;
                return;
            }
            if (const auto marker = exportListMarkerAt(line, p);
                marker && (leaf_ != Leaf::paragraph || marker->interruptsParagraph)) {
                closeParagraph();
                const std::size_t markerColumns = marker->markerEnd - p;
                const ExportIndent after =
                    exportIndentAt(line, marker->markerEnd, indent.column + markerColumns);
                const std::size_t gap = marker->emptyItem || after.columns > 4 ? 1 : after.columns;
                containers_.push_back({false, indent.columns + markerColumns + gap});
                pos = marker->markerEnd;
                column = indent.column + markerColumns;
                if (gap > 0 && pos < line.size()) {
                    const std::size_t target = column + gap;
                    while (column < target && pos < line.size()) {
                        column = line[pos] == '\t' ? column + 4 - column % 4 : column + 1;
                        ++pos;
                    }
                }
                leaf_ = Leaf::none;
                continue;
            }
            if (const auto fence = exportFenceOpening(line, p)) {
                closeParagraph();
                fence_ = *fence;
                leaf_ = Leaf::fence;
                return;
            }
            if (exportIsATXHeading(line, p)) {
                // A heading's text is inline text like a paragraph's, and ends on its line.
                closeParagraph();
                addPiece(lineStart, line, p);
                closeParagraph();
                leaf_ = Leaf::none;
                return;
            }
            leaf_ = Leaf::paragraph;
            addPiece(lineStart, line, p);
            return;
        }
    }

    void addPiece(std::size_t lineStart, std::string_view line, std::size_t pos) {
        pieces_.emplace_back(lineStart + pos, lineStart + line.size());
    }

    // Escapes, in the paragraph just ended, every "<" that could begin raw HTML outside a code
    // span, and the first one on any of its lines even inside a code span: block structure is
    // read first, so there it would open an HTML block whatever the backticks say.
    void closeParagraph() {
        if (pieces_.empty()) return;
        std::string para;
        std::vector<std::size_t> origin;
        std::vector<std::size_t> lineStarts;
        for (const auto& [begin, end] : pieces_) {
            if (!para.empty()) {
                para += '\n';
                origin.push_back(std::string::npos);
            }
            lineStarts.push_back(para.size());
            para.append(text_, begin, end - begin);
            for (std::size_t i = begin; i < end; ++i)
                origin.push_back(i);
        }
        pieces_.clear();

        std::vector<std::pair<std::size_t, std::size_t>> runs; // backtick runs: start, length
        for (std::size_t i = 0; i < para.size();) {
            if (para[i] != '`') {
                ++i;
                continue;
            }
            std::size_t start = i;
            const std::size_t length = exportRunLength(para, i, '`');
            i += length;
            std::size_t n = length;
            if (exportIsEscaped(para, start)) ++start, --n;
            if (n > 0) runs.emplace_back(start, n);
        }
        std::vector<std::pair<std::size_t, std::size_t>> code; // spans, end exclusive
        for (std::size_t r = 0; r < runs.size(); ++r) {
            for (std::size_t s = r + 1; s < runs.size(); ++s) {
                if (runs[s].second != runs[r].second) continue;
                code.emplace_back(runs[r].first, runs[s].first + runs[s].second);
                r = s;
                break;
            }
        }
        std::size_t span = 0;
        for (std::size_t i = 0; i < para.size(); ++i) {
            while (span < code.size() && code[span].second <= i)
                ++span;
            if (para[i] != '<' || exportIsEscaped(para, i) || !exportMayOpenHTML(para, i)) continue;
            const bool inCode = span < code.size() && code[span].first <= i;
            // The first character of its line, after at most three spaces.
            const std::size_t lineStart = *(std::upper_bound(lineStarts.begin(), lineStarts.end(), i) - 1);
            const bool opensLine = i - lineStart <= 3 && para.find_first_not_of(' ', lineStart) == i;
            if ((inCode && !opensLine) || exportIsAutolink(para, i)) continue;
            escapes_.push_back(origin[i]);
        }
    }

    std::string_view text_;
    std::vector<Container> containers_;
    Leaf leaf_ = Leaf::none;
    ExportFence fence_;
    std::vector<std::pair<std::size_t, std::size_t>> pieces_; // of the open paragraph, in text_
    std::vector<std::size_t> escapes_;                        // offsets in text_ that get a "\"
};

// One block of the document holding chat text, with its own line ending.
void exportAppendBlock(std::string& out, std::string_view block, std::string_view ending) {
    out += ExportBlockScan(block).result();
    out += ending;
}

// ---------------------------------------------------------------------------------------------
// The document's pieces.

constexpr std::string_view exportAbsent = "\u2014";

void exportRecordLine(std::string& out, std::string_view label, std::string_view value) {
    std::string line(label);
    line += value;
    exportAppendBlock(out, line, "\n");
}

void exportRecordLine(std::string& out, std::string_view label, const std::optional<std::string>& value,
                      std::string_view absent) {
    exportRecordLine(out, label, value ? std::string_view(*value) : absent);
}

std::string exportCanonicalPrefix(const JSONValue& value, std::size_t characters) {
    return text::prefixCharacters(value.canonicalString(), characters);
}

std::string exportPercent(double utilization) {
    const double rounded = std::round(utilization); // halves away from zero
    // Beyond what a whole number holds there is no percentage worth showing.
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.0e18) return "?";
    return std::to_string(static_cast<std::int64_t>(rounded)) + "%";
}

// The text of one event after its sequence prefix; nothing for the kinds the conversation
// leaves out.
std::optional<std::string> exportEventText(const AgentEvent& event) {
    const AgentEvent::Kind& k = event.kind;
    if (const auto* started = k.payloadIf<kind::SessionStarted>())
        return " **session started** \u2014 model " + started->model;
    if (const auto* chunk = k.payloadIf<kind::UserText>()) return " **User:** " + chunk->text;
    if (const auto* chunk = k.payloadIf<kind::AssistantText>()) {
        if (chunk->isPartial) return std::nullopt;
        return " **Assistant:** " + chunk->text;
    }
    if (const auto* call = k.payloadIf<kind::ToolCallCompleted>())
        return " **Tool** `" + call->name + "` \u2014 " + call->input.canonicalString();
    if (const auto* result = k.payloadIf<kind::ToolResult>())
        return std::string(" **Result**") + (result->isError ? " (error)" : "") + ": " +
               exportCanonicalPrefix(result->content, 2000);
    if (const auto* change = k.payloadIf<kind::FileChange>())
        return " **File " + std::string(rawValue(change->kind)) + ":** " + change->path;
    if (const auto* request = k.payloadIf<kind::ApprovalRequested>())
        return " **Approval requested:** " + request->title + " [" + std::string(rawValue(request->risk)) +
               "]";
    if (const auto* resolved = k.payloadIf<kind::ApprovalResolved>())
        return " **Approval " + resolved->decidedBy + ":** resolved";
    if (const auto* usage = k.payloadIf<kind::Usage>())
        return " _usage in=" + std::to_string(usage->inputTokens.value_or(0)) +
               " out=" + std::to_string(usage->outputTokens.value_or(0)) + "_";
    if (const auto* limit = k.payloadIf<kind::RateLimit>())
        return " _rate limit " + limit->rateLimitType.value_or("?") + " " + limit->status.value_or("") + "_";
    if (const auto* usage = k.payloadIf<kind::CodexUsage>())
        return " _codex usage peak " + (usage->weekly ? exportPercent(usage->weekly->utilization) : "?") +
               "_";
    if (k.payloadIf<kind::TurnCompleted>()) return std::string(" _\u2014 turn completed \u2014_");
    if (const auto* finished = k.payloadIf<kind::RunFinished>())
        return " _\u2014 run " + std::string(rawValue(finished->outcome)) + " \u2014_";
    if (const auto* error = k.payloadIf<kind::Error>())
        return std::string(" \u26a0\ufe0f **") + (error->recoverable ? "recoverable" : "fatal") +
               "**: " + error->message;
    if (const auto* note = k.payloadIf<kind::Note>()) return " _" + note->text + "_";
    if (const auto* raw = k.payloadIf<kind::Raw>())
        return " `raw[" + event.nativeType.value_or("?") + "]` " + exportCanonicalPrefix(raw->native, 500);
    // Thinking, tool-call starts and input deltas: their substance arrives in later events.
    return std::nullopt;
}

void exportEventParagraph(std::string& out, const AgentEvent& event) {
    const std::optional<std::string> text = exportEventText(event);
    if (!text) return;
    exportAppendBlock(out, "`#" + std::to_string(event.seq) + "`" + *text, "\n\n");
}

void exportEventLine(std::string& out, const AgentEvent& event) {
    try {
        // Canonical text: sorted keys, one line, so no line of the block can close its fence.
        out += toJSONText(event, CodingOptions{DateCoding::iso8601});
        out += '\n';
    } catch (const JSONError&) {
        logDroppedError(LogCategory::transcript, "An event left out of the exported JSON lines");
    }
}

constexpr std::size_t exportNameLimit = 255; // bytes of one file-name component

} // namespace

std::string ConversationExport::suggestedFileName(const Session& session) {
    const std::string shortID = session.id.shortForm();
    std::string slug = Slug::sanitize(session.title, "session");
    const std::size_t fixed = std::string_view("morvane--.md").size() + shortID.size();
    if (fixed + slug.size() > exportNameLimit) {
        // The longest whole-character prefix that fits: a name past the limit cannot be saved.
        const std::size_t room = exportNameLimit > fixed ? exportNameLimit - fixed : 0;
        std::size_t low = 0, high = text::graphemeCount(slug);
        while (low < high) {
            const std::size_t mid = (low + high + 1) / 2;
            if (text::prefixCharacters(slug, mid).size() <= room)
                low = mid;
            else
                high = mid - 1;
        }
        slug = text::prefixCharacters(slug, low);
        while (!slug.empty() && slug.back() == '-')
            slug.pop_back();
        if (slug.empty()) slug = "session";
    }
    return "morvane-" + slug + "-" + shortID + ".md";
}

std::string ConversationExport::markdown(const Session& session, const std::optional<Project>& project,
                                         const std::vector<AgentEvent>& events) {
    std::string out = "# Morvane session export\n\n## Session\n";
    exportRecordLine(out, "- **Title:** ", session.title);
    exportRecordLine(out, "- **ID:** ", session.id.rawValue());
    exportRecordLine(out, "- **Status:** ", displayName(session.status));
    exportRecordLine(out, "- **Backend:** ", rawValue(session.backend));
    exportRecordLine(out, "- **Backend session id:** ", session.backendSessionID, exportAbsent);
    exportRecordLine(out, "- **Model:** ", session.model, "default");
    exportRecordLine(out, "- **Effort:** ", session.effort, "default");
    exportRecordLine(out, "- **Branch:** ", session.branch, exportAbsent);
    exportRecordLine(out, "- **Worktree:** ", session.worktreePath, exportAbsent);
    exportRecordLine(out, "- **Base SHA:** ", session.baseSHA, exportAbsent);
    if (const auto& diff = session.diffStat)
        exportRecordLine(out, "- **Diff:** ",
                         std::to_string(diff->filesChanged) + " files +" + std::to_string(diff->added) +
                             " \u2212" + std::to_string(diff->removed));
    exportRecordLine(out, "- **Last seq:** ", std::to_string(session.lastSeq));
    exportRecordLine(out, "- **Transcript path:** ", session.transcriptPath);
    exportRecordLine(out, "- **Created:** ", session.createdAt.iso8601());
    exportRecordLine(out, "- **Updated:** ", session.updatedAt.iso8601());

    if (project) {
        out += "\n## Project\n";
        exportRecordLine(out, "- **Name:** ", project->name);
        exportRecordLine(out, "- **Root:** ", project->rootPath);
        exportRecordLine(out, "- **Default branch:** ", project->defaultBranch.value);
    }

    out += "\n## Conversation\n\n";
    for (const AgentEvent& event : events)
        exportEventParagraph(out, event);

    out += "\n## Raw events (JSONL)\n\nFull normalized event stream for debugging:\n\n```jsonl\n";
    for (const AgentEvent& event : events)
        exportEventLine(out, event);
    out += "```\n";
    return out;
}

} // namespace morvane
