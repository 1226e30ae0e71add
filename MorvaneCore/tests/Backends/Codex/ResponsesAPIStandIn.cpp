/*
 * Plays the model's side of the Responses API over loopback HTTP, answering requests from a script
 * the test fills. The free functions turn a ResponsesTurn into JSON items and one text of event
 * records, and State keeps the script, the recorded requests and the holds. A request goes through
 * take(), which records it, asks answerTo() for a reply or a hold, waits at the hold if there is
 * one, and writes the result. The test's thread and the server's share the script, the requests
 * and the answer count, so State's mutex guards these. A turn has to be scripted before the
 * request meant for it arrives, or that request is refused.
 */
#include "ResponsesAPIStandIn.h"

#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "../ClaudeCode/LoopbackHTTPServer.h"
#include "../ClaudeCode/StandInHolds.h"
#include "../ClaudeCode/StandInReplies.h"

namespace morvane::testing {

namespace asio = boost::asio;

namespace {

// A conversation's requests carry its whole history.
constexpr std::uint64_t maxResponsesBodyBytes = 64ull << 20;

// `object` must already hold a JSON object, since the pointer from mutableObject() is used without
// a check.
void put(JSONValue& object, std::string key, JSONValue value) {
    object.mutableObject()->set(std::move(key), std::move(value));
}

JSONValue number(std::uint64_t value) {
    return JSONValue(value);
}

// The cached and reasoning counts are shares of the input and output counts, so the total leaves
// them out: the default usage gives 100 + 20 = 120, with 40 and 5 shown only in the details.
JSONValue usageOf(const ResponsesUsage& usage) {
    return JSONValue::object(
        {{"input_tokens", number(usage.inputTokens)},
         {"input_tokens_details", JSONValue::object({{"cached_tokens", number(usage.cachedInputTokens)}})},
         {"output_tokens", number(usage.outputTokens)},
         {"output_tokens_details", JSONValue::object({{"reasoning_tokens", number(usage.reasoningTokens)}})},
         {"total_tokens", number(usage.inputTokens + usage.outputTokens)}});
}

// An empty `usage` is sent as an explicit null and not left out; "response.created" goes out that
// way, because the counts come only with "response.completed".
JSONValue response(std::string_view responseID, std::string_view status, JSONValue output,
                   std::optional<JSONValue> usage) {
    JSONValue out = JSONValue::object({{"id", responseID},
                                       {"object", "response"},
                                       {"status", status},
                                       {"model", ResponsesAPIStandIn::model},
                                       {"output", std::move(output)}});
    put(out, "usage", usage ? std::move(*usage) : JSONValue(nullptr));
    return out;
}

// The failure's status is not part of the body: callers hand it to jsonReply() separately, and
// "param" and "code" are null for every failure.
JSONValue responsesErrorBody(const ResponsesFailure& failure) {
    return JSONValue::object({{"error", JSONValue::object({{"message", failure.message},
                                                           {"type", failure.type},
                                                           {"param", nullptr},
                                                           {"code", nullptr}})}});
}

JSONValue execArguments(const ResponsesExecCommand& call) {
    JSONValue arguments = JSONValue::object({{"cmd", call.command}});
    // A justification set on a call that is not escalated is dropped, so such a call carries
    // nothing but its "cmd".
    if (call.escalated) {
        put(arguments, "sandbox_permissions", "require_escalated");
        put(arguments, "justification", call.justification);
    }
    return arguments;
}

// The item as "response.output_item.done" carries it; `id` names it in the deltas.
JSONValue doneItem(const ResponsesItem& item, const std::string& id) {
    if (auto* message = std::get_if<ResponsesMessage>(&item))
        return JSONValue::object(
            {{"id", id},
             {"type", "message"},
             {"role", "assistant"},
             {"status", "completed"},
             {"content",
              JSONValue::array({JSONValue::object(
                  {{"type", "output_text"}, {"text", message->text}, {"annotations", JSONArray{}}})})}});
    if (auto* reasoning = std::get_if<ResponsesReasoning>(&item))
        return JSONValue::object(
            {{"id", id},
             {"type", "reasoning"},
             {"summary", JSONValue::array({JSONValue::object(
                             {{"type", "summary_text"}, {"text", reasoning->summary}})})}});
    // "arguments" is JSON text inside a string, not a nested object: the command ls travels as the
    // string {"cmd":"ls"}, which the receiver has to parse a second time. The tool search below
    // differs and nests its arguments as an object.
    if (auto* call = std::get_if<ResponsesExecCommand>(&item))
        return JSONValue::object({{"id", id},
                                  {"type", "function_call"},
                                  {"status", "completed"},
                                  {"call_id", call->callID},
                                  {"name", "exec_command"},
                                  {"arguments", execArguments(*call).canonicalString()}});
    if (auto* call = std::get_if<ResponsesFunctionCall>(&item)) {
        JSONValue out = JSONValue::object({{"id", id},
                                           {"type", "function_call"},
                                           {"status", "completed"},
                                           {"call_id", call->callID},
                                           {"name", call->name},
                                           {"arguments", call->arguments.canonicalString()}});
        // Without a namespace the key is absent, not null.
        if (call->toolNamespace) put(out, "namespace", *call->toolNamespace);
        return out;
    }
    if (auto* search = std::get_if<ResponsesToolSearch>(&item))
        return JSONValue::object({{"id", id},
                                  {"type", "tool_search_call"},
                                  {"status", "completed"},
                                  {"call_id", search->callID},
                                  {"execution", "client"},
                                  {"arguments", JSONValue::object({{"query", search->query}})}});
    // The last alternative is taken without a test. A new kind of ResponsesItem needs its own
    // branch above, otherwise std::get throws std::bad_variant_access here.
    const auto& patch = std::get<ResponsesApplyPatch>(item);
    return JSONValue::object({{"id", id},
                              {"type", "custom_tool_call"},
                              {"status", "completed"},
                              {"call_id", patch.callID},
                              {"name", "apply_patch"},
                              {"input", patch.patch}});
}

// The item as "response.output_item.added" carries it: a message or reasoning still empty,
// a call already whole (as the service sends calls whose arguments it streams no deltas of).
JSONValue addedItem(const ResponsesItem& item, const std::string& id) {
    // An item that starts empty has to be filled by deltas, so this branch and the next match the
    // two kinds that responsesEventStream() streams in pieces.
    if (std::get_if<ResponsesMessage>(&item))
        return JSONValue::object({{"id", id},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"status", "in_progress"},
                                  {"content", JSONArray{}}});
    if (std::get_if<ResponsesReasoning>(&item))
        return JSONValue::object({{"id", id}, {"type", "reasoning"}, {"summary", JSONArray{}}});
    return doneItem(item, id);
}

std::string itemID(const ResponsesItem& item, std::size_t turn, std::size_t index) {
    const char* prefix = std::get_if<ResponsesMessage>(&item)      ? "msg"
                         : std::get_if<ResponsesReasoning>(&item)  ? "rs"
                         : std::get_if<ResponsesApplyPatch>(&item) ? "ctc"
                         : std::get_if<ResponsesToolSearch>(&item) ? "tsc"
                                                                   : "fc";
    return std::string(prefix) + "_standin_" + std::to_string(turn) + "_" + std::to_string(index);
}

JSONValue event(std::string_view type, std::initializer_list<JSONObject::Member> members) {
    JSONValue out = JSONValue::object({{"type", type}});
    // Elements of an initializer list are const, so each value is copied in, not moved.
    for (const auto& [key, value] : members)
        put(out, key, value);
    return out;
}

// The vendor's streaming form of one response.
std::string responsesEventStream(const ResponsesTurn& turn, std::size_t number) {
    const std::string responseID = "resp_standin_" + std::to_string(number);
    std::string out;
    // The type is passed to emit() and again to event(), since it stands both in the record and in
    // its data. The two have to agree; records() in the tests compares them.
    auto emit = [&](std::string_view type, const JSONValue& data) { out += eventRecord(type, data); };
    emit("response.created",
         event("response.created",
               {{"response", response(responseID, "in_progress", JSONArray{}, std::nullopt)}}));
    JSONArray output;
    for (std::size_t i = 0; i < turn.items.size(); ++i) {
        const ResponsesItem& item = turn.items[i];
        // Worked out once per item, so that the added event, the deltas and the done event all
        // name the same id.
        const std::string id = itemID(item, number, i);
        const JSONValue index(std::uint64_t{i});
        emit("response.output_item.added",
             event("response.output_item.added", {{"output_index", index}, {"item", addedItem(item, id)}}));
        // Only messages and reasoning get deltas. A call matches neither branch and goes straight
        // from its added event to its done event.
        if (auto* message = std::get_if<ResponsesMessage>(&item)) {
            // The pieces joined in order must give back the whole text, as the done item repeats
            // it in full. A short text such as "Hi." makes a single delta.
            for (auto& piece : utf8Pieces(message->text, 24))
                emit("response.output_text.delta",
                     event(
                         "response.output_text.delta",
                         {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"delta", piece}}));
        } else if (auto* reasoning = std::get_if<ResponsesReasoning>(&item)) {
            // Opens the summary part with an empty text at index 0, the same index the deltas that
            // follow add to.
            emit("response.reasoning_summary_part.added",
                 event("response.reasoning_summary_part.added",
                       {{"item_id", id},
                        {"output_index", index},
                        {"summary_index", 0},
                        {"part", JSONValue::object({{"type", "summary_text"}, {"text", ""}})}}));
            for (auto& piece : utf8Pieces(reasoning->summary, 24))
                emit("response.reasoning_summary_text.delta",
                     event(
                         "response.reasoning_summary_text.delta",
                         {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"delta", piece}}));
        }
        JSONValue done = doneItem(item, id);
        // The copy for the closing "response.completed" has to be made before the event below
        // moves `done` away.
        output.push_back(done);
        emit("response.output_item.done",
             event("response.output_item.done", {{"output_index", index}, {"item", std::move(done)}}));
    }
    // Repeats the finished items in order and adds the usage, so this record alone holds the
    // complete response.
    emit("response.completed",
         event("response.completed",
               {{"response",
                 response(responseID, "completed", JSONValue(std::move(output)), usageOf(turn.usage))}}));
    return out;
}

