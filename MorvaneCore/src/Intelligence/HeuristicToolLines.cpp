#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <boost/container/small_vector.hpp>

#include "HeuristicCharacters.h"
#include "HeuristicWriting.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

using HeuristicCharacters::sameBytes;

struct FamilyName {
    std::string_view key;
    std::string_view verb;
};

// The family of one of the system's own sandbox tools, named bare or with the MCP prefix, as
// the tool display gives it.
std::optional<FamilyName> sandboxFamily(std::string_view tool) {
    const std::optional<SandboxToolDisplay::Family> family = SandboxToolDisplay::family(tool);
    if (!family) return std::nullopt;
    return FamilyName{family->key, family->verb};
}

// What a call's item shows, by its tool.
enum class ItemKind { filePath, notebookPath, searchPattern, globPattern, command, url, query, other };

// What the heuristics know of a tool: the family of its calls and what each call's item shows.
struct ToolRow {
    std::string_view tool;
    FamilyName family;
    ItemKind item;
};

constexpr std::array<ToolRow, 13> toolRows = {{
    {"Read", {"read", "Read"}, ItemKind::filePath},
    {"Write", {"write", "Wrote"}, ItemKind::filePath},
    {"Edit", {"edit", "Edited"}, ItemKind::filePath},
    {"MultiEdit", {"edit", "Edited"}, ItemKind::filePath},
    {"NotebookEdit", {"edit", "Edited"}, ItemKind::notebookPath},
    {"Bash", {"bash", "Ran"}, ItemKind::command},
    {"Grep", {"grep", "Searched for"}, ItemKind::searchPattern},
    {"Glob", {"glob", "Listed"}, ItemKind::globPattern},
    {"WebFetch", {"webfetch", "Fetched"}, ItemKind::url},
    {"WebSearch", {"websearch", "Searched the web for"}, ItemKind::query},
    {"Task", {"task", subagentVerb}, ItemKind::other},
    {"Agent", {"task", subagentVerb}, ItemKind::other},
    {"mcp__morvane__host_exec", {"hostexec", "Ran on host"}, ItemKind::command},
}};

// Every call shown looks its tool up, twice: once for its family and once for its item. A name's
// length and first and last letters pick the one row it can be, so that one comparison of bytes
// decides.
constexpr std::size_t toolSlotCount = 32;

constexpr std::size_t toolSlot(std::string_view tool) {
    return (tool.size() + 3 * static_cast<unsigned char>(tool.front()) +
            static_cast<unsigned char>(tool.back())) %
           toolSlotCount;
}

constexpr std::size_t noToolRow = toolRows.size();

constexpr std::array<std::size_t, toolSlotCount> toolSlots = [] {
    std::array<std::size_t, toolSlotCount> slots{};
    slots.fill(noToolRow);
    for (std::size_t row = 0; row < toolRows.size(); ++row)
        slots[toolSlot(toolRows[row].tool)] = row;
    return slots;
}();

// No two rows share a slot.
static_assert([] {
    for (std::size_t row = 0; row < toolRows.size(); ++row)
        if (toolSlots[toolSlot(toolRows[row].tool)] != row) return false;
    return true;
}());

// The first row of each row's family: the rows of one family share its key.
constexpr std::array<std::size_t, toolRows.size()> familyRows = [] {
    std::array<std::size_t, toolRows.size()> first{};
    for (std::size_t row = 0; row < toolRows.size(); ++row) {
        first[row] = row;
        for (std::size_t earlier = 0; earlier < row; ++earlier)
            if (toolRows[earlier].family.key == toolRows[row].family.key) {
                first[row] = earlier;
                break;
            }
    }
    return first;
}();

constexpr std::size_t noSlot = std::numeric_limits<std::size_t>::max();

// The row of a tool the table names; none for any other tool. Every call shown asks it, in
// families and again in its line: in place rather than through a call.
[[gnu::always_inline]] inline const ToolRow* toolRow(std::string_view tool) {
    if (tool.empty()) return nullptr;
    const std::size_t row = toolSlots[toolSlot(tool)];
    if (row == noToolRow || !sameBytes(toolRows[row].tool, tool)) return nullptr;
    return &toolRows[row];
}

