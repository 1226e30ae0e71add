#pragma once

// A loopback stand-in for the vendor's Responses API, so that tests run the real Codex CLI
// (`codex app-server`, 0.177.3) against scripted model turns and can assert what it sent.
//
// What the CLI needs, found by running it against this stand-in in a loopback-only network:
// - A `config.toml` in CODEX_HOME naming a provider of ours (`cliEnvironment` writes it):
//   the model "gpt-5.5" (a slug it does not know gets no apply_patch tool), the provider's
//   base URL, wire API "responses" and the variable its key is read from. Its retries are
//   turned off ("request_max_retries", "stream_max_retries" and the feature
//   "unbounded_connection_retries"), else a refused request is retried for minutes; with them
//   off a turn the stand-in refuses ends within a second. The feature "plugins" is off, else it
//   looks outside hosts up.
// - HOME and CODEX_HOME in a temporary folder, one per test: it keeps its state (threads,
//   sessions, logs) there. TMPDIR outside CODEX_HOME: it refuses to make its helpers inside it.
// - STANDIN_API_KEY: any text; it comes back as "authorization: Bearer <key>".
// - bubblewrap on the PATH: its sandbox for commands on the host.
// Endpoints seen: only `POST /v1/responses` with "stream": true, one per model turn; a tool
// call's output comes back in the next request's "input" (a "function_call_output" or a
// "custom_tool_call_output" item with the call's "call_id").
//
// How it answers the turns (seen in its app-server notifications):
// - A `message` item becomes an "agentMessage" item, its deltas "item/agentMessage/delta".
// - A `reasoning` item with a summary becomes a "reasoning" item, its deltas
//   "item/reasoning/summaryTextDelta".
// - A `function_call` to "exec_command" with {"cmd": C} runs `/bin/bash -lc 'C'` as a
//   "commandExecution" item; with "sandbox_permissions": "require_escalated" it first asks the
//   client "item/commandExecution/requestApproval" (answered {"decision": "accept"} it runs).
// - A `custom_tool_call` to "apply_patch" with a patch becomes a "fileChange" item; inside the
//   workspace under "workspace-write" it applies without asking.
// - Usage in "response.completed" becomes "thread/tokenUsage/updated" (its "last" this turn's).
// - A 400 refusal becomes an "error" notification and "turn/completed" with status "failed".
// - An MCP server's tools are not in the request's "tools": only "tool_search" (type
//   "tool_search", "execution": "client") stands for them. A `tool_search_call` item answers
//   with {"type": "tool_search_output", "call_id", "tools": [{"type": "namespace", "name":
//   "mcp__<server>", "tools": [functions]}, ...]} in the next request, and a `function_call`
//   with "namespace": "mcp__<server>" and the tool's own name then calls it. In exec mode under
//   "approval_policy=never" it refuses the call unless the server's
//   "default_tools_approval_mode" is "approve".
//
// fixtures/appserver-*.jsonl are every line `codex app-server` wrote against this stand-in
// (ResponsesAPIStandInTests with MORVANE_RECORD_CODEX_FIXTURES naming a folder; the temporary
// folder renamed to /tmp/morvane-codex-capture): "text" a reasoning summary and a message;
// "exec-approval" an escalated command asked for, accepted and run, then a message;
// "apply-patch" a patch adding a file, then a message; "failed-turn" a turn refused because
// the stand-in had no turn left.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../ClaudeCode/MessagesAPIStandIn.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// The output items a scripted turn may hold.
struct ResponsesMessage {
    std::string text;
};
struct ResponsesReasoning {
    std::string summary;
};
// A call of the CLI's "exec_command" tool.
struct ResponsesExecCommand {
    std::string callID; // "call_..."
    std::string command;
    // Asks to run outside the sandbox, which makes the CLI ask the client first.
    bool escalated = false;
    std::string justification;
};
// A call of the CLI's "apply_patch" tool.
struct ResponsesApplyPatch {
    std::string callID;
    std::string patch; // "*** Begin Patch\n...*** End Patch\n"
};
// A call of any other function the CLI offers the model; `arguments` is the JSON object the call
// passes. A tool the model found through "tool_search" is called by its own name within the
// namespace the search listed it under (an MCP server's tools: "mcp__<server>").
struct ResponsesFunctionCall {
    std::string callID;
    std::string name;
    JSONValue arguments;
    std::optional<std::string> toolNamespace;
};
// A call of the CLI's "tool_search", which the CLI runs itself ("execution": "client"): its
// answer, in the next request's input, is a "tool_search_output" item with the call's "call_id"
// and the tools found, grouped in namespaces. The pinned CLI offers an MCP server's tools only
// this way.
struct ResponsesToolSearch {
    std::string callID;
    std::string query;
};
using ResponsesItem = std::variant<ResponsesMessage, ResponsesReasoning, ResponsesExecCommand,
                                   ResponsesApplyPatch, ResponsesFunctionCall, ResponsesToolSearch>;