// What the stand-in answers a request with.
struct StandInReply {
    // Used for JSON replies only; take() passes no status along when it writes an event stream.
    unsigned status = 200;
    StandInHeaders headers;
    JSONValue body;                         // sent unless there is an event stream
    std::optional<std::string> eventStream; // eventRecord texts run together
};

// Also the starting point of streamed replies, which is how they come by the same "x-request-id"
// header.
StandInReply jsonReply(unsigned status, JSONValue body) {
    return {.status = status,
            .headers = {{"x-request-id", "req_standin"}},
            .body = std::move(body),
            .eventStream = {}};
}

} // namespace

// Like the other makers below, leaves the usage at the defaults of ResponsesUsage: 100 input, 40
// cached, 20 output and 5 reasoning tokens.
ResponsesTurn ResponsesTurn::text(std::string text) {
    return {.items = {ResponsesMessage{std::move(text)}}};
}

ResponsesTurn ResponsesTurn::reasoned(std::string summary, std::string text) {
    return {.items = {ResponsesReasoning{std::move(summary)}, ResponsesMessage{std::move(text)}}};
}

ResponsesTurn ResponsesTurn::execCommand(ResponsesExecCommand call) {
    return {.items = {std::move(call)}};
}

ResponsesTurn ResponsesTurn::applyPatch(ResponsesApplyPatch call) {
    return {.items = {std::move(call)}};
}