// The family of a tool's calls; a tool no row names is a family of its own, named after it.
FamilyName familyOf(std::string_view tool) {
    if (const ToolRow* row = toolRow(tool)) return row->family;
    if (const std::optional<FamilyName> sandbox = sandboxFamily(tool)) return *sandbox;
    return {tool, tool};
}

ItemKind itemKindOf(std::string_view tool) {
    const ToolRow* row = toolRow(tool);
    return row ? row->item : ItemKind::other;
}

constexpr std::size_t itemLimit = 40;
constexpr std::size_t commandLimit = 80;
constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

// A call's inputs are a handful of members: walking them is cheaper than searching.
const std::string* inputText(const ToolCall& call, std::string_view key) {
    const JSONObject* members = call.input.objectValue();
    if (!members) return nullptr;
    for (const auto& [name, value] : *members)
        if (sameBytes(name, key)) return value.stringValue();
    return nullptr;
}

// The characters inline markdown reads as markup.
constexpr HeuristicCharacters::ByteSet markdownMarkup("\\`*_[]<>~&");

// Whether `text` holds a character of markup, as most texts do not.
bool hasMarkup(std::string_view text) {
    return HeuristicCharacters::findAny(text, 0, markdownMarkup) != std::string_view::npos;
}

// The input a call's item is read from, by its kind; none when the call lacks it or it is not
// text.
const std::string* itemInput(const ToolCall& call, ItemKind kind) {
    switch (kind) {
    case ItemKind::filePath:
        return inputText(call, "file_path");
    case ItemKind::notebookPath:
        return inputText(call, "notebook_path");
    case ItemKind::searchPattern:
    case ItemKind::globPattern:
        return inputText(call, "pattern");
    case ItemKind::command:
        return inputText(call, "command");
    case ItemKind::url:
        return inputText(call, "url");
    case ItemKind::query:
        return inputText(call, "query");
    case ItemKind::other:
        break;
    }
    return nullptr;
}

// What a call's item in its family's line shows, onto `out`, from the input of its kind (see
// itemInput); `out` as it was when the call names nothing.
void appendItemLabel(std::string& out, const ToolCall& call, ItemKind kind, const std::string* input,
                     const std::optional<std::string>& root) {
    using namespace writing;
    thread_local std::string relative, cutText;
    // The text with the root's mentions taken out: a view of the text itself when it has none
    // to take, else of `relative`.
    const auto relativized = [&](std::string_view text) { return relativizedView(text, root, relative); };
    // These lines are drawn as inline markdown: commands are code spans, and text taken from a
    // call shows as written.
    switch (kind) {
    case ItemKind::filePath:
    case ItemKind::notebookPath:
        if (input) out += displayedPath(*input, root);
        return;
    case ItemKind::searchPattern:
    case ItemKind::globPattern: {
        if (!input) return;
        const std::string_view pattern = relativized(*input);
        // Phrased in place; escaped afterwards only when the phrase holds markup, which most
        // phrases of patterns do not.
        const std::size_t start = out.size();
        if (kind == ItemKind::searchPattern)
            appendSearchPattern(out, pattern, itemLimit);
        else
            appendGlobPattern(out, pattern, itemLimit);
        if (hasMarkup(std::string_view(out.data() + start, out.size() - start))) {
            cutText.assign(out, start);
            out.resize(start);
            appendPlainMarkdown(out, cutText);
        }
        return;
    }
    case ItemKind::command:
        if (input)
            if (const std::string_view command =
                    HeuristicCharacters::prefixView(relativized(*input), itemLimit, cutText);
                !command.empty())
                appendCodeSpan(out, command);
        return;
    case ItemKind::url:
        if (input) out += HeuristicCharacters::prefixView(relativized(*input), itemLimit, cutText);
        return;
    case ItemKind::query:
        if (input)
            appendPlainMarkdown(out,
                                HeuristicCharacters::prefixView(relativized(*input), itemLimit, cutText));
        return;
    case ItemKind::other:
        break;
    }
    // The system's sandbox tools name what they did on their guest or container.
    if (auto detail = SandboxToolDisplay::summaryItem(call.name, call.input))
        appendPlainMarkdown(out, HeuristicCharacters::prefixView(relativized(*detail), itemLimit, cutText));
}

void appendItemLabel(std::string& out, const ToolCall& call, const std::optional<std::string>& root) {
    const ItemKind kind = itemKindOf(call.name);
    appendItemLabel(out, call, kind, itemInput(call, kind), root);
}

