/*
 * Serves a model list and non-streaming chat completions over loopback HTTP, with replies a test
 * scripts in advance. Each request is recorded, then routed by method and path; a completion takes
 * the next scripted reply, or the default one when the script is empty. A reply may be wrapped
 * content, a raw body, a closed connection, or a hold that waits until the test releases it. The
 * test's calls and the server's handlers meet in one State, whose mutex guards the script, the
 * settings and the record of requests.
 */
#include "ModelServerStandIn.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "Backends/ClaudeCode/LoopbackHTTPServer.h"
#include "Backends/ClaudeCode/StandInHolds.h"
#include "Backends/ClaudeCode/StandInReplies.h"

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// 16 MiB, or 16,777,216 bytes; handed to the server as its body limit.
constexpr std::uint64_t modelServerBodyLimit = 16ull << 20;

// Gives the nested form {"error": {"message": ..., "type": ...}} that the refusals and scripted
// failures share.
JSONValue modelServerError(std::string_view message, std::string_view type) {
    return JSONValue::object(
        {{"error", JSONValue::object({{"message", std::string(message)}, {"type", std::string(type)}})}});
}

JSONValue modelList(const std::vector<std::string>& models) {
    JSONArray data;
    for (const auto& id : models)
        data.push_back(JSONValue::object({{"id", id}, {"object", "model"}, {"owned_by", "stand-in"}}));
    return JSONValue::object({{"object", "list"}, {"data", JSONValue(std::move(data))}});
}

} // namespace

// The text is not the whole body: for a completion, it becomes the assistant message inside the
// JSON that serve builds.
ModelServerReply ModelServerReply::content(std::string text) {
    ModelServerReply reply;
    reply.kind = Kind::content;
    reply.text = std::move(text);
    return reply;
}

// The value is turned into text first, so a client finds it as a string in the message content and
// has to parse it a second time.
ModelServerReply ModelServerReply::json(const JSONValue& value) {
    return content(value.canonicalString());
}

// The body goes out exactly as given, though still labelled application/json, so a client's parser
// can be made to fail.
ModelServerReply ModelServerReply::malformed(std::string body) {
    ModelServerReply reply;
    reply.kind = Kind::rawBody;
    reply.text = std::move(body);
    return reply;
}

// The message is wrapped in the error form here, and the result is then sent raw with the given
// status.
ModelServerReply ModelServerReply::failure(unsigned status, std::string message) {
    ModelServerReply reply;
    reply.kind = Kind::rawBody;
    reply.status = status;
    reply.text = modelServerError(message, "server_error").canonicalString();
    return reply;
}

ModelServerReply ModelServerReply::closeConnection() {
    ModelServerReply reply;
    reply.kind = Kind::close;
    return reply;
}

// Works on a copy, so one reply can be scripted several times with different waits.
ModelServerReply ModelServerReply::after(std::chrono::milliseconds wait) const {
    ModelServerReply reply = *this;
    reply.delay = wait;
    return reply;
}

// Empty when the body was not JSON, has no model or names it with something other than a string.
// The completion handler relies on this to fall back to a configured model.
std::string ModelServerRequest::model() const {
    const JSONValue* value = json ? (*json)["model"] : nullptr;
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? *text : std::string();
}

// Answers the first message of that role whose content is a plain string. A message of the same
// role with other content, such as an array of parts, is passed over and the search goes on.
std::optional<std::string> ModelServerRequest::message(std::string_view role) const {
    const JSONValue* messages = json ? (*json)["messages"] : nullptr;
    if (!messages || !messages->arrayValue()) return std::nullopt;
    for (const auto& entry : *messages->arrayValue()) {
        const JSONValue* entryRole = entry["role"];
        const JSONValue* content = entry["content"];
        if (entryRole && entryRole->stringValue() && *entryRole->stringValue() == role && content &&
            content->stringValue())
            return *content->stringValue();
    }
    return std::nullopt;
}

std::size_t ModelServerRequest::messageCount() const {
    const JSONValue* messages = json ? (*json)["messages"] : nullptr;
    return messages && messages->arrayValue() ? messages->arrayValue()->size() : 0;
}