ResponsesTurn ResponsesTurn::functionCall(ResponsesFunctionCall call) {
    return {.items = {std::move(call)}};
}

ResponsesTurn ResponsesTurn::toolSearch(ResponsesToolSearch call) {
    return {.items = {std::move(call)}};
}

// The empty items and the usage are never sent, because replyWith() looks at the failure before
// anything else.
ResponsesTurn ResponsesTurn::refusal(ResponsesFailure failure) {
    return {.items = {}, .usage = {}, .failure = std::move(failure)};
}

struct ResponsesAPIStandIn::State {
    // First, so that it goes last: its thread is stopped before the script it reads goes.
    LoopbackHTTPServer server{maxResponsesBodyBytes};

    // A place of the script: a turn, or a hold (whose turn comes with its release).
    struct Scripted {
        ResponsesTurn turn;
        // Zero marks a plain turn. Any other value is the number of a hold, and then `turn` is
        // left empty and not read.
        std::uint64_t hold = 0;
    };

    // Guards `turns`, `requests` and `answered`. The holds are used without it.
    mutable std::mutex mutex;
    std::deque<Scripted> turns;
    std::vector<StandInRequest> requests;
    // Built from the server's io context, so it has to be declared after `server`.
    StandInHolds<ResponsesTurn> holds{server.io()};
    // Counts streamed answers only and numbers their ids; refusals leave it as it is.
    std::size_t answered = 0;