std::string backtickedCommand(const std::string& command) {
    return codeSpan(HeuristicCharacters::prefix(command, commandLimit));
}

void appendMoreSuffix(std::string& out, std::size_t count) {
    if (count >= 5) out.append(" +").append(std::to_string(count - 4)).append(" more");
}

// Up to four items without trailing full stops, joined with ", ", and " +N more" for the rest.
void appendClipList(std::string& out, std::span<const std::string_view> items) {
    for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
        std::string_view item = items[i];
        while (item.ends_with('.'))
            item.remove_suffix(1);
        if (i) out.append(", ", 2);
        out += item;
    }
    appendMoreSuffix(out, items.size());
}

// Where the path's last "/" lies; npos when it has none.
std::size_t lastSlash(std::string_view path) {
    const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
    return slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - path.data())
                 : std::string_view::npos;
}

// The first four paths, each run of them in one folder as "a, b from dir/", and " +N more".
void appendMergedFilePaths(std::string& out, std::span<const std::string_view> paths) {
    const std::size_t shown = std::min<std::size_t>(paths.size(), 4);
    // Each path's last slash, found once, searching from the end in blocks rather than a byte at
    // a time.
    std::array<std::size_t, 4> slashes{};
    for (std::size_t i = 0; i < shown; ++i)
        slashes[i] = lastSlash(paths[i]);
    const auto dirOf = [&](std::size_t i) {
        return slashes[i] == std::string_view::npos ? std::string_view() : paths[i].substr(0, slashes[i]);
    };
    const auto fileOf = [&](std::size_t i) {
        return slashes[i] == std::string_view::npos ? paths[i] : paths[i].substr(slashes[i] + 1);
    };
    for (std::size_t i = 0; i < shown;) {
        const std::string_view dir = dirOf(i);
        std::size_t end = i + 1;
        while (end < shown && sameBytes(dirOf(end), dir))
            ++end;
        if (i) out.append("; ", 2);
        if (!dir.empty() && end - i == 1) {
            // Its folder, a slash and its name: the path itself.
            out += paths[i];
        } else {
            for (std::size_t f = i; f < end; ++f) {
                if (f > i) out.append(", ", 2);
                out += fileOf(f);
            }
            if (!dir.empty()) {
                out.append(" from ", 6).append(dir);
                out += '/';
            }
        }
        i = end;
    }
    appendMoreSuffix(out, paths.size());
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& items) {
    return std::vector<std::string_view>(items.begin(), items.end());
}

} // namespace

void writing::appendCodeSpan(std::string& out, std::string_view text) {
    std::size_t longest = 0;
    // Most commands hold no backtick: the run counting starts at the first one.
    const void* tick = text.empty() ? nullptr : std::memchr(text.data(), '`', text.size());
    for (std::size_t i = tick ? static_cast<const char*>(tick) - text.data() : text.size();
         i < text.size();) {
        if (text[i] != '`') {
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i < text.size() && text[i] == '`') {
            ++run;
            ++i;
        }
        longest = std::max(longest, run);
    }
    // One space each side is taken off again when both are there; it keeps a backtick at an end
    // from joining the fence, and a text with blanks at both ends its own.
    const bool pad = text.starts_with('`') || text.ends_with('`') ||
                     (text.size() > 1 && text.front() == ' ' && text.back() == ' ' &&
                      text.find_first_not_of(' ') != std::string_view::npos);
    // A fence of one backtick, as most are, is one byte written rather than a run filled.
    const auto fence = [&] {
        if (longest == 0)
            out += '`';
        else
            out.append(longest + 1, '`');
    };
    fence();
    if (pad) out += ' ';
    out += text;
    if (pad) out += ' ';
    fence();
}

std::string codeSpan(std::string_view text) {
    std::string span;
    writing::appendCodeSpan(span, text);
    return span;
}

void writing::appendPlainMarkdown(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t from = 0;
    HeuristicCharacters::forEachAny(text, markdownMarkup, [&](std::size_t i) {
        out.append(text.data() + from, i - from);
        out += '\\';
        out += text[i];
        from = i + 1;
        return i;
    });
    out.append(text.data() + from, text.size() - from);
}

