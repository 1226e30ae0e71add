#pragma once

// Loopback stand-ins for two more model services, so that tests run real ACP agents against
// scripted turns: the OpenAI chat-completions API (what an "@ai-sdk/openai-compatible" provider
// of opencode speaks) and the Gemini API (what gemini-cli speaks with an API key).
//
// What the agents need, found by running them against these stand-ins:
// - opencode 1.19.5 (`opencode acp`): its config in XDG_CONFIG_HOME/opencode/opencode.json
//   naming a provider of ours with the stand-in's base URL ("/v1" at the end), the model
//   "standin/standin-model", and "permission" "ask" for edits and commands. It keeps a model
//   catalogue of its own and fetches none with OPENCODE_DISABLE_MODELS_FETCH. Every turn sends
//   `POST /v1/chat/completions` with "stream": true and the tools; beside it a request without
//   tools asks for the chat's title.
// - gemini-cli 0.72.0 (`--acp`): GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL in the environment,
//   and in HOME/.gemini/settings.json the auth type "gemini-api-key". Each model turn is a
//   `POST /v1beta/models/<model>:streamGenerateContent?alt=sse`; a small model is also asked
//   through `:generateContent` (not streamed) about the turn.
//
// Both serve on 127.0.0.1 (an ephemeral port) from their own thread until destroyed and
// record every request before answering it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../ClaudeCode/MessagesAPIStandIn.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// A call of one of the agent's own tools.
struct ModelToolCall {
    std::string name;
    JSONValue arguments;
};

// One scripted answer: text, then tool calls (the turn then waits for their results). A held
// turn is never answered: the agent waits on it until it gives up on the request.
struct ModelTurn {
    std::string text;
    std::vector<ModelToolCall> calls;
    bool held = false;

    static ModelTurn says(std::string text) { return {.text = std::move(text), .calls = {}, .held = false}; }
    static ModelTurn calling(std::string name, JSONValue arguments) {
        return {.text = {}, .calls = {ModelToolCall{std::move(name), std::move(arguments)}}, .held = false};
    }
    static ModelTurn hold() { return {.text = {}, .calls = {}, .held = true}; }
};

// The chat-completions API: `POST /v1/chat/completions` answered as its event stream ("data:"
// chunks with "delta"s, a chunk with "finish_reason" and usage, then "data: [DONE]"). A request
// that offers tools takes the next scripted turn; one without tools (a side question such as a
// title) is answered with `sideAnswer`. With no turn left it answers 400.
class ChatCompletionsStandIn {
public:
    static constexpr std::string_view sideAnswer = "Stand-in title";

    ChatCompletionsStandIn();
    ~ChatCompletionsStandIn();
    ChatCompletionsStandIn(const ChatCompletionsStandIn&) = delete;
    ChatCompletionsStandIn& operator=(const ChatCompletionsStandIn&) = delete;

    // "http://127.0.0.1:<port>/v1".
    std::string baseURL() const;
    // The environment an opencode child needs to talk to this stand-in only: HOME and the XDG
    // folders under `home`, holding the config written here.
    std::map<std::string, std::string> opencodeEnvironment(const std::filesystem::path& home) const;

    void script(ModelTurn turn);
    std::size_t remainingTurns() const;
    void dropRemainingTurns();
    // The requests that took a scripted turn, in arrival order.
    std::vector<StandInRequest> turnRequests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The Gemini API: `:streamGenerateContent?alt=sse` takes the next scripted turn and answers it
// as "data:" records of candidates; `:generateContent` is answered with `sideAnswer` as one
// JSON reply. With no turn left a stream request is answered 400.
class GeminiAPIStandIn {
public:
    static constexpr std::string_view sideAnswer = "{}";

    GeminiAPIStandIn();
    ~GeminiAPIStandIn();
    GeminiAPIStandIn(const GeminiAPIStandIn&) = delete;
    GeminiAPIStandIn& operator=(const GeminiAPIStandIn&) = delete;

    // "http://127.0.0.1:<port>".
    std::string baseURL() const;
    // HOME = `home` with the settings written here, the key and the base URL.
    std::map<std::string, std::string> geminiEnvironment(const std::filesystem::path& home) const;

    void script(ModelTurn turn);
    std::size_t remainingTurns() const;
    void dropRemainingTurns();
    std::vector<StandInRequest> turnRequests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane::testing