    // What a request is answered with: a reply, or the hold it waits at.
    struct Answer {
        StandInReply reply;
        std::uint64_t hold = 0;
    };

    // The checks run from path to body to script, so a request to another path or with a bad body
    // uses up no turn. An empty script is refused with 400 and does not wait for a turn to be
    // added.
    Answer answerTo(const StandInRequest& request) {
        if (request.method != "POST" || request.path != "/v1/responses")
            return {jsonReply(404, responsesErrorBody({.status = 404,
                                                       .type = "not_found",
                                                       .message = "The stand-in does not serve " +
                                                                  request.method + " " + request.path}))};
        if (!request.json || !request.json->objectValue())
            return {jsonReply(400, responsesErrorBody({.message = "The request body is not a JSON object"}))};
        Scripted next;
        {
            // The lock must end with this block: replyWith() below takes the same mutex, which is
            // not recursive, and would deadlock if it were still held.
            std::lock_guard lock(mutex);
            if (turns.empty())
                return {jsonReply(400, responsesErrorBody({.message = std::string(noTurnLeft)}))};
            next = std::move(turns.front());
            turns.pop_front();
        }
        // The place has already been taken off the script, so a later request moves on to the next
        // one while this request waits.
        if (next.hold) return {.reply = {}, .hold = next.hold};
        return {replyWith(next.turn)};
    }

    // Serves both plain turns and those a hold releases, so a released turn may be a refusal too.
    // Call it without holding the mutex.
    StandInReply replyWith(const ResponsesTurn& turn) {
        if (turn.failure) return jsonReply(turn.failure->status, responsesErrorBody(*turn.failure));
        std::size_t number;
        {
            std::lock_guard lock(mutex);
            // Raised before it is read, so the first streamed answer is number 1 and its response
            // id "resp_standin_1".
            number = ++answered;
        }
        // The body stays empty, as take() ignores it once an event stream is set.
        StandInReply reply = jsonReply(200, {});
        reply.eventStream = responsesEventStream(turn, number);
        return reply;
    }

    // Handles one request from recording to reply. `self`, the message and the socket are held by
    // pointer or reference across suspensions, so they must outlive the coroutine. The result is
    // true only if the reply was written and the client asked to keep the connection.
    static asio::awaitable<bool> take(State* self, LoopbackHTTPServer::Request& message,
                                      LoopbackHTTPServer::Socket& socket) {
        StandInRequest request;
        recordRequest(message, request);
        {
            // Recording comes before the answer, so a test can already see a request that is still
            // waiting at a hold. The block drops the lock before the first co_await.
            std::lock_guard lock(self->mutex);
            self->requests.push_back(request);
        }
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();
        Answer answer = self->answerTo(request);
        // No lock is held while this waits, so the test can go on scripting turns and reading
        // requests. The answer's number is drawn after the release, so held answers are numbered
        // as they resume, not as they arrived.
        if (answer.hold) {
            ResponsesTurn turn =
                co_await StandInHolds<ResponsesTurn>::awaitRelease(&self->holds, answer.hold);
            answer.reply = self->replyWith(turn);
        }
        StandInHeaders headers = std::move(answer.reply.headers);
        bool wrote = false;
        if (answer.reply.eventStream)
            wrote = co_await writeEventStream(socket, version, keepAlive, std::move(headers),
                                              *answer.reply.eventStream);
        else
            wrote = co_await writeJSONReply(socket, version, keepAlive, answer.reply.status,
                                            std::move(headers), answer.reply.body);
        co_return wrote&& keepAlive;
    }
};