std::string plainMarkdown(std::string_view text) {
    std::string out;
    writing::appendPlainMarkdown(out, text);
    return out;
}

std::string_view familyKey(std::string_view tool) {
    return familyOf(tool).key;
}

bool ToolFamily::eligible(bool allFamilies) const {
    if (isRead()) return false;
    if (isBash()) return true;
    return calls.size() > 1 && allFamilies;
}

ToolFamilies families(std::span<const ToolCall* const> calls) {
    // The lines made from the families read each call's name, then its input's members, then the
    // text of one of them, each found through the one before and all of them apart from the
    // event that holds the call. Each level is asked for across the whole run before it is read,
    // so that the run's reads overlap rather than wait on one another, call after call.
    for (const ToolCall* call : calls) {
        // A call's name and its input take two or three lines, the input's kind on the last: all
        // of them are asked for, rather than the first alone.
        const char* from = reinterpret_cast<const char*>(&call->name);
        const char* last = reinterpret_cast<const char*>(&call->input + 1) - 1;
        for (const char* at = from; at < last; at += 64)
            __builtin_prefetch(at);
        __builtin_prefetch(last);
        __builtin_prefetch(call->name.data());
    }
    // Each family is made as its first call comes, and the calls of each are counted before any
    // is added, so that a family's list of calls is made once, at its full size. Keys from the
    // table are the same view for every call of a family, which tells most of them apart without
    // comparing their bytes. A run holds a few families however long it is, all of them inside
    // the list but for a run of more families than it keeps.
    ToolFamilies out;
    // A run is most often a few calls: their bookkeeping stays on the stack, and only a longer
    // run borrows the thread's own lists.
    constexpr std::size_t stackCalls = 32;
    std::size_t stackSlots[stackCalls], stackCounts[stackCalls];
    thread_local std::vector<std::size_t> longSlots, longCounts;
    std::size_t* slots = stackSlots;
    std::size_t* counts = stackCounts;
    if (calls.size() > stackCalls) {
        longSlots.resize(calls.size());
        longCounts.resize(calls.size());
        slots = longSlots.data();
        counts = longCounts.data();
    }
    const auto slotOfKey = [&](std::string_view key) {
        std::size_t slot = 0;
        for (; slot < out.size(); ++slot) {
            const std::string_view made = out[slot].key;
            if (made.data() == key.data() ? made.size() == key.size() : sameBytes(made, key)) break;
        }
        return slot;
    };
    // A family of the table's tools is found by its first row rather than by comparing keys. Only
    // once a family of another tool is made can a key the table names turn up in a family not
    // found so: from then on a table family not yet found is looked for by its key as well.
    std::array<std::size_t, toolRows.size()> slotOfFamilyRow;
    slotOfFamilyRow.fill(noSlot);
    bool otherFamilies = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolRow* row = toolRow(calls[i]->name);
        if (const JSONObject* members = calls[i]->input.objectValue(); members && !members->empty())
            __builtin_prefetch(&*members->begin());
        FamilyName name;
        std::size_t slot;
        if (row) {
            name = row->family;
            std::size_t& found = slotOfFamilyRow[familyRows[static_cast<std::size_t>(row - toolRows.data())]];
            if (found == noSlot) found = otherFamilies ? slotOfKey(name.key) : out.size();
            slot = found;
        } else {
            name = familyOf(calls[i]->name);
            slot = slotOfKey(name.key);
            otherFamilies = otherFamilies || slot == out.size();
        }
        if (slot == out.size()) {
            out.emplace_back(name.key, name.verb);
            counts[slot] = 0;
        }
        ++counts[slot];
        slots[i] = slot;
    }
    // Up to four calls fit in the family itself.
    for (std::size_t slot = 0; slot < out.size(); ++slot)
        if (counts[slot] > out[slot].calls.capacity()) out[slot].calls.reserve(counts[slot]);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        out[slots[i]].calls.push_back(calls[i]);
        if (const JSONObject* members = calls[i]->input.objectValue())
            for (const auto& member : *members)
                if (const std::string* text = member.second.stringValue()) __builtin_prefetch(text->data());
    }
    return out;
}

ToolFamilies families(const std::vector<ToolCall>& calls) {
    // A run's calls, on the stack but for a long run.
    boost::container::small_vector<const ToolCall*, 16> pointers;
    pointers.reserve(calls.size());
    for (const ToolCall& call : calls)
        pointers.push_back(&call);
    return families(std::span<const ToolCall* const>(pointers.data(), pointers.size()));
}

