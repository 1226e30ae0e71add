/*
 * Plays two model services over loopback HTTP, so that an agent process gets answers a test has
 * queued. A constructor fills in the four callbacks that differ between the services, then starts
 * the server; from there `take` handles each request on its own: record it, sort it with `kind`,
 * pop a turn if it needs one, and write the reply. The test's thread and the server share the
 * queue and the records, so both go through one mutex. The stream builders are plain functions
 * from a turn to the whole event text, which is built before it is written. Tests queue turns with
 * `script`, start the agent with the returned environment, and read the recorded requests
 * afterwards.
 */
#include "ModelAPIStandIns.h"

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "../ClaudeCode/LoopbackHTTPServer.h"
#include "../ClaudeCode/StandInReplies.h"

namespace morvane::testing {

namespace asio = boost::asio;

namespace {

// 64 MiB (64 * 1,048,576 = 67,108,864 bytes), handed to the server below as its limit.
constexpr std::uint64_t maxModelAPIBodyBytes = 64ull << 20;

// One server-sent event. The blank line ends the event, so the JSON has to be a single line: a raw
// line break inside it would cut the data short.
std::string dataRecord(const JSONValue& data) {
    return "data: " + data.canonicalString() + "\n\n";
}

// Creates missing parent folders and replaces an existing file. The stream is closed before it is
// tested because buffered text may not reach the disk until then; a check before `close` could
// miss a failed write.
void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// What both stand-ins share: the script, the record of requests and the answering loop. `kind`
// sorts a request into a scripted turn, a side question or something not served.
enum class RequestKind { turn, side, unknown };

struct ModelAPIState {
    // First, so that it goes last: its thread is stopped before the script it reads goes.
    LoopbackHTTPServer server{maxModelAPIBodyBytes};
    // Guards `turns`, `requests`, `turnRequests` and `answered`. The callbacks below are not
    // guarded: they are set before `start` and only read after it.
    mutable std::mutex mutex;
    std::deque<ModelTurn> turns;
    std::vector<StandInRequest> requests;
    // Gets each request sorted as a turn, including one that finds the script empty and is
    // answered 400, so it can grow longer than `answered`.
    std::vector<StandInRequest> turnRequests;
    // Turns taken from the script so far, held ones included. With a spoken, a held and a spoken
    // turn queued, the third is streamed as number 3.
    std::size_t answered = 0;

    std::function<RequestKind(const StandInRequest&)> kind;
    // The event stream of a scripted turn, numbered from 1.
    std::function<std::string(const ModelTurn&, std::size_t)> stream;
    // A side question's answer: an event stream when the agent asked for one, else JSON.
    std::function<std::variant<std::string, JSONValue>(const StandInRequest&)> side;
    // Wraps a message in the service's own error shape; used for the 404 and the 400 replies
    // alike.
    std::function<JSONValue(std::string)> failure;

    // Returns true only if the reply was written and the client asked to keep the connection. It
    // is static and takes `self` as a parameter, so the pointer lives in the coroutine's frame;
    // `message` and `socket` stay references and must outlive the coroutine.
    static asio::awaitable<bool> take(ModelAPIState* self, LoopbackHTTPServer::Request& message,
                                      LoopbackHTTPServer::Socket& socket) {
        StandInRequest request;
        recordRequest(message, request);
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();
        const RequestKind kind = self->kind(request);
        std::optional<ModelTurn> turn;
        std::size_t number = 0;
        {
            // Recording and popping happen under one lock, so the order of `turnRequests` matches
            // the order in which turns are handed out. The block ends before the first `co_await`:
            // a mutex held across a suspension would block the test's thread and might be released
            // on another thread than the one that took it.
            std::lock_guard lock(self->mutex);
            self->requests.push_back(request);
            if (kind == RequestKind::turn) {
                self->turnRequests.push_back(request);
                if (!self->turns.empty()) {
                    turn = std::move(self->turns.front());
                    self->turns.pop_front();
                    number = ++self->answered;
                }
            }
        }
        // Runs after the recording but has taken no turn, so a stray request leaves the script as
        // it was.
        if (kind == RequestKind::unknown)
            co_return co_await writeJSONReply(
                socket, version, keepAlive, 404, {},
                self->failure("The stand-in does not serve " + request.target)) &&
                keepAlive;
        if (kind == RequestKind::side) {
            auto answer = self->side(request);
            if (auto* records = std::get_if<std::string>(&answer))
                co_return co_await writeEventStream(socket, version, keepAlive, {}, *records) && keepAlive;
            co_return co_await writeJSONReply(socket, version, keepAlive, 200, {},
                                              std::get<JSONValue>(answer)) &&
                keepAlive;
        }
        if (!turn)
            co_return co_await writeJSONReply(socket, version, keepAlive, 400, {},
                                              self->failure("The stand-in has no scripted turn left")) &&
                keepAlive;
        // The held turn is already off the queue here, so a retry by the agent takes the next turn
        // instead of this one.
        if (turn->held) {
            // Never answered: the agent gives up on the request (a cancelled turn) or the
            // stand-in goes.
            asio::steady_timer wait(self->server.io(), std::chrono::minutes(5));
            // `as_tuple` hands back the error code as a value. A cancelled timer therefore ends in
            // the `co_return false` below, as an expired one does, rather than in an exception.
            auto [ignored] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ignored;
            co_return false;
        }
        const bool wrote =
            co_await writeEventStream(socket, version, keepAlive, {}, self->stream(*turn, number));
        co_return wrote&& keepAlive;
    }

