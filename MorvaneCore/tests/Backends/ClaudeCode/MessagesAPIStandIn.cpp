/*
 * Serves scripted Messages API replies on the loopback interface, so that a test can drive a
 * client without the real service. The test queues turns; a POST to /v1/messages is recorded,
 * draws the next place of a marked script or of the main one, and is answered as one JSON message
 * or as an event stream, as its "stream" member asks. A place can also be a hold, at which the
 * connection's coroutine is suspended until the test releases it. The test's thread and the
 * server's handlers share State, whose mutex is not held across a co_await.
 */
#include "MessagesAPIStandIn.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "LoopbackHTTPServer.h"
#include "StandInHolds.h"
#include "StandInReplies.h"

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests of a long conversation carry its whole history; the parser's own 1 MB default
// would cut a test off mid-turn.
constexpr std::uint64_t maxRequestBodyBytes = 64ull << 20;

// Goes with JSON and streamed replies alike. The value is fixed, so it cannot tell one reply from
// another.
StandInHeaders requestIDHeader() {
    return {{"request-id", "req_standin"}};
}

// Both cache counts are zero, so a client that adds up the input counts gets inputTokens alone.
JSONValue usage(std::size_t inputTokens, std::size_t outputTokens) {
    return JSONValue::object({{"input_tokens", JSONValue(std::uint64_t(inputTokens))},
                              {"cache_creation_input_tokens", 0},
                              {"cache_read_input_tokens", 0},
                              {"output_tokens", JSONValue(std::uint64_t(outputTokens))}});
}

// An estimate of one token per four bytes of text, thinking and serialized tool input. Signatures,
// tool names and call ids are not counted.
std::size_t outputTokens(const StandInTurn& turn) {
    std::size_t bytes = 0;
    for (const auto& block : turn.blocks) {
        if (auto* text = std::get_if<StandInText>(&block)) bytes += text->text.size();
        if (auto* thinking = std::get_if<StandInThinking>(&block)) bytes += thinking->thinking.size();
        if (auto* call = std::get_if<StandInToolUse>(&block)) bytes += call->input.canonicalString().size();
    }
    // The added one keeps an empty turn from reporting zero. Twelve bytes of text give 12 / 4 + 1
    // = 4.
    return bytes / 4 + 1;
}

