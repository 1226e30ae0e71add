#pragma once

// A loopback stand-in for a local language-model server with the OpenAI-compatible API, so that
// tests ask it through the engine's real HTTP client and can assert what was sent: the model
// name, the system and user messages, the response format.
//
// - `GET /v1/models` lists the stand-in's models ({"object":"list","data":[{"id":...}]}), or
//   answers as `failModels` scripted.
// - `POST /v1/chat/completions` (non-streaming) takes the next scripted reply and answers with
//   one chat completion whose choices[0].message.content is the reply's text, or with the reply's
//   failure. A request with "stream": true is refused with 400, as the engine never streams.
//   With no reply left the default reply answers (a 503 unless `setDefaultReply` changed it).
//   A request carrying a `response_format` of type "json_schema" is answered the same way: the
//   scripted text is what the "model" generated under the schema, valid or not.
// - Anything else: 404.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// One scripted answer.
struct ModelServerReply {
    enum class Kind {
        content, // 200, a completion whose message content is `text`
        rawBody, // `status` with `text` as the body, as it stands (malformed JSON, say)
        close,   // the connection closed without an answer
        held     // waits until `ModelServerStandIn::release`, then answers with the reply given there
    };
    Kind kind = Kind::content;
    std::string text;
    unsigned status = 200;
    // Waited before answering, on the server's thread (other connections are served meanwhile).
    std::chrono::milliseconds delay{0};
    std::uint64_t hold = 0; // of a `held` reply

    static ModelServerReply content(std::string text);
    // The value's compact JSON text as the message content.
    static ModelServerReply json(const JSONValue& value);
    // A 200 whose body is not JSON.
    static ModelServerReply malformed(std::string body = "{\"choices\": [{\"message\": ");
    // An error status with an OpenAI-style error body.
    static ModelServerReply failure(unsigned status, std::string message = "stand-in failure");
    static ModelServerReply closeConnection();
    // The same reply, answered after `delay`.
    ModelServerReply after(std::chrono::milliseconds delay) const;
};

// One request as the stand-in received it.
struct ModelServerRequest {
    std::string method;
    std::string target;
    std::string path;                           // without the query
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::optional<JSONValue> json;

    // "model" of the body, or "".
    std::string model() const;
    // The content of the first message with that role, or none.
    std::optional<std::string> message(std::string_view role) const;
    std::size_t messageCount() const;
    // "response_format" of the body, or none.
    std::optional<JSONValue> responseFormat() const;
    // Whether the body has a member of that name at its top level.
    bool has(std::string_view member) const;
};

// Serves on 127.0.0.1 (an ephemeral port) from its own thread until destroyed; HTTP/1.1 with
// keep-alive, any number of connections at once.
class ModelServerStandIn {
public:
    explicit ModelServerStandIn(std::vector<std::string> models = {"stand-in-model"});
    ~ModelServerStandIn();
    ModelServerStandIn(const ModelServerStandIn&) = delete;
    ModelServerStandIn& operator=(const ModelServerStandIn&) = delete;

    // "http://127.0.0.1:<port>/v1": the API's base.
    std::string baseURL() const;
    std::uint16_t port() const;

    // Appended to the chat-completion script, answered in order.
    void script(ModelServerReply reply);
    // What a chat completion gets once the script is used up.
    void setDefaultReply(ModelServerReply reply);
    // A place in the script where the request waits unanswered until `release(hold, reply)`.
    std::uint64_t scriptHold();
    bool waitingAt(std::uint64_t hold) const;
    void release(std::uint64_t hold, ModelServerReply reply);

    void setModels(std::vector<std::string> models);
    // Every models request answers `reply` (a failure, a closed connection, a delayed list:
    // `content` replies answer the list after their delay) until `restoreModels`.
    void failModels(ModelServerReply reply);
    void restoreModels();

    // Every request received so far, in arrival order; the chat completions among them.
    std::vector<ModelServerRequest> requests() const;
    std::vector<ModelServerRequest> completions() const;
    std::size_t modelsRequestCount() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace morvane::testing