    // Call it once the four callbacks are set: a request may come in at once, and calling an empty
    // `std::function` throws. The lambda is no coroutine itself, it only passes `this` on, so
    // nothing depends on its captures after it returns.
    void start() {
        server.start([this](LoopbackHTTPServer::Request& message, LoopbackHTTPServer::Socket& socket) {
            return take(this, message, socket);
        });
    }
};

// One record of the stream. Chunks of one answer share the id made from `number`, e.g.
// "chatcmpl-standin-2"; `finishReason` is null in all but the last.
JSONValue chatChunk(std::size_t number, JSONValue delta, JSONValue finishReason) {
    return JSONValue::object(
        {{"id", "chatcmpl-standin-" + std::to_string(number)},
         {"object", "chat.completion.chunk"},
         {"created", 1},
         {"model", "standin-model"},
         {"choices",
          JSONValue::array({JSONValue::object(
              {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finishReason)}})})}});
}

// Order matters to the reader: role first, then text, then each call, then the finish reason and
// the end marker. A turn with neither text nor calls still yields the role chunk, a "stop" chunk
// and the marker.
std::string chatCompletionsStream(const ModelTurn& turn, std::size_t number) {
    std::string out;
    out +=
        dataRecord(chatChunk(number, JSONValue::object({{"role", "assistant"}, {"content", ""}}), nullptr));
    if (!turn.text.empty())
        for (auto& piece : utf8Pieces(turn.text, 24))
            out += dataRecord(chatChunk(number, JSONValue::object({{"content", piece}}), nullptr));
    for (std::size_t i = 0; i < turn.calls.size(); ++i) {
        const ModelToolCall& call = turn.calls[i];
        // Unique across turns and within one: two calls in turn 3 get "call_standin_3_0" and
        // "call_standin_3_1".
        const std::string id = "call_standin_" + std::to_string(number) + "_" + std::to_string(i);
        const JSONValue index(std::uint64_t{i});
        // Opens the call with its id, name and empty arguments. The pieces that follow carry just
        // the index, by which the client appends them to the right call.
        out += dataRecord(chatChunk(
            number,
            JSONValue::object(
                {{"tool_calls",
                  JSONValue::array({JSONValue::object(
                      {{"index", index},
                       {"id", id},
                       {"type", "function"},
                       {"function", JSONValue::object({{"name", call.name}, {"arguments", ""}})}})})}}),
            nullptr));
        // The arguments arrive in pieces, as the service streams them.
        for (auto& piece : utf8Pieces(call.arguments.canonicalString(), 16))
            out += dataRecord(chatChunk(
                number,
                JSONValue::object(
                    {{"tool_calls",
                      JSONValue::array({JSONValue::object(
                          {{"index", index}, {"function", JSONValue::object({{"arguments", piece}})}})})}}),
                nullptr));
    }
    // Any call makes the reason "tool_calls", even when the turn also has text; this tells the
    // agent to run the tools and come back with their results.
    JSONValue last = chatChunk(number, JSONValue::object({}), turn.calls.empty() ? "stop" : "tool_calls");
    last.mutableObject()->set(
        "usage",
        JSONValue::object({{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}));
    out += dataRecord(last);
    out += "data: [DONE]\n\n";
    return out;
}

JSONValue openAIError(std::string message) {
    return JSONValue::object({{"error", JSONValue::object({{"message", std::move(message)},
                                                           {"type", "invalid_request_error"},
                                                           {"param", nullptr},
                                                           {"code", nullptr}})}});
}

JSONValue geminiUsage() {
    return JSONValue::object(
        {{"promptTokenCount", 100}, {"candidatesTokenCount", 20}, {"totalTokenCount", 120}});
}

// Serves both as a stream record and as a complete `:generateContent` reply. Without a
// `finishReason` the field is left out, not set to null.
JSONValue geminiCandidate(JSONValue parts, std::optional<std::string> finishReason) {
    JSONValue candidate = JSONValue::object(
        {{"content", JSONValue::object({{"role", "model"}, {"parts", std::move(parts)}})}, {"index", 0}});
    if (finishReason) candidate.mutableObject()->set("finishReason", *finishReason);
    return JSONValue::object({{"candidates", JSONValue::array({std::move(candidate)})},
                              {"usageMetadata", geminiUsage()},
                              {"modelVersion", "gemini-standin"}});
}

// The turn's number is unused, as these records carry no id; the parameter is there to fit
// `ModelAPIState::stream`.
std::string geminiStream(const ModelTurn& turn, std::size_t) {
    std::string out;
    std::vector<std::string> pieces =
        turn.text.empty() ? std::vector<std::string>{} : utf8Pieces(turn.text, 24);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The finish reason belongs on the final record alone. Two text pieces and no calls put
        // "STOP" on the second piece; with a call added, both pieces go without it and the call
        // record carries it.
        const bool last = i + 1 == pieces.size() && turn.calls.empty();
        out += dataRecord(geminiCandidate(JSONValue::array({JSONValue::object({{"text", pieces[i]}})}),
                                          last ? std::optional<std::string>("STOP") : std::nullopt));
    }
    // All calls travel as parts of one record with whole arguments, unlike the pieces of the
    // chat-completions stream.
    if (!turn.calls.empty()) {
        JSONArray parts;
        for (const ModelToolCall& call : turn.calls)
            parts.push_back(JSONValue::object(
                {{"functionCall", JSONValue::object({{"name", call.name}, {"args", call.arguments}})}}));
        out += dataRecord(geminiCandidate(JSONValue(std::move(parts)), "STOP"));
    }
    // An empty turn still sends one record, so that the stream has a finish reason.
    if (pieces.empty() && turn.calls.empty())
        out += dataRecord(geminiCandidate(JSONValue::array({JSONValue::object({{"text", ""}})}), "STOP"));
    return out;
}

