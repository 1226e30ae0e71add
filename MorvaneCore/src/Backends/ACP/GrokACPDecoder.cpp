/*
 * Turns an agent's session notifications into decoded events, each paired with the native method
 * label it came from. State is kept per tool call id between calls: the latest announcement, the
 * ToolCall normalized from it, the ids already started, and file changes waiting for an outcome.
 * An announcement starts a call, later updates refine the stored view without emitting anything,
 * and a final status emits the finished call, its result and, on success, the pending file
 * changes. Notifications of one session therefore have to go through the same instance in the
 * order they arrive. Missing fields lead to defaults or a raw event, not to an error.
 */
#include "MorvaneCore/Backends/ACP/GrokACPDecoder.h"

#include <algorithm>

namespace morvane {

namespace {

// Null stands for an absent key as well as for a member that is not a string, so callers treat a
// wrongly typed field as missing.
const std::string* stringMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member ? member->stringValue() : nullptr;
}

// A string that is present but empty is returned as it is; the fallback replaces only a missing or
// non-string member.
std::string stringOr(const JSONValue& value, std::string_view key, std::string_view fallback) {
    const std::string* text = stringMember(value, key);
    return text ? *text : std::string(fallback);
}

// True only for the two final statuses. `failed` is written only then, so callers must not read it
// after a false result.
bool finishes(const JSONValue& update, bool& failed) {
    const std::string* status = stringMember(update, "status");
    if (!status || (*status != "completed" && *status != "failed")) return false;
    failed = *status == "failed";
    return true;
}

// toolName, normalizedInput and editPaths spell out the same three kinds, so a new editing kind
// has to be added there too.
bool editsFiles(std::string_view kind) {
    return kind == "edit" || kind == "delete" || kind == "move";
}

// "edit" has no line of its own and reaches the last return. So would a kind that edits nothing,
// which is why pendEdits filters with editsFiles first.
FileChange::ChangeKind changeKind(std::string_view kind) {
    if (kind == "delete") return FileChange::ChangeKind::remove;
    if (kind == "move") return FileChange::ChangeKind::rename;
    return FileChange::ChangeKind::update;
}

constexpr std::string_view toolCallNative = "session/update:tool_call";
// complete() uses this label for whatever it emits, even when the final status arrived inside the
// announcement itself.
constexpr std::string_view toolCallUpdateNative = "session/update:tool_call_update";

} // namespace

// One notification can give no event, one, or several: an update without a final status gives
// none, while an announcement that is already completed gives a start, a completion, a result and
// its file changes.
std::vector<GrokACPDecoder::Decoded> GrokACPDecoder::decode(std::string_view method,
                                                            const JSONValue& params) {
    std::vector<Decoded> out;
    // Other methods pass through raw under their own name, so the caller still sees them.
    if (method != "session/update") {
        out.push_back(Decoded{std::string(method), kind::Raw{Raw{params}}});
        return out;
    }
    // The payload may sit under "update" or be the params themselves; both shapes are read alike
    // from here on.
    const JSONValue* nested = params["update"];
    const JSONValue& update = nested ? *nested : params;
    const std::string* kind = stringMember(update, "sessionUpdate");
    if (!kind) {
        out.push_back(Decoded{"session/update", kind::Raw{Raw{update}}});
    } else if (*kind == "agent_message_chunk") {
        out.push_back(textChunk(update, false));
    } else if (*kind == "agent_thought_chunk") {
        out.push_back(textChunk(update, true));
    } else if (*kind == "tool_call") {
        decodeToolCall(update, out);
    } else if (*kind == "tool_call_update") {
        decodeToolCallUpdate(update, out);
    } else if (*kind == "plan" || *kind == "available_commands" || *kind == "current_mode_update" ||
               *kind == "config_option_update" || *kind == "user_message_chunk") {
        // Nothing the transcript shows.
    } else {
        // An unrecognized kind is forwarded raw, in contrast to the kinds listed above, which are
        // dropped on purpose.
        out.push_back(Decoded{"session/update", kind::Raw{Raw{update}}});
    }
    return out;
}

// Gives a copy with the updates merged so far. complete() leaves the entry in place, so the lookup
// still works after the call has finished.
std::optional<GrokACPDecoder::AnnouncedToolCall>
GrokACPDecoder::announcedToolCall(const std::string& id) const {
    auto found = announced_.find(id);
    if (found == announced_.end()) return std::nullopt;
    return found->second;
}