struct ResponsesUsage {
    std::uint64_t inputTokens = 100;
    std::uint64_t cachedInputTokens = 40;
    std::uint64_t outputTokens = 20;
    std::uint64_t reasoningTokens = 5;
};

// An error answer in the vendor's form: the status and {"error": {message, type, code}}.
struct ResponsesFailure {
    unsigned status = 400;
    std::string type = "invalid_request_error";
    std::string message;
};

// One scripted answer of the model: its output items, in order, and the usage it reports.
struct ResponsesTurn {
    std::vector<ResponsesItem> items;
    ResponsesUsage usage;
    // Set: the request is refused with it instead, and the turn is used up.
    std::optional<ResponsesFailure> failure;

    static ResponsesTurn text(std::string text);
    // A reasoning summary, then the text.
    static ResponsesTurn reasoned(std::string summary, std::string text);
    static ResponsesTurn execCommand(ResponsesExecCommand call);
    static ResponsesTurn applyPatch(ResponsesApplyPatch call);
    static ResponsesTurn functionCall(ResponsesFunctionCall call);
    static ResponsesTurn toolSearch(ResponsesToolSearch call);
    static ResponsesTurn refusal(ResponsesFailure failure);
};

// Serves on 127.0.0.1 (an ephemeral port) from its own thread until destroyed.
//
// - `POST /v1/responses` takes the next scripted turn and answers it as the vendor's event
//   stream: "response.created", then per item "response.output_item.added", its deltas
//   ("response.output_text.delta", or "response.reasoning_summary_part.added" and
//   "response.reasoning_summary_text.delta"), "response.output_item.done", and last
//   "response.completed" with the usage. With no turn left it answers 400
//   invalid_request_error "The stand-in has no scripted turn left". A request that reaches a
//   hold gets no answer, not even its headers, until the test releases the hold.
// - Anything else answers 404.
// Every request is recorded before it is answered.
class ResponsesAPIStandIn {
public:
    static constexpr std::string_view dummyAPIKey = "dummy";
    static constexpr std::string_view model = "gpt-5.5";
    static constexpr std::string_view noTurnLeft = "The stand-in has no scripted turn left";

    ResponsesAPIStandIn();
    ~ResponsesAPIStandIn();
    ResponsesAPIStandIn(const ResponsesAPIStandIn&) = delete;
    ResponsesAPIStandIn& operator=(const ResponsesAPIStandIn&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/v1", the provider's base URL.
    std::string baseURL() const;

    // The variables a CLI child needs to talk to this stand-in only: HOME = `home`, CODEX_HOME
    // = `home`/codex (holding the `config.toml` written here), TMPDIR = `home`/tmp and the key.
    // Creates those folders; give every test its own `home`.
    std::map<std::string, std::string> cliEnvironment(const std::filesystem::path& home) const;
    // The configuration `cliEnvironment` writes.
    std::string configTOML() const;

    // Appends a turn to the script; turns are used in order, one per request.
    void script(ResponsesTurn turn);
    std::size_t remainingTurns() const;

    // A place in the script for a turn the test gives later, so that it can act while the CLI
    // waits on the model: the request that reaches the hold stays unanswered until `release`.
    std::uint64_t scriptHold();
    // The same for a turn known now but answered only when the test says.
    std::uint64_t scriptHeld(ResponsesTurn turn);
    bool waitingAt(std::uint64_t hold) const;
    // Answers the request at the hold (or the one that reaches it later, at once) with `turn`,
    // or with the turn `scriptHeld` was given. Only the first release of a hold counts.
    void release(std::uint64_t hold, ResponsesTurn turn);
    void release(std::uint64_t hold);

    // Every request so far, in arrival order (recorded as the Messages stand-in records them).
    std::vector<StandInRequest> requests() const;
    // Only those to `POST /v1/responses`.
    std::vector<StandInRequest> responseRequests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane::testing