JSONValue geminiError(std::string message) {
    return JSONValue::object(
        {{"error", JSONValue::object(
                       {{"code", 400}, {"message", std::move(message)}, {"status", "INVALID_ARGUMENT"}})}});
}

} // namespace

struct ChatCompletionsStandIn::State : ModelAPIState {};
struct GeminiAPIStandIn::State : ModelAPIState {};

ChatCompletionsStandIn::ChatCompletionsStandIn() : state_(std::make_shared<State>()) {
    // The tools decide, not the path: a missing body, a missing "tools" or an empty array all make
    // a side question, which leaves the script alone.
    state_->kind = [](const StandInRequest& request) {
        if (request.method != "POST" || request.path != "/v1/chat/completions") return RequestKind::unknown;
        const JSONValue* tools = request.json ? (*request.json)["tools"] : nullptr;
        return tools && tools->arrayValue() && !tools->arrayValue()->empty() ? RequestKind::turn
                                                                             : RequestKind::side;
    };
    state_->stream = chatCompletionsStream;
    state_->side = [](const StandInRequest& request) -> std::variant<std::string, JSONValue> {
        const ModelTurn answer = ModelTurn::says(std::string(sideAnswer));
        const JSONValue* streamed = request.json ? (*request.json)["stream"] : nullptr;
        // Number 0 keeps the id apart from scripted turns, which start at 1.
        if (streamed && streamed->boolValue() == true) return chatCompletionsStream(answer, 0);
        return JSONValue::object(
            {{"id", "chatcmpl-standin-side"},
             {"object", "chat.completion"},
             {"created", 1},
             {"model", "standin-model"},
             {"choices",
              JSONValue::array({JSONValue::object(
                  {{"index", 0},
                   {"message", JSONValue::object({{"role", "assistant"}, {"content", answer.text}})},
                   {"finish_reason", "stop"}})})}});
    };
    state_->failure = openAIError;
    state_->start();
}

// The server's handler holds a raw pointer to the state, so the server is stopped while the queue,
// the mutex and the callbacks still exist. Leaving it to member destruction would come too late,
// as members declared after `server` are destroyed before it.
ChatCompletionsStandIn::~ChatCompletionsStandIn() {
    state_->server.stop();
}

// The port is known once the server runs, which the constructor has seen to.
std::string ChatCompletionsStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(state_->server.port()) + "/v1";
}

