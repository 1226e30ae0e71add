/*
 * Turns the output of the CLI, one JSON line at a time, into a list of typed events. Each line is
 * parsed once and passed by its top-level type to a decoder that appends to the list, and shapes
 * that are not recognised are mostly kept as raw events. Some state lives across lines: the
 * streaming blocks and message id that give deltas their context, the tool calls already
 * announced, and the file changes waiting for a tool result. One instance must therefore see the
 * lines of a run in their order. Large parts are moved out of the parsed line, so the order of
 * reads inside a method matters as well.
 */
#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"

#include <limits>
#include <utility>

namespace morvane {

namespace {

using Decoded = ClaudeStreamDecoder::Decoded;
using StreamingBlock = ClaudeStreamDecoder::StreamingBlock;

// Used when a line lacks an id or a name, so that its event can still be emitted.
constexpr std::string_view unknownMessageID = "msg-unknown";
constexpr std::string_view unknownToolCallID = "toolu-unknown";
constexpr std::string_view unknownToolName = "unknown";
// How the CLI says that the session it was told to resume does not exist: the reason code of
// its result line, and the start of the sentence in its `errors` (which older CLIs wrote alone).
constexpr std::string_view resumeTargetNotFound = "resume_target_not_found";
// Compared as a prefix, so whatever follows these words in the sentence does not matter.
constexpr std::string_view unknownSessionSentence = "No conversation found with session ID";

// Readers of one key. Every one of them takes a possibly absent value and gives absent for a
// missing key, a value of another JSON type, or a value that is not an object, so that nested
// keys chain without checks in between.

const JSONValue* anyAt(const JSONValue* value, std::string_view key) {
    return value ? (*value)[key] : nullptr;
}

// The pointer leads into the parsed line and is good only until that member is moved out or the
// line is gone.
const std::string* stringAt(const JSONValue* value, std::string_view key) {
    const JSONValue* member = anyAt(value, key);
    return member ? member->stringValue() : nullptr;
}

// Gives a copy, which stays usable after the line has been moved into an event.
std::optional<std::string> optionalStringAt(const JSONValue* value, std::string_view key) {
    const std::string* s = stringAt(value, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The fallback stands for a missing key or a value that is no string; an empty string that is
// present is returned as it is.
std::string stringAt(const JSONValue* value, std::string_view key, std::string_view fallback) {
    const std::string* s = stringAt(value, key);
    return s ? *s : std::string(fallback);
}

std::optional<std::int64_t> intAt(const JSONValue* value, std::string_view key) {
    const JSONValue* member = anyAt(value, key);
    return member ? member->intValue() : std::nullopt;
}

std::optional<bool> boolAt(const JSONValue* value, std::string_view key) {
    const JSONValue* member = anyAt(value, key);
    return member ? member->boolValue() : std::nullopt;
}

std::optional<double> numberAt(const JSONValue* value, std::string_view key) {
    const JSONValue* member = anyAt(value, key);
    return member ? member->numberValue() : std::nullopt;
}

// The parsed line belongs to the decoder alone, so the parts that go into events (tool inputs,
// tool results, long texts, whole lines) are moved out of it instead of copied; a tool result
// can be most of a line's bytes. Only a key that has been read for the last time is taken.
JSONValue take(const JSONValue* value) {
    // The cast is allowed because the line is a non-const local of decode. The key stays in its
    // object with a moved-from value, so a line that is to be kept whole as a raw event must not
    // have had anything taken from it.
    return std::move(*const_cast<JSONValue*>(value));
}

// A missing key and an empty string both come back as an empty string; a caller that must tell
// them apart has to check with stringAt first.
std::string takeString(const JSONValue* value, std::string_view key) {
    const std::string* s = stringAt(value, key);
    return s ? std::move(*const_cast<std::string*>(s)) : std::string();
}

// Gives the array itself rather than a copy, so that the blocks in it can be moved out one by one.
JSONArray* mutableArrayAt(JSONValue* value, std::string_view key) {
    const JSONValue* member = anyAt(value, key);
    return member ? const_cast<JSONValue*>(member)->mutableArray() : nullptr;
}

void appendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD, so that
// a line that is not JSON can still be kept as a JSON string.
std::string repairedUTF8(std::string_view bytes) {
    // For the bytes 41 E2 82 42, the 41 is copied, E2 announces three bytes, 82 fits and 42 does
    // not. The two bytes E2 82 become one U+FFFD, and 42 is then read afresh as the letter B.
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Only the second byte ever has a narrower range. After E0 and F0 it shuts out overlong
        // forms, after ED the surrogates, and after F4 the code points above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte, or a lead that is never valid, is replaced on its own,
            // and reading goes on at the very next byte.
            appendReplacement(out);
            ++i;
            continue;
        }
        std::size_t valid = 1;
        // The check against n ends a sequence cut off by the end of the input; it then counts as
        // ill-formed.
        while (valid < length && i + valid < n) {
            const unsigned char c = p[i + valid];
            const unsigned char lo = valid == 1 ? low : 0x80;
            const unsigned char hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.data() + i, length);
        else
            appendReplacement(out);
        // Moves past the bytes that fitted, not past the one that broke the sequence, since that
        // may begin a character of its own. valid is at least 1, so the loop always advances.
        i += valid;
    }
    return out;
}

void pushRaw(std::vector<Decoded>& out, std::optional<std::string> nativeType, JSONValue native) {
    out.push_back(Decoded{std::move(nativeType), kind::Raw{{std::move(native)}}});
}

// Holds at the limit instead of wrapping: the maximum plus 1 stays the maximum. A sum can overflow
// only when both numbers have the same sign, so the sign of b alone tells which limit was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

} // namespace

// Bad input does not throw a JSONError at the caller: a line that does not parse comes back as one
// raw event without a native type. An empty line gives no event, and neither do some well-formed
// lines.
std::vector<Decoded> ClaudeStreamDecoder::decode(std::string_view line) {
    std::vector<Decoded> out;
    if (line.empty()) return out;

    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (const JSONError&) {
        pushRaw(out, std::nullopt, JSONValue(repairedUTF8(line)));
        return out;
    }
    // Valid JSON that is not an object is kept as its text, so a line holding just 42 becomes the
    // raw string "42" and not a number.
    if (!value.objectValue()) {
        pushRaw(out, std::nullopt, JSONValue(repairedUTF8(line)));
        return out;
    }

    const std::string* typePointer = stringAt(&value, "type");
    if (!typePointer) {
        pushRaw(out, std::nullopt, std::move(value));
        return out;
    }
    // Copied, because typePointer leads into value, and value is about to be taken apart or moved.
    const std::string type = *typePointer;
    if (type == "system") {
        decodeSystem(value, out);
    } else if (type == "assistant") {
        decodeAssistant(value, out);
    } else if (type == "user") {
        decodeUser(value, out);
    } else if (type == "stream_event") {
        const std::string* eventType = stringAt(anyAt(&value, "event"), "type");
        // The event type becomes part of the native type, as in "stream_event/message_start"; a
        // question mark fills in when there is none.
        decodeStreamEvent(value, "stream_event/" + (eventType ? *eventType : std::string("?")), out);
    } else if (type == "result") {
        decodeResult(value, out);
    } else if (type == "rate_limit_event") {
        decodeRateLimit(value, out);
    } else {
        pushRaw(out, type, std::move(value));
    }
    return out;
}

void ClaudeStreamDecoder::decodeSystem(JSONValue& line, std::vector<Decoded>& out) {
    const std::string* subtype = stringAt(&line, "subtype");
    std::string nativeType = "system/" + (subtype ? *subtype : std::string("?"));

    if (subtype && *subtype == "init") {
        // Only the first init line starts the session; later ones give no event at all, not even a
        // raw one.
        if (sawInit_) return;
        sawInit_ = true;
        SessionStarted started{
            .backendSessionID = stringAt(&line, "session_id", ""),
            .model = stringAt(&line, "model", ""),
            .cwd = stringAt(&line, "cwd", ""),
            .toolNames = {},
        };
        if (const JSONValue* tools = anyAt(&line, "tools"); tools && tools->arrayValue()) {
            started.toolNames.reserve(tools->arrayValue()->size());
            // Entries of the list that are not strings are passed over, so toolNames can be
            // shorter than the array.
            for (const JSONValue& tool : *tools->arrayValue())
                if (const std::string* name = tool.stringValue()) started.toolNames.push_back(*name);
        }
        out.push_back(Decoded{std::move(nativeType), kind::SessionStarted{std::move(started)}});
        return;
    }
    if (subtype && *subtype == "api_retry") {
        // The sentence must be built first, since the next statement moves the line it is read
        // from into the event.
        std::string message = apiRetryMessage(line);
        out.push_back(Decoded{std::move(nativeType),
                              kind::Error{AgentError{true, std::move(message), std::move(line)}}});
        return;
    }
    pushRaw(out, std::move(nativeType), std::move(line));
}

// Handles the complete message, whose chunks are marked false for not partial, while those from
// the stream are marked true. The id and the parent are copied before the blocks are moved from. A
// message without a content array gives no event.
void ClaudeStreamDecoder::decodeAssistant(JSONValue& line, std::vector<Decoded>& out) {
    static const std::string nativeType = "assistant";
    const JSONValue* message = anyAt(&line, "message");
    const std::string messageID = stringAt(message, "id", unknownMessageID);
    const std::optional<std::string> parent = optionalStringAt(&line, "parent_tool_use_id");

    JSONArray* blocks = mutableArrayAt(const_cast<JSONValue*>(message), "content");
    if (!blocks) return;
    for (JSONValue& block : *blocks) {
        const std::string* blockType = stringAt(&block, "type");
        if (blockType && *blockType == "text") {
            out.push_back(Decoded{nativeType, kind::AssistantText{TextChunk{
                                                  messageID, takeString(&block, "text"), false, parent}}});
        } else if (blockType && *blockType == "thinking") {
            // The text is looked for under "thinking" first, and under "text" only when that key
            // holds no string.
            std::string text =
                stringAt(&block, "thinking") ? takeString(&block, "thinking") : takeString(&block, "text");
            out.push_back(
                Decoded{nativeType, kind::Thinking{TextChunk{messageID, std::move(text), false, parent}}});
        } else if (blockType && *blockType == "tool_use") {
            // A call without input gets an empty object, so that readers of the input still find
            // an object.
            const JSONValue* input = anyAt(&block, "input");
            ToolCall call{
                .toolCallID = stringAt(&block, "id", unknownToolCallID),
                .name = stringAt(&block, "name", unknownToolName),
                .input = input ? take(input) : JSONValue(JSONObject()),
                .parentToolCallID = parent,
            };
            // Both the change and the id are derived here because the call is moved into its
            // completed event below.
            std::optional<FileChange> change = inferredFileChange(call);
            std::string id = call.toolCallID;
            // When partial messages were streamed, the start of this call has already been
            // announced by decodeContentBlockStart. The insert fails then, and only the completed
            // event follows; otherwise both events come from this line.
            if (startedToolCallIDs_.insert(call.toolCallID).second)
                out.push_back(Decoded{nativeType, kind::ToolCallStarted{call}});
            out.push_back(Decoded{nativeType, kind::ToolCallCompleted{std::move(call)}});
            // At this point the tool has only been asked for. The change is held under the call's
            // id until decodeUser sees the result.
            if (change) pendingFileChanges_.insert_or_assign(std::move(id), std::move(*change));
        } else {
            pushRaw(out, nativeType, std::move(block));
        }
    }
}

// Tool results reach the decoder inside user lines. Each one gives a result event, followed by the
// file change of its call if one was waiting and the tool did not fail.
void ClaudeStreamDecoder::decodeUser(JSONValue& line, std::vector<Decoded>& out) {
    static const std::string nativeType = "user";
    JSONArray* blocks = mutableArrayAt(const_cast<JSONValue*>(anyAt(&line, "message")), "content");
    if (!blocks) {
        // A plain text prompt echoed back, for one: nothing here is a tool result.
        pushRaw(out, nativeType, std::move(line));
        return;
    }
    for (JSONValue& block : *blocks) {
        const std::string* blockType = stringAt(&block, "type");
        if (!blockType || *blockType != "tool_result") {
            // Only this block goes out as raw, and the other blocks of the line are still decoded.
            pushRaw(out, nativeType, std::move(block));
            continue;
        }
        const JSONValue* content = anyAt(&block, "content");
        morvane::ToolResult result{
            .toolCallID = stringAt(&block, "tool_use_id", unknownToolCallID),
            .content = content ? take(content) : JSONValue(),
            .isError = boolAt(&block, "is_error").value_or(false),
        };
        // The flag and the lookup come before the result is moved into its event, because both
        // read from it.
        const bool failed = result.isError;
        auto pending = pendingFileChanges_.find(result.toolCallID);
        out.push_back(Decoded{nativeType, kind::ToolResult{std::move(result)}});
        if (pending == pendingFileChanges_.end()) continue;
        // A failed write changed nothing, so its change is dropped rather than kept waiting.
        if (!failed) out.push_back(Decoded{nativeType, kind::FileChange{std::move(pending->second)}});
        // Erased on success and failure alike, so a second result with the same id cannot report
        // the change again.
        pendingFileChanges_.erase(pending);
    }
}

// Keeps the streaming state that the delta and block decoders rely on. The starts and stops of
// messages and blocks mostly just update it, while the deltas give the visible events.
void ClaudeStreamDecoder::decodeStreamEvent(JSONValue& line, std::string nativeType,
                                            std::vector<Decoded>& out) {
    const JSONValue* event = anyAt(&line, "event");
    const std::string* eventType = stringAt(event, "type");
    if (!eventType) {
        pushRaw(out, std::move(nativeType), std::move(line));
        return;
    }
    if (*eventType == "content_block_delta") {
        decodeContentBlockDelta(line, nativeType, out);
    } else if (*eventType == "content_block_start") {
        decodeContentBlockStart(line, nativeType, out);
    } else if (*eventType == "content_block_stop") {
        // Input deltas that still arrive for this index afterwards find no block and are dropped.
        if (std::optional<std::int64_t> index = intAt(event, "index")) streamingBlocks_.erase(*index);
    } else if (*eventType == "message_start") {
        // Deltas are given the message id and the parent stored here, so both are replaced with
        // every new message, even by absent values. The blocks are cleared because an index only
        // has meaning within one message.
        currentMessageID_ = optionalStringAt(anyAt(event, "message"), "id");
        currentParentToolCallID_ = optionalStringAt(&line, "parent_tool_use_id");
        streamingBlocks_.clear();
    } else if (*eventType == "message_delta" || *eventType == "message_stop") {
        // The complete "assistant" line carries what these would add.
    } else {
        pushRaw(out, std::move(nativeType), std::move(line));
    }
}

// Remembers what kind of block sits at an index, so that later deltas, which name only the index,
// can be matched to it. A text or thinking block gives no event yet; a tool call is announced at
// once.
void ClaudeStreamDecoder::decodeContentBlockStart(JSONValue& line, const std::string& nativeType,
                                                  std::vector<Decoded>& out) {
    const JSONValue* event = anyAt(&line, "event");
    const std::optional<std::int64_t> index = intAt(event, "index");
    const JSONValue* block = anyAt(event, "content_block");
    const std::string* blockType = stringAt(block, "type");
    if (!index || !blockType) {
        pushRaw(out, nativeType, std::move(line));
        return;
    }
    if (*blockType == "text") {
        streamingBlocks_.insert_or_assign(*index, StreamingBlock{StreamingBlock::Text{}});
    } else if (*blockType == "thinking") {
        streamingBlocks_.insert_or_assign(*index, StreamingBlock{StreamingBlock::Thinking{}});
    } else if (*blockType == "tool_use") {
        std::string id = stringAt(block, "id", unknownToolCallID);
        std::string name = stringAt(block, "name", unknownToolName);
        // Stored before the check for a repeated id below, so input deltas find their call even
        // when its start is not announced again. The block gets copies, which leaves id and name
        // free to be moved into the event.
        streamingBlocks_.insert_or_assign(*index, StreamingBlock{StreamingBlock::ToolUse{id, name}});
        if (!startedToolCallIDs_.insert(id).second) return;
        const JSONValue* input = anyAt(block, "input");
        out.push_back(
            Decoded{nativeType, kind::ToolCallStarted{ToolCall{
                                    .toolCallID = std::move(id),
                                    .name = std::move(name),
                                    .input = input ? take(input) : JSONValue(JSONObject()),
                                    .parentToolCallID = optionalStringAt(&line, "parent_tool_use_id"),
                                }}});
    } else {
        // Nothing has been taken from the line on this path, so it is still whole.
        pushRaw(out, nativeType, std::move(line));
    }
}

void ClaudeStreamDecoder::decodeContentBlockDelta(JSONValue& line, const std::string& nativeType,
                                                  std::vector<Decoded>& out) {
    const JSONValue* event = anyAt(&line, "event");
    const JSONValue* delta = anyAt(event, "delta");
    const std::string* deltaType = stringAt(delta, "type");
    if (!deltaType) {
        pushRaw(out, nativeType, std::move(line));
        return;
    }
    // Builds a partial chunk. The message id and the parent come from the last message_start, not
    // from this line.
    auto chunk = [&](std::string_view key) {
        return TextChunk{currentMessageID_ ? *currentMessageID_ : std::string(unknownMessageID),
                         takeString(delta, key), true, currentParentToolCallID_};
    };
    if (*deltaType == "text_delta") {
        out.push_back(Decoded{nativeType, kind::AssistantText{chunk("text")}});
    } else if (*deltaType == "thinking_delta") {
        out.push_back(Decoded{nativeType, kind::Thinking{chunk("thinking")}});
    } else if (*deltaType == "input_json_delta") {
        // The delta names its block by index, while the event needs the id of the call. If a tool
        // call was started at index 1, a fragment for index 1 goes out under that call's id. A
        // fragment without an index, or for a block that is not a known tool call, is dropped
        // without a raw event.
        const std::optional<std::int64_t> index = intAt(event, "index");
        if (!index) return;
        auto found = streamingBlocks_.find(*index);
        if (found == streamingBlocks_.end()) return;
        const auto* toolUse = std::get_if<StreamingBlock::ToolUse>(&found->second.kind);
        if (!toolUse) return;
        out.push_back(Decoded{nativeType, kind::ToolCallInputDelta{ToolInputDelta{
                                              toolUse->id, takeString(delta, "partial_json")}}});
    } else if (*deltaType == "signature_delta") {
        // Signs a thinking block for the vendor's own use; nothing to show.
    } else {
        pushRaw(out, nativeType, std::move(line));
    }
}

// Ends a turn in one of two ways. A success gives the usage, if present, and then a completed
// turn; anything else gives the usage, then an error if reasons were listed, and last a finished
// run.
void ClaudeStreamDecoder::decodeResult(JSONValue& line, std::vector<Decoded>& out) {
    static const std::string nativeType = "result";
    std::optional<Usage> usage;
    if (const JSONValue* native = anyAt(&line, "usage")) {
        std::optional<std::int64_t> context;
        // The last entry of the iterations is preferred for the size of the context. The usage as
        // a whole is used only when there is no such entry or its counts do not add up to more
        // than zero.
        if (const JSONValue* iterations = anyAt(native, "iterations");
            iterations && iterations->arrayValue() && !iterations->arrayValue()->empty())
            context = singleCallContext(&iterations->arrayValue()->back());
        if (!context) context = singleCallContext(native);
        usage = Usage{
            .inputTokens = intAt(native, "input_tokens"),
            .cachedInputTokens = intAt(native, "cache_read_input_tokens"),
            .cacheCreationInputTokens = intAt(native, "cache_creation_input_tokens"),
            .outputTokens = intAt(native, "output_tokens"),
            .reasoningTokens = std::nullopt,
            .costUSD = numberAt(&line, "total_cost_usd"),
            .contextInputTokens = context,
        };
        // Copied here because the same usage is moved into the closing event further down.
        out.push_back(Decoded{nativeType, kind::Usage{*usage}});
    }

    const std::string* subtype = stringAt(&line, "subtype");
    const bool isError = boolAt(&line, "is_error").value_or(false);
    // Both signs must agree: a "success" line that also sets is_error takes the path for failed
    // runs.
    if (subtype && *subtype == "success" && !isError) {
        out.push_back(Decoded{nativeType, kind::TurnCompleted{TurnCompleted{
                                              .stopReason = optionalStringAt(&line, "stop_reason"),
                                              .usage = std::move(usage),
                                          }}});
        return;
    }
    // The run loop settles the final outcome (an interrupt, say); here only what the line says.
    const bool maxTurns = subtype && *subtype == "error_max_turns";
    // The reasons the CLI gives for an errored run, one sentence each; a run that used up its
    // turns says so by its outcome.
    std::string reasons;
    // Non-empty strings are joined by line breaks, so ["a", "", 7, "b"] becomes "a" and "b" on two
    // lines. Each one is also checked for the sentence about the unknown session.
    if (const JSONValue* errors = anyAt(&line, "errors"); errors && errors->arrayValue()) {
        for (const JSONValue& error : *errors->arrayValue()) {
            const std::string* text = error.stringValue();
            if (!text || text->empty()) continue;
            if (text->starts_with(unknownSessionSentence)) reportedUnknownSession_ = true;
            if (!reasons.empty()) reasons += "\n";
            reasons += *text;
        }
    }
    // The reason code and the sentence each suffice to set the flag, and this method never clears
    // it.
    if (const std::string* reason = stringAt(&line, "startup_failure_reason");
        reason && *reason == resumeTargetNotFound)
        reportedUnknownSession_ = true;
    // The dereference of errors relies on reasons: it can hold text only if that key was found as
    // an array. A run that ended on its turn limit skips this event even when reasons were listed.
    if (!reasons.empty() && !maxTurns)
        out.push_back(Decoded{nativeType, kind::Error{AgentError{.recoverable = false,
                                                                 .message = std::move(reasons),
                                                                 .native = *anyAt(&line, "errors")}}});

    // Checked before taking, so that a missing result stays absent instead of turning into an
    // empty text.
    std::optional<std::string> finalText;
    if (stringAt(&line, "result")) finalText = takeString(&line, "result");
    out.push_back(Decoded{
        nativeType, kind::RunFinished{RunFinished{
                        .outcome = maxTurns ? RunFinished::Outcome::maxTurns : RunFinished::Outcome::errored,
                        .finalText = std::move(finalText),
                        .totalUsage = std::move(usage),
                        .durationMs = intAt(&line, "duration_ms"),
                        .waitingOnBackground = false,
                    }}});
}

// Always gives exactly one event. If the info object is missing, the readers pass the null along
// and every field is simply absent.
void ClaudeStreamDecoder::decodeRateLimit(const JSONValue& line, std::vector<Decoded>& out) {
    const JSONValue* info = anyAt(&line, "rate_limit_info");
    std::optional<Date> resetsAt;
    if (std::optional<std::int64_t> seconds = intAt(info, "resetsAt"))
        resetsAt = Date::fromOutsideUnixSeconds(static_cast<double>(*seconds));
    out.push_back(Decoded{"rate_limit_event", kind::RateLimit{RateLimit{
                                                  .status = optionalStringAt(info, "status"),
                                                  .rateLimitType = optionalStringAt(info, "rateLimitType"),
                                                  .resetsAt = resetsAt,
                                                  .isUsingOverage = boolAt(info, "isUsingOverage"),
                                                  .overageStatus = optionalStringAt(info, "overageStatus"),
                                              }}});
}

// With the error "overloaded", status 529, attempt 2 and max_retries 10, the sentence is
// "Anthropic API overloaded (529) — retrying 2/10". A message in the line that is not empty is
// returned unchanged, without the count of attempts.
std::string ClaudeStreamDecoder::apiRetryMessage(const JSONValue& line) {
    if (const std::string* message = stringAt(&line, "message"); message && !message->empty())
        return *message;

    const std::optional<std::int64_t> status = intAt(&line, "error_status");
    const std::string* error = stringAt(&line, "error");
    // An empty error counts as a missing one, otherwise the sentence would have a gap where its
    // text belongs.
    if (error && error->empty()) error = nullptr;

    std::string sentence;
    if (!status && !error)
        sentence = "Anthropic API retry";
    else if (!status)
        sentence = "Anthropic API " + *error;
    else if (!error)
        sentence = "Anthropic API error " + std::to_string(*status);
    else
        sentence = "Anthropic API " + *error + " (" + std::to_string(*status) + ")";

    // Without an attempt number nothing is added, even if max_retries is there.
    if (std::optional<std::int64_t> attempt = intAt(&line, "attempt")) {
        if (std::optional<std::int64_t> maxRetries = intAt(&line, "max_retries"))
            sentence += " \u2014 retrying " + std::to_string(*attempt) + "/" + std::to_string(*maxRetries);
        else
            sentence += " \u2014 retry " + std::to_string(*attempt);
    }
    return sentence;
}

// Judges by the tool's name and input alone and never looks at the disk, so a Write counts as an
// add even where the file already existed. Other tools, and calls without a path string, give no
// change.
std::optional<FileChange> ClaudeStreamDecoder::inferredFileChange(const ToolCall& call) {
    std::string_view key;
    FileChange::ChangeKind changeKind = FileChange::ChangeKind::update;
    if (call.name == "Write") {
        key = "file_path";
        changeKind = FileChange::ChangeKind::add;
    } else if (call.name == "Edit" || call.name == "MultiEdit") {
        key = "file_path";
    } else if (call.name == "NotebookEdit") {
        key = "notebook_path";
    } else {
        return std::nullopt;
    }
    const std::string* path = stringAt(&call.input, key);
    if (!path) return std::nullopt;
    return FileChange{*path, changeKind, call.toolCallID, std::nullopt};
}

// Adds up the input side only, with missing counts taken as zero: 12 fresh, 30000 read from the
// cache and 500 written to it make 30512. Output tokens are not part of it.
std::optional<std::int64_t> ClaudeStreamDecoder::singleCallContext(const JSONValue* value) {
    if (!value) return std::nullopt;
    // Counts come from outside: an absurd one must not overflow the sum.
    std::int64_t sum = 0;
    for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
        sum = saturatingAdd(sum, intAt(value, key).value_or(0));
    // A sum of zero or less is treated as unknown, which lets decodeResult fall back to the whole
    // usage.
    if (sum > 0) return sum;
    return std::nullopt;
}

} // namespace morvane