ResponsesAPIStandIn::ResponsesAPIStandIn() : state_(std::make_shared<State>()) {
    // The handler keeps a bare pointer to the State. The destructor calls stop() before `state_`
    // lets that State go.
    state_->server.start(
        [state = state_.get()](LoopbackHTTPServer::Request& message, LoopbackHTTPServer::Socket& socket) {
            return State::take(state, message, socket);
        });
}

ResponsesAPIStandIn::~ResponsesAPIStandIn() {
    state_->server.stop();
}

std::uint16_t ResponsesAPIStandIn::port() const {
    return state_->server.port();
}

// The client appends "/responses" to this, which gives the "/v1/responses" that answerTo()
// compares with.
std::string ResponsesAPIStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

// In TOML a key belongs to the table header above it, so "model" and "model_provider" have to come
// before the first bracketed line. "standin" must match the table's name, and the "env_key" the
// variable that cliEnvironment() sets. The text contains the port, so it fits this instance only.
std::string ResponsesAPIStandIn::configTOML() const {
    return "model = \"" + std::string(model) +
           "\"\n"
           "model_provider = \"standin\"\n"
           "\n"
           "[model_providers.standin]\n"
           "name = \"Responses API stand-in\"\n"
           "base_url = \"" +
           baseURL() +
           "\"\n"
           "wire_api = \"responses\"\n"
           "env_key = \"STANDIN_API_KEY\"\n"
           "request_max_retries = 0\n"
           "stream_max_retries = 0\n"
           "\n"
           "[features]\n"
           "plugins = false\n"
           "unbounded_connection_retries = false\n";
}

// Calling this writes to disk: an existing config.toml is replaced, and a folder or file that
// cannot be made ends in an exception.
std::map<std::string, std::string>
ResponsesAPIStandIn::cliEnvironment(const std::filesystem::path& home) const {
    const auto codexHome = home / "codex";
    std::filesystem::create_directories(codexHome);
    std::filesystem::create_directories(home / "tmp");
    std::ofstream config(codexHome / "config.toml", std::ios::trunc);
    config << configTOML();
    // Closing flushes the buffered text, so a write that fails only then is still caught by the
    // check below.
    config.close();
    if (!config) throw std::runtime_error("cannot write " + (codexHome / "config.toml").string());
    return {
        {"HOME", home.string()},
        {"CODEX_HOME", codexHome.string()},
        {"TMPDIR", (home / "tmp").string()},
        {"STANDIN_API_KEY", std::string(dummyAPIKey)},
    };
}

void ResponsesAPIStandIn::script(ResponsesTurn turn) {
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({std::move(turn)});
}

// Counts holds not yet reached as well. A place leaves the count when a request takes it, even if
// that request is still waiting.
std::size_t ResponsesAPIStandIn::remainingTurns() const {
    std::lock_guard lock(state_->mutex);
    return state_->turns.size();
}

std::uint64_t ResponsesAPIStandIn::scriptHold() {
    // The hold is made before its place is queued, so no request can come upon a place whose hold
    // does not exist yet.
    const std::uint64_t hold = state_->holds.add();
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({.turn = {}, .hold = hold});
    return hold;
}

std::uint64_t ResponsesAPIStandIn::scriptHeld(ResponsesTurn turn) {
    // The turn is stored with the hold, not in the script; awaitRelease() hands it over when the
    // hold is released.
    const std::uint64_t hold = state_->holds.add(std::move(turn));
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back({.turn = {}, .hold = hold});
    return hold;
}

bool ResponsesAPIStandIn::waitingAt(std::uint64_t hold) const {
    return state_->holds.waitingAt(hold);
}

void ResponsesAPIStandIn::release(std::uint64_t hold, ResponsesTurn turn) {
    state_->holds.release(hold, std::move(turn));
}

void ResponsesAPIStandIn::release(std::uint64_t hold) {
    state_->holds.release(hold);
}

std::vector<StandInRequest> ResponsesAPIStandIn::requests() const {
    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // recording.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<StandInRequest> ResponsesAPIStandIn::responseRequests() const {
    // Filters by method and path alone, so refused requests and those with a malformed body count
    // too. Moving the elements out is fine, since requests() hands over a copy.
    std::vector<StandInRequest> out;
    for (auto& request : requests())
        if (request.method == "POST" && request.path == "/v1/responses") out.push_back(std::move(request));
    return out;
}

} // namespace morvane::testing