// std::get throws for a block that is none of the three kinds, so a new kind needs a branch here
// and in both chains of eventStream.
JSONValue completeBlock(const StandInBlock& block) {
    if (auto* text = std::get_if<StandInText>(&block))
        return JSONValue::object({{"type", "text"}, {"text", text->text}});
    if (auto* thinking = std::get_if<StandInThinking>(&block))
        return JSONValue::object(
            {{"type", "thinking"}, {"thinking", thinking->thinking}, {"signature", thinking->signature}});
    const auto& call = std::get<StandInToolUse>(block);
    return JSONValue::object(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
}

// The vendor's streaming form of one assistant message.
std::string eventStream(const StandInTurn& turn, std::string_view model, std::string_view messageID,
                        std::size_t inputTokens) {
    // The records must keep their order: message_start, ping, then start, deltas and stop for each
    // block, then message_delta and message_stop. The whole stream is built in memory before a
    // byte is sent.
    std::string out;
    // Opens with no content, a null stop reason and an output count of 1; the real stop reason and
    // output count follow in message_delta.
    out +=
        eventRecord("message_start",
                    JSONValue::object({{"type", "message_start"},
                                       {"message", JSONValue::object({{"id", messageID},
                                                                      {"type", "message"},
                                                                      {"role", "assistant"},
                                                                      {"model", model},
                                                                      {"content", JSONArray{}},
                                                                      {"stop_reason", nullptr},
                                                                      {"stop_sequence", nullptr},
                                                                      {"usage", usage(inputTokens, 1)}})}}));
    out += eventRecord("ping", JSONValue::object({{"type", "ping"}}));
    for (std::size_t i = 0; i < turn.blocks.size(); ++i) {
        // The index ties a block's start, deltas and stop together, and equals the block's
        // position in the turn.
        const JSONValue index(std::uint64_t{i});
        const auto& block = turn.blocks[i];
        auto delta = [&](JSONValue body) {
            out += eventRecord(
                "content_block_delta",
                JSONValue::object({{"type", "content_block_delta"}, {"index", index}, {"delta", body}}));
        };
        // The opening form carries the block's fixed members and leaves its content empty. A
        // client appends the deltas to it, so content given here as well would show up twice.
        JSONValue opening;
        if (std::get_if<StandInText>(&block)) {
            opening = JSONValue::object({{"type", "text"}, {"text", ""}});
        } else if (std::get_if<StandInThinking>(&block)) {
            opening = JSONValue::object({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
        } else {
            const auto& call = std::get<StandInToolUse>(block);
            opening = JSONValue::object(
                {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", JSONObject{}}});
        }
        out += eventRecord("content_block_start", JSONValue::object({{"type", "content_block_start"},
                                                                     {"index", index},
                                                                     {"content_block", opening}}));
        if (auto* text = std::get_if<StandInText>(&block)) {
            // The client gets the full text only by joining the deltas in order; 24 is the piece
            // size handed to utf8Pieces.
            for (auto& piece : utf8Pieces(text->text, 24))
                delta(JSONValue::object({{"type", "text_delta"}, {"text", piece}}));
        } else if (auto* thinking = std::get_if<StandInThinking>(&block)) {
            for (auto& piece : utf8Pieces(thinking->thinking, 24))
                delta(JSONValue::object({{"type", "thinking_delta"}, {"thinking", piece}}));
            // The signature follows the thinking text in a single delta, and is sent even when it
            // is empty.
            delta(JSONValue::object({{"type", "signature_delta"}, {"signature", thinking->signature}}));
        } else {
            const auto json = std::get<StandInToolUse>(block).input.canonicalString();
            // Halves the serialized input, rounding up, so a single piece is no complete JSON and
            // the client has to join them before parsing. Seven bytes give a piece size of (7 + 1)
            // / 2 = 4. The lower bound of 1 keeps the size from being zero for an empty string.
            for (auto& piece : utf8Pieces(json, std::max<std::size_t>(1, (json.size() + 1) / 2)))
                delta(JSONValue::object({{"type", "input_json_delta"}, {"partial_json", piece}}));
        }
        out += eventRecord("content_block_stop",
                           JSONValue::object({{"type", "content_block_stop"}, {"index", index}}));
    }
    // The stop reason reaches a streaming client only here. The usage carries the output count
    // alone, since message_start already gave the input count.
    out += eventRecord(
        "message_delta",
        JSONValue::object(
            {{"type", "message_delta"},
             {"delta", JSONValue::object({{"stop_reason", turn.stopReason}, {"stop_sequence", nullptr}})},
             {"usage",
              JSONValue::object({{"output_tokens", JSONValue(std::uint64_t(outputTokens(turn)))}})}}));
    out += eventRecord("message_stop", JSONValue::object({{"type", "message_stop"}}));
    return out;
}

// The unstreamed counterpart of eventStream: same blocks in the same order, same stop reason and
// same token estimates, so a test can expect equal results from both.
JSONValue wholeMessage(const StandInTurn& turn, std::string_view model, std::string_view messageID,
                       std::size_t inputTokens) {
    JSONArray content;
    for (const auto& block : turn.blocks)
        content.push_back(completeBlock(block));
    return JSONValue::object({{"id", messageID},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", std::move(content)},
                              {"stop_reason", turn.stopReason},
                              {"stop_sequence", nullptr},
                              {"usage", usage(inputTokens, outputTokens(turn))}});
}

// Shared by scripted refusals and by the errors replyTo raises itself, so a client parses both the
// same way.
JSONValue errorBody(std::string_view type, std::string_view message) {
    return JSONValue::object(
        {{"type", "error"}, {"error", JSONValue::object({{"type", type}, {"message", message}})}});
}

} // namespace

// An empty string still makes a text block here, unlike in toolUse.
StandInTurn StandInTurn::text(std::string text) {
    return {.blocks = {StandInText{std::move(text)}}, .stopReason = "end_turn"};
}

StandInTurn StandInTurn::toolUse(std::string text, StandInToolUse call) {
    StandInTurn turn{.blocks = {}, .stopReason = "tool_use"};
    // Text comes before the call, as a remark leading up to it; an empty text adds no block, so
    // the call then has index 0.
    if (!text.empty()) turn.blocks.emplace_back(StandInText{std::move(text)});
    turn.blocks.emplace_back(std::move(call));
    return turn;
}

// Leaves the blocks empty, which does no harm because replyWith looks at the failure before it
// looks at them.
StandInTurn StandInTurn::refusal(StandInFailure failure) {
    StandInTurn turn;
    turn.failure = std::move(failure);
    return turn;
}

// The name is looked up as given, without folding its case. A missing header reads as an empty
// string, the same as a header sent empty.
std::string StandInRequest::header(std::string_view lowerCaseName) const {
    auto it = headers.find(std::string(lowerCaseName));
    return it == headers.end() ? std::string() : it->second;
}

// The pointer leads into this request's own JSON, so it must not be used after the request is
// gone. Null means that the body is not JSON, that it has no messages array, or that no message
// has the role.
const JSONValue* StandInRequest::lastMessage(std::string_view role) const {
    if (!json) return nullptr;
    const JSONValue* messages = (*json)["messages"];
    if (!messages || !messages->arrayValue()) return nullptr;
    const auto& list = *messages->arrayValue();
    // Searches from the end: with the roles user, assistant, user, asking for "user" gives the
    // third message.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const JSONValue* messageRole = (*it)["role"];
        if (messageRole && messageRole->stringValue() && *messageRole->stringValue() == role) return &*it;
    }
    return nullptr;
}

// The mutex guards the scripts, the recorded requests and the message counter. The holds are used
// without it.
struct MessagesAPIStandIn::State {
    // Declared first so that it goes last: destroying it destroys the suspended connection
    // coroutines, whose sockets must not outlive it.
    LoopbackHTTPServer server{maxRequestBodyBytes};

    // A place of the script: a turn, or a hold (whose turn comes with its release).
    struct Scripted {
        StandInTurn turn;
        // Zero means no hold. takeTurn and answer test this as a truth value, so a real hold must
        // have another number.
        std::uint64_t hold = 0;
    };

    // Not recursive: scriptOf runs while takeTurn holds it and must not lock it again.
    mutable std::mutex mutex;
    std::deque<Scripted> turns;
    // A vector rather than a map, so that markers are tried in the order in which they were first
    // scripted.
    std::vector<std::pair<std::string, std::deque<Scripted>>> markedTurns;
    std::vector<StandInRequest> requests;
    // Needs the server's io_context, so it has to be declared after the server.
    StandInHolds<StandInTurn> holds{server.io()};
    std::uint64_t nextMessage = 1;

    // The script a request draws from: the first marked one whose marker its first user message
    // holds and that has a turn left, else the main one.
    std::deque<Scripted>& scriptOf(const StandInRequest& request) {
        // The caller must hold the mutex, and keep it for as long as it uses the returned
        // reference.
        const JSONValue* messages = request.json ? (*request.json)["messages"] : nullptr;
        std::string first;
        if (messages && messages->arrayValue())
            for (const JSONValue& message : *messages->arrayValue())
                if (const JSONValue* role = message["role"];
                    role && role->stringValue() && *role->stringValue() == "user") {
                    // Markers are searched for in the serialized message, so a marker with a
                    // quote, a backslash or a line break matches only in its escaped form. Without
                    // a user message this stays empty and only an empty marker matches.
                    first = message.canonicalString();
                    // Only the first user message counts. A client that resends its history keeps
                    // that message in front, so the conversation stays with its script as it
                    // grows.
                    break;
                }
        for (auto& [marker, script] : markedTurns)
            if (!script.empty() && first.find(marker) != std::string::npos) return script;
        return turns;
    }

    // What a message request is answered with: the next place of the script, or nothing when
    // the script ran out. A refusal stays in place for the requests after it.
    std::optional<Scripted> takeTurn(const StandInRequest& request) {
        // Choosing the script and removing its front happen under one lock, so two requests at
        // once cannot draw the same place.
        std::lock_guard lock(mutex);
        std::deque<Scripted>& script = scriptOf(request);
        if (script.empty()) return std::nullopt;
        Scripted next = script.front();
        // Turns queued behind a refusal in the same script are not reached, as the refusal is
        // never removed. A hold is removed when drawn, so a refusal released through it answers
        // one request only.
        if (next.hold || !next.turn.failure) script.pop_front();
        return next;
    }

    // Refusals use up a number too, because replyTo draws the ID before replyWith sees the
    // failure.
    std::string nextMessageID() {
        std::lock_guard lock(mutex);
        return "msg_standin_" + std::to_string(nextMessage++);
    }

    void keep(StandInRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }

    // What a request is answered with: a JSON body, or the event stream of a turn.
    struct Reply {
        http::status status = http::status::ok;
        JSONValue body;
        // When set, answer sends this as the event stream and uses neither status nor body.
        std::optional<std::string> streamed;
        std::uint64_t hold = 0; // set: the answer waits for the hold's release
    };
    Reply replyTo(const StandInRequest& request);
    static Reply replyWith(const StandInRequest& request, const StandInTurn& turn,
                           const std::string& messageID);
    static asio::awaitable<bool> take(State* self, http::request<http::string_body>& message,
                                      tcp::socket& socket);
    static asio::awaitable<bool> writeJSON(tcp::socket& socket, unsigned version, bool keepAlive,
                                           http::status status, const JSONValue& body);
    static asio::awaitable<bool> answer(State* self, tcp::socket& socket, const StandInRequest& request,
                                        unsigned version, bool keepAlive);
};

// The order of the checks matters: a token count, a wrong path or an unusable body is answered
// before takeTurn, so none of them uses up a scripted turn.
MessagesAPIStandIn::State::Reply MessagesAPIStandIn::State::replyTo(const StandInRequest& request) {
    // One token per four bytes of the raw body, plus one: a body of 400 bytes counts as 101.
    // replyWith uses the same formula, so both endpoints agree on the same body.
    const std::size_t inputTokens = request.body.size() / 4 + 1;
    if (request.method == "POST" && request.path == "/v1/messages/count_tokens")
        return {http::status::ok,
                JSONValue::object({{"input_tokens", JSONValue(std::uint64_t(inputTokens))}}),
                {}};
    if (request.method != "POST" || request.path != "/v1/messages")
        return {http::status::not_found,
                errorBody("not_found_error",
                          "The stand-in does not serve " + request.method + " " + request.path),
                {}};
    // Past this check request.json is set and is an object, which replyWith relies on when it
    // dereferences it.
    if (!request.json || !request.json->objectValue())
        return {http::status::bad_request,
                errorBody("invalid_request_error", "The request body is not a JSON object"),
                {}};
    auto next = takeTurn(request);
    if (!next)
        return {http::status::bad_request,
                errorBody("invalid_request_error", "The stand-in has no scripted turn left"),
                {}};
    // The turn is not known yet, so only the hold's number is passed on; answer builds the real
    // reply after the release.
    if (next->hold) return {.status = http::status::ok, .body = {}, .streamed = {}, .hold = next->hold};
    return replyWith(request, next->turn, nextMessageID());
}

// Reached directly from replyTo, or from answer after a hold. In both cases replyTo has already
// checked the body.
MessagesAPIStandIn::State::Reply MessagesAPIStandIn::State::replyWith(const StandInRequest& request,
                                                                      const StandInTurn& turn,
                                                                      const std::string& messageID) {
    const JSONValue* value = (*request.json)["model"];
    const std::string model = value && value->stringValue() ? *value->stringValue() : "claude-standin";
    const std::size_t inputTokens = request.body.size() / 4 + 1;
    // Comes before the look at "stream", so a refusal is a plain JSON error even for a streaming
    // request. The cast also lets through codes that http::status has no name for.
    if (const auto& failure = turn.failure)
        return {static_cast<http::status>(failure->status), errorBody(failure->type, failure->message), {}};
    const JSONValue* stream = (*request.json)["stream"];
    // A missing "stream", or one that is not a boolean, counts as false.
    if (!(stream && stream->boolValue().value_or(false)))
        return {http::status::ok, wholeMessage(turn, model, messageID, inputTokens), {}};
    return {http::status::ok, {}, eventStream(turn, model, messageID, inputTokens)};
}

asio::awaitable<bool> MessagesAPIStandIn::State::take(State* self, http::request<http::string_body>& message,
                                                      tcp::socket& socket) {
    StandInRequest request;
    recordRequest(message, request);
    // Recorded before it is answered, so a test can see a request that is still held, was refused
    // or asked for an unknown path.
    self->keep(request);

    const bool keepAlive = message.keep_alive();
    const bool wrote = co_await answer(self, socket, request, message.version(), keepAlive);
    // True only if the reply went out and the client wants to keep the connection.
    co_return wrote&& keepAlive;
}

asio::awaitable<bool> MessagesAPIStandIn::State::writeJSON(tcp::socket& socket, unsigned version,
                                                           bool keepAlive, http::status status,
                                                           const JSONValue& body) {
    StandInHeaders headers = requestIDHeader();
    co_return co_await writeJSONReply(socket, version, keepAlive, static_cast<unsigned>(status),
                                      std::move(headers), body);
}

// The request is a reference into the frame of take, which stays alive because take awaits this
// coroutine.
asio::awaitable<bool> MessagesAPIStandIn::State::answer(State* self, tcp::socket& socket,
                                                        const StandInRequest& request, unsigned version,
                                                        bool keepAlive) {
    // Built outside the coroutine: g++ 12 cannot keep the braced lists of a JSON literal in
    // a coroutine frame.
    Reply reply = self->replyTo(request);
    if (reply.hold) {
        // Suspends this connection's coroutine alone, with no lock held, so the test can go on
        // scripting and reading requests meanwhile.
        StandInTurn turn = co_await StandInHolds<StandInTurn>::awaitRelease(&self->holds, reply.hold);
        // Drawn after the release, so IDs follow the order in which held requests go on, not the
        // order in which they arrived.
        std::string messageID = self->nextMessageID();
        reply = replyWith(request, turn, messageID);
    }
    if (!reply.streamed) co_return co_await writeJSON(socket, version, keepAlive, reply.status, reply.body);

    StandInHeaders headers = requestIDHeader();
    co_return co_await writeEventStream(socket, version, keepAlive, std::move(headers), *reply.streamed);
}

MessagesAPIStandIn::MessagesAPIStandIn() : state_(std::make_shared<State>()) {
    // The handler gets a raw pointer. A shared_ptr stored in the server would make State keep
    // itself alive, since State owns the server.
    state_->server.start(
        [state = state_.get()](http::request<http::string_body>& message, tcp::socket& socket) {
            return State::take(state, message, socket);
        });
}

MessagesAPIStandIn::~MessagesAPIStandIn() {
    // Stopped while State is still whole, because the handlers reach the scripts and the mutex
    // through their raw pointer.
    state_->server.stop();
}

std::uint16_t MessagesAPIStandIn::port() const {
    return state_->server.port();
}

std::string MessagesAPIStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// Creates the directories it names, so it touches the disk although it is const. Existing
// directories are fine; a failure to create one throws. The map holds only the variables listed
// here, so anything else the process needs must come from the caller.
std::map<std::string, std::string>
MessagesAPIStandIn::cliEnvironment(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home / ".claude");
    std::filesystem::create_directories(home / "tmp");
    // HOME, the configuration directory and TMPDIR all point below the given home, which keeps the
    // client's files apart from those of the user running the tests.
    return {
        {"ANTHROPIC_BASE_URL", baseURL()},
        {"ANTHROPIC_API_KEY", std::string(dummyAPIKey)},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"HOME", home.string()},
        {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
        {"TMPDIR", (home / "tmp").string()},
    };
}

void MessagesAPIStandIn::script(StandInTurn turn) {
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({std::move(turn)});
}

std::uint64_t MessagesAPIStandIn::scriptHold() {
    // The hold exists before its place is queued, so a request that draws the place at once finds
    // a known hold.
    const std::uint64_t hold = state_->holds.add();
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({.turn = {}, .hold = hold});
    return hold;
}

std::uint64_t MessagesAPIStandIn::scriptHeld(StandInTurn turn) {
    // The turn is left with the holds and not in the script, whose place stays empty until
    // release(hold) lets the turn go.
    const std::uint64_t hold = state_->holds.add(std::move(turn));
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({.turn = {}, .hold = hold});
    return hold;
}

bool MessagesAPIStandIn::waitingAt(std::uint64_t hold) const {
    return state_->holds.waitingAt(hold);
}

// The turn given here is the one answer receives from awaitRelease. It may be a refusal as well.
void MessagesAPIStandIn::release(std::uint64_t hold, StandInTurn turn) {
    state_->holds.release(hold, std::move(turn));
}

// The counterpart of scriptHeld, which handed over the turn beforehand; scriptHold leaves none.
void MessagesAPIStandIn::release(std::uint64_t hold) {
    state_->holds.release(hold);
}

void MessagesAPIStandIn::scriptFor(std::string marker, StandInTurn turn) {
    std::lock_guard lock(state_->mutex);
    // Markers are compared whole here but searched as substrings in scriptOf. If "task" was
    // scripted before "task-2", a request holding "task-2" draws from the script of "task" until
    // that is empty.
    for (auto& [known, script] : state_->markedTurns)
        if (known == marker) {
            script.push_back({std::move(turn)});
            return;
        }
    state_->markedTurns.emplace_back(std::move(marker), std::deque<State::Scripted>{{std::move(turn)}});
}

// Counts undrawn holds as well. A refusal is not removed when it is used, so a script that has one
// never counts down to zero.
std::size_t MessagesAPIStandIn::remainingTurns() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = state_->turns.size();
    for (const auto& marked : state_->markedTurns)
        count += marked.second.size();
    return count;
}

// Returns a copy made under the lock, so the caller can read it while further requests arrive.
std::vector<StandInRequest> MessagesAPIStandIn::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<StandInRequest> MessagesAPIStandIn::messageRequests() const {
    std::vector<StandInRequest> out;
    // Takes no lock itself, since requests() does. Moving out of the loop variable is fine because
    // the list is already a private copy.
    for (auto& request : requests())
        if (request.method == "POST" && request.path == "/v1/messages") out.push_back(std::move(request));
    return out;
}

} // namespace morvane::testing