GrokACPDecoder::Decoded GrokACPDecoder::textChunk(const JSONValue& update, bool thinking) const {
    // Each chunk is marked partial, and chunks that carry no messageId all share the id
    // "msg-unknown".
    TextChunk chunk{.messageID = stringOr(update, "messageId", "msg-unknown"),
                    .text = contentText(update["content"]),
                    .isPartial = true,
                    .parentToolCallID = std::nullopt};
    if (thinking) return Decoded{"session/update:agent_thought_chunk", kind::Thinking{std::move(chunk)}};
    return Decoded{"session/update:agent_message_chunk", kind::AssistantText{std::move(chunk)}};
}

// A repeated announcement of an id replaces the stored views but emits no second start event.
void GrokACPDecoder::decodeToolCall(const JSONValue& update, std::vector<Decoded>& out) {
    const std::string id = stringOr(update, "toolCallId", "call-unknown");
    const JSONValue* raw = update["rawInput"];
    // A missing rawInput is stored as an empty object, so that mergedObject can add the keys of
    // later updates to it one by one.
    AnnouncedToolCall call{.kind = stringOr(update, "kind", "other"),
                           .rawInput = raw ? *raw : JSONValue(JSONObject{}),
                           .locations = locationPaths(update["locations"])};
    // An agent may announce a command by its title alone (gemini-cli does). Without it the row
    // and the approval would show no command, and every such call would read as the same empty
    // one to the workspace guard and to a standing "always" answer.
    if (const std::string* title = stringMember(update, "title");
        !raw && call.kind == "execute" && title && !title->empty())
        call.rawInput = JSONValue::object({{"command", *title}});
    ToolCall tool{.toolCallID = id,
                  .name = toolName(call.kind),
                  .input = normalizedInput(call.kind, call.rawInput, call.locations),
                  .parentToolCallID = std::nullopt};
    // Both maps are filled before `tool` is moved into the start event and before complete() looks
    // the id up.
    toolCalls_.insert_or_assign(id, tool);
    announced_.insert_or_assign(id, call);
    if (startedToolCallIDs_.insert(id).second)
        out.push_back(Decoded{std::string(toolCallNative), kind::ToolCallStarted{std::move(tool)}});
    // Pending comes before the status check, since an announcement may already be completed and
    // complete() reports only what is pending by then.
    pendEdits(id, call);
    bool failed = false;
    if (finishes(update, failed)) complete(id, update, out);
}

// The merge has to come before complete(), so that the finished call and its file changes reflect
// what this last update added. For an id never announced the merge does nothing, and a final
// status then yields a result without a finished call.
void GrokACPDecoder::decodeToolCallUpdate(const JSONValue& update, std::vector<Decoded>& out) {
    const std::string id = stringOr(update, "toolCallId", "call-unknown");
    mergeUpdate(update, id);
    bool failed = false;
    if (finishes(update, failed)) complete(id, update, out);
}

void GrokACPDecoder::mergeUpdate(const JSONValue& update, const std::string& id) {
    auto found = announced_.find(id);
    if (found == announced_.end()) return;
    AnnouncedToolCall& call = found->second;
    if (const std::string* kind = stringMember(update, "kind")) call.kind = *kind;
    // Stored {"path":"a"} and an update of {"content":"x"} give both keys; a key found in both
    // takes the update's value.
    call.rawInput = mergedObject(call.rawInput, update["rawInput"]);
    // A missing or empty list keeps the earlier locations, so a status-only update does not wipe
    // them.
    if (std::vector<std::string> locations = locationPaths(update["locations"]); !locations.empty())
        call.locations = std::move(locations);
    // Rebuilt from the merged view, because the tool name and the canonical keys depend on a kind,
    // input and locations that may each have just changed.
    toolCalls_.insert_or_assign(id,
                                ToolCall{.toolCallID = id,
                                         .name = toolName(call.kind),
                                         .input = normalizedInput(call.kind, call.rawInput, call.locations),
                                         .parentToolCallID = std::nullopt});
    // Only an update that says something new of the call's edits pends them again: a bare status
    // repeated after the call finished must not report its edits a second time.
    if (update["kind"] || update["rawInput"] || update["locations"]) pendEdits(id, call);
}