std::optional<JSONValue> ModelServerRequest::responseFormat() const {
    const JSONValue* value = json ? (*json)["response_format"] : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

bool ModelServerRequest::has(std::string_view member) const {
    return json && (*json)[member] != nullptr;
}

// Everything the handlers need, kept on the heap so that the raw pointer they are given stays
// good. The mutex covers the plain data members; the server and the holds are used without it.
struct ModelServerStandIn::State {
    mutable std::mutex mutex;
    std::vector<std::string> models;
    // While set, it answers every model list request in place of the list; unlike a scripted reply
    // it is not used up.
    std::optional<ModelServerReply> modelsFailure;
    std::deque<ModelServerReply> script;
    // A completion nobody scripted gets a 503 at once, so an unexpected request shows up as an
    // error rather than a hang.
    ModelServerReply defaultReply = [] {
        ModelServerReply reply;
        reply.kind = ModelServerReply::Kind::rawBody;
        reply.status = 503;
        reply.text = modelServerError("no reply scripted", "server_error").canonicalString();
        return reply;
    }();
    std::vector<ModelServerRequest> received;
    // Counts accepted completions only, and numbers their ids from 1.
    std::uint64_t completionCount = 0;
    LoopbackHTTPServer server{modelServerBodyLimit};
    // Must stay below the server: it is built from the server's io() and, as members are destroyed
    // in reverse order, goes before it.
    StandInHolds<ModelServerReply> holds{server.io()};

    // Scripted replies are used once each, in order, while the default is copied and lasts. With
    // two scripted, a third request gets the default.
    ModelServerReply nextCompletionReply() {
        std::lock_guard lock(mutex);
        if (script.empty()) return defaultReply;
        ModelServerReply reply = std::move(script.front());
        script.pop_front();
        return reply;
    }

    static asio::awaitable<void> wait(LoopbackHTTPServer::Socket& socket, std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return;
        asio::steady_timer timer(socket.get_executor(), delay);
        // The outcome comes back as a value instead of an exception, so a cancelled wait simply
        // ends early.
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)error;
    }

    static asio::awaitable<bool> writeRaw(LoopbackHTTPServer::Socket& socket, unsigned version,
                                          bool keepAlive, unsigned status, const std::string& body) {
        http::response<http::string_body> response{static_cast<http::status>(status), version};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(keepAlive);
        response.body() = body;
        // Sets Content-Length from the body, so it has to follow the assignment above.
        response.prepare_payload();
        auto [error, bytes] =
            co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        co_return !error;
    }

    // Answers `reply` where `success` is the body a content reply gets.
    static asio::awaitable<bool> answer(State* self, LoopbackHTTPServer::Socket& socket, unsigned version,
                                        bool keepAlive, ModelServerReply reply,
                                        std::function<JSONValue(const std::string&)> success) {
        // The request parks here until the test supplies the real reply, which then replaces the
        // held one completely, delay included.
        if (reply.kind == ModelServerReply::Kind::held) {
            auto released = co_await StandInHolds<ModelServerReply>::awaitRelease(&self->holds, reply.hold);
            // A hold released with another hold would leave nothing to send, so it becomes a
            // closed connection.
            if (released.kind == ModelServerReply::Kind::held) released = ModelServerReply::closeConnection();
            reply = std::move(released);
        }
        co_await wait(socket, reply.delay);
        switch (reply.kind) {
        case ModelServerReply::Kind::close:
            // Nothing has been written at this point; false tells the caller not to keep the
            // connection.
            co_return false;
        case ModelServerReply::Kind::rawBody: {
            const bool written = co_await writeRaw(socket, version, keepAlive, reply.status, reply.text);
            co_return written&& keepAlive;
        }
        // Content replies end up here, and `success` decides what body surrounds their text: the
        // model list ignores it, a completion embeds it.
        default: {
            const JSONValue body = success(reply.text);
            const bool written = co_await writeJSONReply(socket, version, keepAlive, reply.status, {}, body);
            co_return written&& keepAlive;
        }
        }
    }

    // Handles one request and answers whether the connection may carry another, which takes both a
    // successful write and a client that asked for keep-alive.
    static asio::awaitable<bool> serve(State* self, LoopbackHTTPServer::Request& message,
                                       LoopbackHTTPServer::Socket& socket) {
        const unsigned version = message.version();
        const bool keepAlive = message.keep_alive();
        ModelServerRequest request;
        recordRequest(message, request);
        {
            // Recorded before any routing, so refused requests and unknown paths are kept too. The
            // block ends the lock before the first co_await; a handler suspended with the mutex
            // held would block the test's own calls.
            std::lock_guard lock(self->mutex);
            self->received.push_back(request);
        }
        if (request.method == "GET" && request.path == "/v1/models") {
            std::optional<ModelServerReply> failure;
            std::vector<std::string> models;
            {
                std::lock_guard lock(self->mutex);
                failure = self->modelsFailure;
                models = self->models;
            }
            // The empty text is a placeholder that listBody ignores; it takes the content path
            // only to have the list sent as JSON.
            ModelServerReply reply = failure ? *failure : ModelServerReply::content("");
            // Named rather than temporaries of the co_await: g++ 12 destroys those twice.
            std::function<JSONValue(const std::string&)> listBody = [models](const std::string&) {
                return modelList(models);
            };
            const bool more =
                co_await answer(self, socket, version, keepAlive, std::move(reply), std::move(listBody));
            co_return more;
        }
        if (request.method == "POST" && request.path == "/v1/chat/completions") {
            const JSONValue* stream = request.json ? (*request.json)["stream"] : nullptr;
            // A body that is not a JSON object, or one with "stream": true, is refused with 400.
            // This comes before the count and the script, so a refused request uses up neither a
            // number nor a reply.
            if (!request.json || !request.json->objectValue() || (stream && stream->boolValue() == true)) {
                const JSONValue refusal =
                    modelServerError("expected a non-streaming JSON request", "invalid_request_error");
                const bool written = co_await writeJSONReply(socket, version, keepAlive, 400, {}, refusal);
                co_return written&& keepAlive;
            }
            std::uint64_t number = 0;
            {
                std::lock_guard lock(self->mutex);
                number = ++self->completionCount;
            }
            std::string model = request.model();
            // A request that names no model is answered under the first configured one, or under
            // an empty name if the list is empty.
            if (model.empty()) {
                std::lock_guard lock(self->mutex);
                if (!self->models.empty()) model = self->models.front();
            }
            // Number and model are captured by value, so a reply that is held or delayed still
            // carries what was settled when its request came in. The completion token figure is
            // derived from the text: 10 bytes give 10 / 4 + 1 = 3.
            std::function<JSONValue(const std::string&)> success = [number, model](const std::string& text) {
                return JSONValue::object(
                    {{"id", "chatcmpl-stand-in-" + std::to_string(number)},
                     {"object", "chat.completion"},
                     {"created", 0},
                     {"model", model},
                     {"choices",
                      JSONValue::array({JSONValue::object(
                          {{"index", 0},
                           {"message", JSONValue::object({{"role", "assistant"}, {"content", text}})},
                           {"finish_reason", "stop"}})})},
                     {"usage",
                      JSONValue::object({{"prompt_tokens", 1},
                                         {"completion_tokens", JSONValue(std::uint64_t(text.size() / 4 + 1))},
                                         {"total_tokens", 2}})}});
            };
            ModelServerReply next = self->nextCompletionReply();
            const bool more =
                co_await answer(self, socket, version, keepAlive, std::move(next), std::move(success));
            co_return more;
        }
        // Reached by a known path with the wrong method as well, such as GET on
        // /v1/chat/completions.
        const JSONValue notFound = modelServerError("not found", "invalid_request_error");
        const bool written = co_await writeJSONReply(socket, version, keepAlive, 404, {}, notFound);
        co_return written&& keepAlive;
    }
};