std::string line(const ToolFamily& family, const std::optional<std::string>& root) {
    // The family's kind, its key compared in place: the family's own tests compare through a call.
    const bool files =
        sameBytes(family.key, "read") || sameBytes(family.key, "write") || sameBytes(family.key, "edit");
    if (family.calls.size() == 1) {
        // Most families hold one call, whose label is the line's one item: written in place after
        // the verb, as the list or the merged paths of that one item would show it.
        const ToolCall& call = *family.calls.front();
        const ItemKind kind = itemKindOf(call.name);
        const std::string* input = itemInput(call, kind);
        // Paths show whole or shorter; other items are cut to a few dozen characters, escaped or
        // fenced, and rarely need more room.
        const std::size_t room = input ? (kind == ItemKind::filePath || kind == ItemKind::notebookPath
                                              ? input->size()
                                              : std::min<std::size_t>(input->size() + 8, 2 * itemLimit + 8))
                                       : 0;
        std::string out;
        out.reserve(family.verb.size() + 1 + room);
        out.append(family.verb) += ' ';
        const std::size_t start = out.size();
        appendItemLabel(out, call, kind, input, root);
        if (out.size() == start) {
            out.resize(start - 1);
        } else if (files) {
            // A path whose one slash leads it is a file name with no folder to show; a path that
            // does not begin with one need not be searched for it.
            if (out[start] == '/' && std::string_view(out).substr(start).rfind('/') == 0) out.erase(start, 1);
        } else {
            std::size_t end = out.size();
            while (end > start && out[end - 1] == '.')
                --end;
            out.resize(end);
        }
        return out;
    }
    if (files) {
        // A path's label is a view of its call's own input: the distinct ones are merged straight
        // into the line.
        thread_local std::vector<std::string_view> paths;
        paths.clear();
        std::size_t bytes = 0;
        bool allPaths = true;
        for (const ToolCall* call : family.calls) {
            const ItemKind kind = itemKindOf(call->name);
            if (kind != ItemKind::filePath && kind != ItemKind::notebookPath) {
                allPaths = false;
                break;
            }
            const std::string* input = itemInput(*call, kind);
            if (!input) continue;
            const std::string_view path = writing::displayedPath(*input, root);
            if (path.empty() || std::any_of(paths.begin(), paths.end(),
                                            [&](std::string_view seen) { return sameBytes(seen, path); }))
                continue;
            paths.push_back(path);
            bytes += path.size();
        }
        if (allPaths) {
            if (paths.empty()) return std::string(family.verb);
            std::string out;
            // Room for the separators, a folder's " from " and the count of the rest as well.
            out.reserve(family.verb.size() + 1 + bytes + 8 * std::min<std::size_t>(paths.size(), 4) + 24);
            out.append(family.verb) += ' ';
            appendMergedFilePaths(out, paths);
            return out;
        }
    }
    // Every distinct label once, in one buffer the thread keeps, so that a line costs about one
    // allocation, its own.
    thread_local std::string labels;
    thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;
    labels.clear();
    spans.clear();
    for (const ToolCall* call : family.calls) {
        const std::size_t start = labels.size();
        appendItemLabel(labels, *call, root);
        const std::string_view label = std::string_view(labels).substr(start);
        if (label.empty() || std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
                return sameBytes(std::string_view(labels).substr(span.first, span.second), label);
            }))
            labels.resize(start);
        else
            spans.emplace_back(start, label.size());
    }
    if (spans.empty()) return std::string(family.verb);
    // Only distinct labels stay in the buffer: one of them is all of it.
    const std::string_view only = labels;
    thread_local std::vector<std::string_view> views;
    std::span<const std::string_view> items(&only, 1);
    if (spans.size() > 1) {
        views.clear();
        for (const auto& [start, size] : spans)
            views.push_back(std::string_view(labels).substr(start, size));
        items = views;
    }
    std::string out;
    out.reserve(family.verb.size() + labels.size() + 16);
    out.append(family.verb) += ' ';
    if (files)
        appendMergedFilePaths(out, items);
    else
        appendClipList(out, items);
    return out;
}