// Each call rewrites the config with the current port, so call it before starting the agent. The
// file's place has to agree with XDG_CONFIG_HOME below, and "standin/standin-model" joins the
// provider's key with the model's key.
std::map<std::string, std::string>
ChatCompletionsStandIn::opencodeEnvironment(const std::filesystem::path& home) const {
    const JSONValue config = JSONValue::object(
        {{"provider",
          JSONValue::object(
              {{"standin",
                JSONValue::object(
                    {{"npm", "@ai-sdk/openai-compatible"},
                     {"name", "Chat completions stand-in"},
                     {"options", JSONValue::object({{"baseURL", baseURL()}, {"apiKey", "dummy"}})},
                     {"models",
                      JSONValue::object({{"standin-model", JSONValue::object({{"name", "Stand-in"},
                                                                              {"tool_call", true}})}})}})}})},
         {"model", "standin/standin-model"},
         {"small_model", "standin/standin-model"},
         {"permission", JSONValue::object({{"edit", "ask"}, {"bash", "ask"}})},
         {"autoupdate", false},
         {"share", "disabled"}});
    writeTextFile(home / ".config" / "opencode" / "opencode.json", config.canonicalString());
    // TMPDIR points here, and a program given a temporary folder expects it to exist.
    std::filesystem::create_directories(home / "tmp");
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_STATE_HOME", (home / ".local" / "state").string()},
            {"TMPDIR", (home / "tmp").string()},
            {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
            {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
            {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
            {"OPENCODE_DISABLE_CLAUDE_CODE", "1"}};
}

// May be called while the agent is running; turns are served in the order queued.
void ChatCompletionsStandIn::script(ModelTurn turn) {
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back(std::move(turn));
}

// Counts turns not yet taken. Zero does not mean the last one was fully sent: it leaves the queue
// before its reply is written.
std::size_t ChatCompletionsStandIn::remainingTurns() const {
    std::lock_guard lock(state_->mutex);
    return state_->turns.size();
}

// A turn already taken goes on being answered; turn requests after this get 400 until more is
// scripted. The numbering carries on.
void ChatCompletionsStandIn::dropRemainingTurns() {
    std::lock_guard lock(state_->mutex);
    state_->turns.clear();
}

// Returns a copy, made before the lock is released, so the caller can go through it while requests
// keep coming.
std::vector<StandInRequest> ChatCompletionsStandIn::turnRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->turnRequests;
}

GeminiAPIStandIn::GeminiAPIStandIn() : state_(std::make_shared<State>()) {
    // The model's name between prefix and suffix is not looked at. `path` has to come without its
    // query, as a trailing "?alt=sse" would defeat `ends_with`.
    state_->kind = [](const StandInRequest& request) {
        if (request.method != "POST" || !request.path.starts_with("/v1beta/models/"))
            return RequestKind::unknown;
        if (request.path.ends_with(":streamGenerateContent")) return RequestKind::turn;
        if (request.path.ends_with(":generateContent")) return RequestKind::side;
        return RequestKind::unknown;
    };
    state_->stream = geminiStream;
    state_->side = [](const StandInRequest&) -> std::variant<std::string, JSONValue> {
        // The answer is the two-character text "{}" inside a part, not a JSON object; an agent
        // that parses the text gets an empty object.
        return geminiCandidate(JSONValue::array({JSONValue::object({{"text", std::string(sideAnswer)}})}),
                               "STOP");
    };
    state_->failure = geminiError;
    state_->start();
}

GeminiAPIStandIn::~GeminiAPIStandIn() {
    state_->server.stop();
}

std::string GeminiAPIStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(state_->server.port());
}

// Writes the settings under the same `home` that HOME names, replacing earlier ones. The auth type
// chosen there goes with GEMINI_API_KEY; `kind` does not look at the key, so any value will do for
// it.
std::map<std::string, std::string>
GeminiAPIStandIn::geminiEnvironment(const std::filesystem::path& home) const {
    const JSONValue settings = JSONValue::object(
        {{"security", JSONValue::object({{"auth", JSONValue::object({{"selectedType", "gemini-api-key"}})}})},
         {"telemetry", JSONValue::object({{"enabled", false}})},
         {"privacy", JSONValue::object({{"usageStatisticsEnabled", false}})},
         {"general", JSONValue::object({{"disableAutoUpdate", true}, {"disableUpdateNag", true}})}});
    writeTextFile(home / ".gemini" / "settings.json", settings.canonicalString());
    std::filesystem::create_directories(home / "tmp");
    return {{"HOME", home.string()},
            {"TMPDIR", (home / "tmp").string()},
            {"GEMINI_API_KEY", "dummy"},
            {"GOOGLE_GEMINI_BASE_URL", baseURL()},
            {"GEMINI_CLI_NO_RELAUNCH", "1"}};
}

void GeminiAPIStandIn::script(ModelTurn turn) {
    std::lock_guard lock(state_->mutex);
    state_->turns.push_back(std::move(turn));
}

std::size_t GeminiAPIStandIn::remainingTurns() const {
    std::lock_guard lock(state_->mutex);
    return state_->turns.size();
}

void GeminiAPIStandIn::dropRemainingTurns() {
    std::lock_guard lock(state_->mutex);
    state_->turns.clear();
}

std::vector<StandInRequest> GeminiAPIStandIn::turnRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->turnRequests;
}

} // namespace morvane::testing