// The models are stored before the server starts, so the first request already sees them and no
// lock is needed for the assignment.
ModelServerStandIn::ModelServerStandIn(std::vector<std::string> models) : state_(std::make_unique<State>()) {
    state_->models = std::move(models);
    State* state = state_.get();
    state_->server.start([state](LoopbackHTTPServer::Request& message, LoopbackHTTPServer::Socket& socket) {
        return State::serve(state, message, socket);
    });
}

// The handlers hold a raw pointer to the state, so the server is stopped while that state still
// exists.
ModelServerStandIn::~ModelServerStandIn() {
    state_->server.stop();
}

// Includes the /v1 prefix; a client adds only "/models" or "/chat/completions".
std::string ModelServerStandIn::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(state_->server.port()) + "/v1";
}

std::uint16_t ModelServerStandIn::port() const {
    return state_->server.port();
}

void ModelServerStandIn::script(ModelServerReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(reply));
}

void ModelServerStandIn::setDefaultReply(ModelServerReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->defaultReply = std::move(reply);
}

// Queues a hold in its turn among the scripted replies and answers its number, which waitingAt and
// release take.
std::uint64_t ModelServerStandIn::scriptHold() {
    ModelServerReply reply;
    reply.kind = ModelServerReply::Kind::held;
    // Registered before it enters the script, so a request that draws this reply finds its hold
    // already there.
    reply.hold = state_->holds.add();
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(reply);
    return reply.hold;
}

bool ModelServerStandIn::waitingAt(std::uint64_t hold) const {
    return state_->holds.waitingAt(hold);
}

void ModelServerStandIn::release(std::uint64_t hold, ModelServerReply reply) {
    state_->holds.release(hold, std::move(reply));
}

void ModelServerStandIn::setModels(std::vector<std::string> models) {
    std::lock_guard lock(state_->mutex);
    state_->models = std::move(models);
}

// Lasts until restoreModels and leaves the list itself alone, so changes made by setModels
// meanwhile show once the failure is lifted.
void ModelServerStandIn::failModels(ModelServerReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->modelsFailure = std::move(reply);
}

void ModelServerStandIn::restoreModels() {
    std::lock_guard lock(state_->mutex);
    state_->modelsFailure.reset();
}

// Answers a copy made under the lock, which the caller can walk through while further requests
// arrive.
std::vector<ModelServerRequest> ModelServerStandIn::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

// Selects by path alone, so requests refused with 400 are included and the count can exceed the
// numbers handed out in reply ids.
std::vector<ModelServerRequest> ModelServerStandIn::completions() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ModelServerRequest> out;
    for (const auto& request : state_->received)
        if (request.path == "/v1/chat/completions") out.push_back(request);
    return out;
}

// Counts requests answered with a scripted failure as well as those that got the list.
std::size_t ModelServerStandIn::modelsRequestCount() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& request : state_->received)
        if (request.path == "/v1/models") ++count;
    return count;
}

} // namespace morvane::testing