std::vector<std::string> toolGroupLines(const std::vector<ToolCall>& calls,
                                        const std::optional<std::string>& root) {
    std::vector<std::string> out;
    std::vector<const ToolCall*> pending;
    const auto flush = [&] {
        for (const ToolFamily& f : families(pending))
            out.push_back(line(f, root));
        pending.clear();
    };
    for (std::size_t i = 0; i < calls.size();) {
        if (i + 1 < calls.size() && calls[i].name == "Read") {
            const std::string* readPath = inputText(calls[i], "file_path");
            const std::string& next = calls[i + 1].name;
            const char* verb = nullptr;
            if (next == "Edit" || next == "MultiEdit" || next == "NotebookEdit") verb = "Edited";
            if (next == "Write") verb = "Wrote";
            const std::string* editPath = inputText(calls[i + 1], "file_path");
            if (!editPath) editPath = inputText(calls[i + 1], "notebook_path");
            if (readPath && verb && editPath && *editPath == *readPath) {
                flush();
                out.push_back("Read, " + std::string(verb) + " " + displayPath(*readPath, root));
                i += 2;
                continue;
            }
        }
        pending.push_back(&calls[i]);
        ++i;
    }
    flush();
    return out;
}

std::optional<std::pair<std::string, std::string>> filePathBody(std::string_view line) {
    for (std::string_view verb : {"Read, Edited", "Read, Wrote", "Read", "Wrote", "Edited"}) {
        if (line.size() > verb.size() + 1 && line.starts_with(verb) && line[verb.size()] == ' ')
            return std::pair(std::string(verb), std::string(line.substr(verb.size() + 1)));
    }
    return std::nullopt;
}

std::string terminated(std::string_view line) {
    std::string t = text::trimmed(line);
    if (t.empty()) return t;
    if (t.ends_with('.') || t.ends_with('!') || t.ends_with('?') || t.ends_with("\u2026")) return t;
    return t + ".";
}

std::string clipList(const std::vector<std::string>& items) {
    std::string out;
    appendClipList(out, viewsOf(items));
    return out;
}

std::string mergeFilePaths(const std::vector<std::string>& paths) {
    std::string out;
    appendMergedFilePaths(out, viewsOf(paths));
    return out;
}

std::optional<std::string> actionDescription(const ToolCall& call) {
    const std::string& tool = call.name;
    const auto with = [&](std::string_view key, auto make) -> std::optional<std::string> {
        const std::string* v = inputText(call, key);
        if (!v) return std::nullopt;
        return make(*v);
    };
    if (tool == "Read") return with("file_path", [](const std::string& p) { return "read " + p; });
    if (tool == "Write") return with("file_path", [](const std::string& p) { return "wrote " + p; });
    if (tool == "Edit" || tool == "MultiEdit")
        return with("file_path", [](const std::string& p) { return "edited " + p; });
    if (tool == "NotebookEdit")
        return with("notebook_path", [](const std::string& p) { return "edited " + p; });
    if (tool == "Bash")
        return with("command", [](const std::string& c) { return "ran " + backtickedCommand(c); });
    if (tool == "Grep")
        return with("pattern", [](const std::string& p) {
            return "searched for \u201C" + naturalizeSearchPattern(p, noLimit) + "\u201D";
        });
    if (tool == "Glob")
        return with("pattern",
                    [](const std::string& p) { return "listed " + naturalizeGlobPattern(p, noLimit); });
    if (tool == "WebFetch") return with("url", [](const std::string& u) { return "fetched " + u; });
    if (tool == "WebSearch")
        return with("query", [](const std::string& q) { return "web-searched \u201C" + q + "\u201D"; });
    if (tool == "Task") return "ran a subagent";
    if (tool == "mcp__morvane__host_exec")
        return with("command",
                    [](const std::string& c) { return "ran " + backtickedCommand(c) + " on the host"; });
    if (const std::optional<FamilyName> sandbox = sandboxFamily(tool)) {
        std::string verb(sandbox->verb);
        if (verb[0] >= 'A' && verb[0] <= 'Z') verb[0] = static_cast<char>(verb[0] - 'A' + 'a');
        if (auto detail = SandboxToolDisplay::summaryItem(tool, call.input))
            verb += " " + backtickedCommand(*detail);
        return verb;
    }
    return tool;
}

} // namespace morvane::HeuristicSummary