void GrokACPDecoder::pendEdits(const std::string& id, const AnnouncedToolCall& call) {
    if (!editsFiles(call.kind)) return;
    const std::vector<std::string> paths = editPaths(call.kind, call.rawInput, call.locations);
    // A call that names no path keeps what an earlier view of it named.
    if (paths.empty()) return;
    std::vector<FileChange> changes;
    changes.reserve(paths.size());
    // The paths of one call share one change kind, so a move from "a" to "b" pends two renames,
    // one for each path.
    for (const std::string& path : paths)
        changes.push_back(FileChange{
            .path = path, .kind = changeKind(call.kind), .toolCallID = id, .diffHint = std::nullopt});
    // Replaces the list pended earlier for this id instead of adding to it, so a path named by two
    // updates is reported once.
    pendingFileChanges_.insert_or_assign(id, std::move(changes));
}

void GrokACPDecoder::complete(const std::string& id, const JSONValue& update, std::vector<Decoded>& out) {
    const bool failed = stringOr(update, "status", "") == "failed";
    // The finished call is emitted only if the id was announced, but the result that follows is
    // emitted in either case. File changes come last.
    if (auto found = toolCalls_.find(id); found != toolCalls_.end())
        out.push_back(Decoded{std::string(toolCallUpdateNative), kind::ToolCallCompleted{found->second}});
    out.push_back(
        Decoded{std::string(toolCallUpdateNative),
                kind::ToolResult{ToolResult{
                    .toolCallID = id, .content = toolOutput(update["content"]), .isError = failed}}});
    auto pending = pendingFileChanges_.find(id);
    if (pending == pendingFileChanges_.end()) return;
    // Taken out and erased before the failure check: a failed call's changes are discarded for
    // good, and a repeated final status finds nothing left to report.
    std::vector<FileChange> changes = std::move(pending->second);
    pendingFileChanges_.erase(pending);
    // A failed call changed nothing the transcript should claim.
    if (failed) return;
    for (FileChange& change : changes)
        out.push_back(Decoded{std::string(toolCallUpdateNative), kind::FileChange{std::move(change)}});
}

// Kinds without a line here, including the "other" that stands in for a missing kind, become
// "Tool".
std::string GrokACPDecoder::toolName(std::string_view kind) {
    if (kind == "execute") return "Bash";
    if (kind == "read") return "Read";
    if (kind == "edit" || kind == "delete" || kind == "move") return "Edit";
    if (kind == "search") return "Grep";
    if (kind == "fetch") return "WebFetch";
    if (kind == "think") return "Think";
    return "Tool";
}

// Keeps the agent's own keys and adds one canonical key per kind: for "execute", {"cmd":"ls"}
// becomes {"cmd":"ls","command":"ls"}. A rawInput that is not an object starts from an empty one.
JSONValue GrokACPDecoder::normalizedInput(std::string_view kind, const JSONValue& rawInput,
                                          const std::vector<std::string>& locations) {
    JSONObject input;
    if (const JSONObject* object = rawInput.objectValue()) input = *object;
    // The first key holding a string wins, even an empty string; the result is empty when none
    // does.
    auto firstString = [&](std::initializer_list<std::string_view> keys) -> std::string {
        for (std::string_view key : keys)
            if (const std::string* text = stringMember(rawInput, key)) return *text;
        return {};
    };
    // A key the agent already sent keeps its value, whatever its type.
    auto addIfMissing = [&](std::string_view key, JSONValue value) {
        if (!input.contains(key)) input.set(std::string(key), std::move(value));
    };
    if (kind == "execute") {
        std::string command = firstString({"command", "cmd"});
        // An agent may send the command line as a bare string: rawInput "ls" then gives
        // {"command":"ls"}. If no form matches, "command" is still added, but empty.
        if (command.empty() && !stringMember(rawInput, "command") && !stringMember(rawInput, "cmd"))
            if (const std::string* whole = rawInput.stringValue()) command = *whole;
        addIfMissing("command", std::move(command));
    } else if (kind == "edit" || kind == "delete" || kind == "move" || kind == "read") {
        // Without a known path no "file_path" is added, whereas the other kinds add their key with
        // an empty string.
        if (std::optional<std::string> path = canonicalPath(rawInput, locations))
            addIfMissing("file_path", std::move(*path));
    } else if (kind == "fetch") {
        addIfMissing("url", firstString({"url", "uri"}));
    } else if (kind == "search") {
        addIfMissing("query", firstString({"query", "pattern"}));
    }
    return JSONValue(std::move(input));
}

std::optional<std::string> GrokACPDecoder::canonicalPath(const JSONValue& rawInput,
                                                         const std::vector<std::string>& locations) {
    // The order sets the priority: {"path":"a","filePath":"b"} gives "a". Locations count only
    // when none of these keys holds a string.
    for (std::string_view key : {"file_path", "path", "filePath", "notebook_path"})
        if (const std::string* path = stringMember(rawInput, key)) return *path;
    if (!locations.empty()) return locations.front();
    return std::nullopt;
}

// For an edit or delete, locations replace the paths in the input. For a move the two are joined
// without repeats: locations ["b"] with {"source":"a","destination":"b"} give ["b","a"].
std::vector<std::string> GrokACPDecoder::editPaths(std::string_view kind, const JSONValue& rawInput,
                                                   const std::vector<std::string>& locations) {
    if (kind == "edit" || kind == "delete") {
        if (!locations.empty()) return locations;
        if (std::optional<std::string> path = canonicalPath(rawInput, {})) return {std::move(*path)};
        return {};
    }
    if (kind != "move") return {};
    std::vector<std::string> paths = locations;
    for (std::string_view key :
         {"source", "destination", "old_path", "new_path", "from", "to", "file_path", "path"})
        if (const std::string* path = stringMember(rawInput, key);
            path && std::find(paths.begin(), paths.end(), *path) == paths.end())
            paths.push_back(*path);
    return paths;
}

// Entries without a string "path" are skipped, and a missing or non-array value gives an empty
// list, which mergeUpdate reads as nothing new.
std::vector<std::string> GrokACPDecoder::locationPaths(const JSONValue* locations) {
    std::vector<std::string> paths;
    const JSONArray* list = locations ? locations->arrayValue() : nullptr;
    if (!list) return paths;
    for (const JSONValue& location : *list)
        if (const std::string* path = stringMember(location, "path")) paths.push_back(*path);
    return paths;
}

// Accepts an array of blocks, a single block or a bare string. Blocks are joined without a
// separator, unlike the pieces in toolOutput.
std::string GrokACPDecoder::contentText(const JSONValue* content) {
    if (!content) return {};
    if (const JSONArray* blocks = content->arrayValue()) {
        std::string text;
        for (const JSONValue& block : *blocks)
            if (const std::string* part = stringMember(block, "text")) text += *part;
        return text;
    }
    if (const std::string* text = stringMember(*content, "text")) return *text;
    if (const std::string* text = content->stringValue()) return *text;
    return {};
}

// Prefers readable text and otherwise hands back the content unchanged, so output that holds no
// text still reaches the result.
JSONValue GrokACPDecoder::toolOutput(const JSONValue* content) {
    if (!content) return JSONValue(nullptr);
    const JSONArray* items = content->arrayValue();
    if (!items) return *content;
    std::string joined;
    bool any = false;
    for (const JSONValue& item : *items) {
        const std::string* text = nullptr;
        // The text may be wrapped one level down, as {"content":{"text":"a"}}, or sit directly on
        // the item; the wrapped form is tried first.
        if (const JSONValue* nested = item["content"]) text = stringMember(*nested, "text");
        if (!text) text = stringMember(item, "text");
        if (!text) continue;
        // `any` is tested and not whether `joined` is empty, so an empty first piece still gets
        // its line: "" and "b" give a line feed followed by "b".
        if (any) joined += '\n';
        joined += *text;
        any = true;
    }
    if (joined.empty()) return *content;
    return JSONValue(std::move(joined));
}

// The merge is one level deep: a nested object in the update replaces the stored one whole. If
// either side is not an object, the update replaces everything.
JSONValue GrokACPDecoder::mergedObject(const JSONValue& stored, const JSONValue* update) {
    if (!update) return stored;
    const JSONObject* base = stored.objectValue();
    const JSONObject* changes = update->objectValue();
    if (!base || !changes) return *update;
    JSONObject merged = *base;
    for (const auto& [key, value] : *changes)
        merged.set(key, value);
    return JSONValue(std::move(merged));
}

} // namespace morvane
