/*
 * Turns the JSON arguments of tool calls into typed records, and typed replies back into JSON
 * text. Parsing reports no errors: the `fromArguments` functions go through a few shared readers,
 * and a member that is missing or has the wrong type becomes a default, an empty list or an absent
 * optional, so judging the values is left to whoever uses the record. In the other direction the
 * `wireJSON` and `deniedJSON` methods pick the case a reply holds and pass its fields through
 * `render`. The fixed replies at the end read no input and give ready answers for features that
 * are not enabled. Nothing here keeps state, so calls may come in any order.
 */
#include "MorvaneCore/Approval/MCPToolRecords.h"

#include <type_traits>

namespace morvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading arguments. Each reader looks at one member and takes it only when it has the field's
// JSON type; `arguments` that are absent or not an object have no members at all.

const JSONValue* member(const JSONValue* arguments, std::string_view key) {
    // The null check lets a reader be handed a member that was itself not found, as `MonitorCall`
    // does with "ws".
    return arguments ? (*arguments)[key] : nullptr;
}

// An empty string that is present stays distinct from an absent one: {"name": ""} gives "", while
// {} and {"name": 5} both give nothing.
std::optional<std::string> optionalString(const JSONValue* arguments, std::string_view key) {
    const JSONValue* value = member(arguments, key);
    const std::string* text = value ? value->stringValue() : nullptr;
    if (!text) return std::nullopt;
    return *text;
}

// The fallback stands in for a missing or non-string member, not for an empty one: with fallback
// "unknown", {"tool_name": ""} still gives "".
std::string stringOr(const JSONValue* arguments, std::string_view key, std::string_view fallback = {}) {
    std::optional<std::string> text = optionalString(arguments, key);
    return text ? std::move(*text) : std::string(fallback);
}

// A whole number only (10.0 counts, 10.5 does not), and only inside the signed 64-bit range:
// a value beyond it reads as absent rather than clamped or wrapped.
std::optional<std::int64_t> integer(const JSONValue* arguments, std::string_view key) {
    const JSONValue* value = member(arguments, key);
    return value ? value->intValue() : std::nullopt;
}

// Text is not converted, so {"stop_on_error": "false"} yields the fallback, not false.
bool boolean(const JSONValue* arguments, std::string_view key, bool fallback) {
    const JSONValue* value = member(arguments, key);
    std::optional<bool> flag = value ? value->boolValue() : std::nullopt;
    return flag.value_or(fallback);
}

// Items that are not strings are skipped, so ["a", 3, "b"] gives two entries and positions may
// shift. A missing list and an empty one look the same to the caller.
std::vector<std::string> strings(const JSONValue* arguments, std::string_view key) {
    const JSONValue* value = member(arguments, key);
    const JSONArray* items = value ? value->arrayValue() : nullptr;
    std::vector<std::string> out;
    if (!items) return out;
    for (const JSONValue& item : *items)
        if (const std::string* text = item.stringValue()) out.push_back(*text);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reply objects shared by several families.

std::string render(JSONObject object) {
    return JSONValue(std::move(object)).canonicalString();
}

// The "denied" member is what tells a refusal from a result; the replies that carry a result do
// not have it.
std::string deniedJSONText(const std::string& message) {
    return render({{"denied", true}, {"message", message}});
}

// A command that ran and failed is still reported in this form, with its nonzero exit code, and
// not as a denial.
std::string ranJSONText(std::int32_t exitCode, const std::string& out, const std::string& err) {
    return render({{"exit_code", exitCode}, {"stdout", out}, {"stderr", err}});
}

// "conflict" is true here even for the "proceed" verdict, so whoever reads the reply must look at
// "action" to learn whether work may go on.
JSONObject conflictObject(std::string_view action, std::string_view message) {
    return {{"conflict", true}, {"action", action}, {"message", message}};
}

// Shared by the cancelled verdict and the fall-through after the switch, so both tell the agent to
// stop in the same words.
constexpr std::string_view conflictCancelledMessage =
    "The user cancelled this task because it conflicts with another active agent. Stop now and do NOT "
    "work on it.";

// The switch has no default label, which lets a compiler that checks enumerations point here when
// a verdict is added. Until it gets its own case, a new verdict would be rendered as cancelled.
JSONObject conflictResolutionObject(ConflictResolution resolution) {
    switch (resolution) {
    case ConflictResolution::noConflict:
        return {{"conflict", false}};
    case ConflictResolution::deferred:
        return conflictObject("deferred",
                              "This task was added to the Morvane to-do list because it conflicts with "
                              "another active agent. Stop now and do NOT work on it.");
    case ConflictResolution::cancelled:
        return conflictObject("cancelled", conflictCancelledMessage);
    case ConflictResolution::proceed:
        return conflictObject("proceed", "This task conflicts with another active agent, but the user chose "
                                         "to proceed. You may continue.");
    }
    // Reached only by a value cast from outside the enumeration; stopping the agent is the
    // safe reading of a verdict nobody gave.
    return conflictObject("cancelled", conflictCancelledMessage);
}

// The rendering of the denied and ran cases common to the execution replies.
template <class ExecReply> std::string execWireJSON(const ExecReply& reply) {
    using Denied = typename ExecReply::Denied;
    // `template` is required because the type of `reply` depends on the parameter; without it the
    // `<` would be parsed as a comparison. The line after this one dereferences without a check,
    // so a reply that is not `Denied` must hold `Ran`.
    if (const Denied* denied = reply.template as<Denied>()) return deniedJSONText(denied->message);
    const auto& ran = *reply.template as<typename ExecReply::Ran>();
    return ranJSONText(ran.exitCode, ran.stdout, ran.stderr);
}

// These messages are shared by several fixed replies, so an edit here changes the wording for each
// of them. They are views, and each use builds its own string.
constexpr std::string_view macVMNotEnabled = "The macOS VM is not enabled.";
constexpr std::string_view linuxVMNotEnabled = "The Linux VM is not enabled.";
// Used for the macOS and the Linux replies alike, so the text must not name one of the two
// systems.
constexpr std::string_view computerUseNotEnabled = "VM computer-use is not enabled.";
constexpr std::string_view meshMessagingNotEnabled = "Mesh messaging is not enabled on this computer.";

} // namespace

// ---------------------------------------------------------------------------------------------
// Call records

MCPToolRecords::ApprovalCall MCPToolRecords::ApprovalCall::fromArguments(const JSONValue* arguments) {
    // The input is copied whatever its JSON type, not only when it is an object. Only a missing
    // member is replaced, by an empty object, so the record holds a value in either case.
    const JSONValue* input = member(arguments, "input");
    return ApprovalCall{
        .toolName = stringOr(arguments, "tool_name", "unknown"),
        .input = input ? *input : JSONValue(JSONObject{}),
        .toolUseID = optionalString(arguments, "tool_use_id"),
    };
}

MCPToolRecords::ConflictCall MCPToolRecords::ConflictCall::fromArguments(const JSONValue* arguments) {
    return ConflictCall{.task = stringOr(arguments, "task"), .files = strings(arguments, "files")};
}

// A missing command or reason becomes an empty string and is not refused here. A missing shell
// stays absent, so later code can tell "not chosen" from a given value.
MCPToolRecords::HostExecCall MCPToolRecords::HostExecCall::fromArguments(const JSONValue* arguments) {
    return HostExecCall{
        .command = stringOr(arguments, "command"),
        .reason = stringOr(arguments, "reason"),
        .shell = optionalString(arguments, "shell"),
    };
}

MCPToolRecords::MacVMExecCall MCPToolRecords::MacVMExecCall::fromArguments(const JSONValue* arguments) {
    return MacVMExecCall{.command = stringOr(arguments, "command"), .reason = stringOr(arguments, "reason")};
}

// The tool has no parameters, so whatever was sent is ignored.
MCPToolRecords::MacVMClearNotificationsCall
MCPToolRecords::MacVMClearNotificationsCall::fromArguments(const JSONValue*) {
    return {};
}

// With no usable action the call becomes a screenshot. The numbers stay optional so that x = 0
// differs from no x at all; {"x": 0, "y": 10.5} gives x = 0 and an absent y. No range is checked,
// so a negative coordinate is passed on as it is.
MCPToolRecords::MacVMComputerCall
MCPToolRecords::MacVMComputerCall::fromArguments(const JSONValue* arguments) {
    return MacVMComputerCall{
        .action = stringOr(arguments, "action", "screenshot"),
        .x = integer(arguments, "x"),
        .y = integer(arguments, "y"),
        .text = optionalString(arguments, "text"),
        .ref = optionalString(arguments, "ref"),
        .value = optionalString(arguments, "value"),
        .scrollDirection = optionalString(arguments, "scroll_direction"),
        .scrollAmount = integer(arguments, "scroll_amount"),
        .durationMs = integer(arguments, "duration_ms"),
    };
}

// Steps go through the same parser as a single computer call, so a field added to
// `MacVMComputerCall` is read in batches too.
MCPToolRecords::MacVMComputerBatchCall
MCPToolRecords::MacVMComputerBatchCall::fromArguments(const JSONValue* arguments) {
    std::vector<MacVMComputerCall> steps;
    const JSONValue* stepsValue = member(arguments, "steps");
    // A "steps" value that is not an array leaves the list empty. Otherwise each item gives
    // exactly one step, which keeps step numbers in line with the request: [{"action": "key"}, 7]
    // gives two steps, and the second, having no members, falls back to a screenshot.
    if (const JSONArray* items = stepsValue ? stepsValue->arrayValue() : nullptr) {
        steps.reserve(items->size());
        for (const JSONValue& item : *items)
            steps.push_back(MacVMComputerCall::fromArguments(&item));
    }
    // Stopping on an error is the default and only a JSON false turns it off. A missing delay
    // stays absent, so it can be told from a delay of 0.
    return MacVMComputerBatchCall{
        .steps = std::move(steps),
        .stopOnError = boolean(arguments, "stop_on_error", true),
        .screenshotEachStep = boolean(arguments, "screenshot_each_step", false),
        .stepDelayMs = integer(arguments, "step_delay_ms"),
    };
}

MCPToolRecords::MacVMOperatorCall
MCPToolRecords::MacVMOperatorCall::fromArguments(const JSONValue* arguments) {
    return MacVMOperatorCall{.reason = stringOr(arguments, "reason"),
                             .instructions = stringOr(arguments, "instructions")};
}

// `op` is taken as plain text and not matched against known operations, so an unknown or empty one
// reaches whoever handles the record. Which optional fields an operation needs is not checked here
// either.
MCPToolRecords::ContainerToolCall
MCPToolRecords::ContainerToolCall::fromArguments(const JSONValue* arguments) {
    return ContainerToolCall{
        .op = stringOr(arguments, "op"),
        .name = optionalString(arguments, "name"),
        .image = optionalString(arguments, "image"),
        .command = optionalString(arguments, "command"),
        .workdir = optionalString(arguments, "workdir"),
        .reason = stringOr(arguments, "reason"),
    };
}

MCPToolRecords::OrchestraSubagentCall
MCPToolRecords::OrchestraSubagentCall::fromArguments(const JSONValue* arguments) {
    return OrchestraSubagentCall{.task = stringOr(arguments, "task"),
                                 .prompt = stringOr(arguments, "prompt")};
}

// A missing worker id turns into an empty string, so the lookup that uses it has to cope with an
// empty id.
MCPToolRecords::OrchestraReplyToWorkerCall
MCPToolRecords::OrchestraReplyToWorkerCall::fromArguments(const JSONValue* arguments) {
    return OrchestraReplyToWorkerCall{.workerID = stringOr(arguments, "worker_id"),
                                      .reply = stringOr(arguments, "reply")};
}

MCPToolRecords::OrchestraAskSupervisorCall
MCPToolRecords::OrchestraAskSupervisorCall::fromArguments(const JSONValue* arguments) {
    return OrchestraAskSupervisorCall{.question = stringOr(arguments, "question")};
}

MCPToolRecords::MonitorCall MCPToolRecords::MonitorCall::fromArguments(const JSONValue* arguments) {
    // "ws" that is missing or not an object has no members, so both of its fields default.
    const JSONValue* ws = member(arguments, "ws");
    // The command and the socket fields are read independently: both, one or neither may be set,
    // and the record does not choose between them. For example {"ws": {"protocols": ["a", 1]}}
    // gives an empty command, an absent URL and the single protocol "a".
    return MonitorCall{
        .command = stringOr(arguments, "command"),
        .wsURL = optionalString(ws, "url"),
        .wsProtocols = strings(ws, "protocols"),
        .description = stringOr(arguments, "description"),
        .timeoutMs = integer(arguments, "timeout_ms"),
        .persistent = boolean(arguments, "persistent", false),
    };
}

MCPToolRecords::VMControlCall MCPToolRecords::VMControlCall::fromArguments(const JSONValue* arguments) {
    return VMControlCall{.op = stringOr(arguments, "op")};
}

MCPToolRecords::MacVMComputerBatchCall MCPToolRecords::parseComputerBatchCall(const JSONValue* arguments) {
    return MacVMComputerBatchCall::fromArguments(arguments);
}

// None of the three ways to address a message is required here, and several may be set at once;
// the request passes on what was given. Note that the JSON key for `sessionID` is "session".
MeshSendRequest MCPToolRecords::parseMeshSendRequest(const JSONValue* arguments) {
    return MeshSendRequest{
        .to = optionalString(arguments, "to"),
        .sessionID = optionalString(arguments, "session"),
        .topic = optionalString(arguments, "topic"),
        .body = stringOr(arguments, "body"),
    };
}

// An empty result stands for a missing, non-string or empty topic alike; the caller cannot tell
// them apart.
std::string MCPToolRecords::parseMeshSubscribeTopic(const JSONValue* arguments) {
    return stringOr(arguments, "topic");
}

// Unlike the subscribe topic, an absent topic stays distinct from an empty one here. A timeout of
// 2.5 is not a whole number and so reads as no timeout given.
MCPToolRecords::MeshWaitArguments MCPToolRecords::parseMeshWaitArguments(const JSONValue* arguments) {
    return MeshWaitArguments{
        .topic = optionalString(arguments, "topic"),
        .timeoutSeconds = integer(arguments, "timeout_seconds"),
    };
}

// ---------------------------------------------------------------------------------------------
// Reply rendering

std::string MCPToolRecords::Reply::wireJSON() const {
    if (const Allow* allow = as<Allow>())
        return render({{"behavior", "allow"}, {"updatedInput", allow->updatedInput}});
    // `as<Deny>()` is dereferenced without a check, so a reply must hold `Deny` whenever it does
    // not hold `Allow`. A third case would need its own branch before this line.
    return render({{"behavior", "deny"}, {"message", as<Deny>()->message}});
}

std::string MCPToolRecords::ConflictReply::wireJSON() const {
    // The notice is added to the finished verdict object, so it can go with any verdict:
    // {"conflict": false} may carry one too. With no notice the member is left out, not sent as
    // null.
    JSONObject object = conflictResolutionObject(resolution);
    // The agent must read the notice before it edits, whatever the verdict.
    if (refreshNotice) object.set("refresh_notice", *refreshNotice);
    return render(std::move(object));
}

template <class Family> std::string MCPToolRecords::ExecReply<Family>::wireJSON() const {
    return execWireJSON(*this);
}

// The template's body is in this source file, so other files can link against it only for the
// families instantiated here. A new family needs its own line.
template class MCPToolRecords::ExecReply<MCPToolRecords::HostExecFamily>;
template class MCPToolRecords::ExecReply<MCPToolRecords::MacVMExecFamily>;

// Only a denial has content in this text. Any other reply gives an empty object, so a caller must
// find out which case it holds and deliver a result by another route.
std::string MCPToolRecords::MacVMComputerReply::deniedJSON() const {
    if (const Denied* denied = as<Denied>()) return deniedJSONText(denied->message);
    return render({});
}

std::string MCPToolRecords::MacVMComputerBatchReply::deniedJSON() const {
    if (const Denied* denied = as<Denied>()) return deniedJSONText(denied->message);
    return render({});
}

std::string MCPToolRecords::MacVMOperatorReply::wireJSON() const {
    if (const Denied* denied = as<Denied>()) return deniedJSONText(denied->message);
    // Past the denial check the reply must hold `Resolved`. A task that ended with `completed`
    // false is still a result with a note, not a denial.
    const Resolved& resolved = *as<Resolved>();
    return render({{"completed", resolved.completed}, {"note", resolved.note}});
}

std::string MCPToolRecords::ContainerToolReply::wireJSON() const {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // `T` was decayed because `c` is a const reference; compared undecayed, neither test
            // would match and each case would land in the last branch.
            if constexpr (std::is_same_v<T, Denied>) {
                return deniedJSONText(c.message);
            } else if constexpr (std::is_same_v<T, Ok>) {
                // The names are always sent as an array, so a reply without any carries [] and not
                // a missing member.
                JSONArray names(c.names.begin(), c.names.end());
                return render(
                    {{"ok", true}, {"name", c.name}, {"names", std::move(names)}, {"message", c.message}});
            } else {
                // Any alternative other than `Denied` and `Ok` lands here and must have an exit
                // code and both output texts, or this does not compile.
                return ranJSONText(c.exitCode, c.stdout, c.stderr);
            }
        },
        value_);
}

std::string MCPToolRecords::VMControlReply::wireJSON() const {
    if (const Denied* denied = as<Denied>()) return deniedJSONText(denied->message);
    const Ok& ok = *as<Ok>();
    return render({{"ok", true}, {"state", ok.state}, {"message", ok.message}});
}

// ---------------------------------------------------------------------------------------------
// Fixed replies

MCPToolRecords::Reply MCPToolRecords::approveFixedReply() {
    return Reply::deny("Approvals are handled natively for this agent.");
}

// No conflict, so an agent that asks is not held back when nothing looks for conflicts.
MCPToolRecords::ConflictReply MCPToolRecords::conflictFixedReply() {
    return ConflictReply{ConflictResolution::noConflict};
}

MCPToolRecords::HostExecReply MCPToolRecords::hostExecFixedReply() {
    return HostExecReply::denied("Host execution is not enabled.");
}

MCPToolRecords::MacVMExecReply MCPToolRecords::macVMExecFixedReply() {
    return MacVMExecReply::denied(std::string(macVMNotEnabled));
}

// Clearing notifications answers with the same reply type as running a command, so its denial has
// the same JSON form.
MCPToolRecords::MacVMExecReply MCPToolRecords::macVMClearNotificationsFixedReply() {
    return MacVMExecReply::denied(std::string(macVMNotEnabled));
}

MCPToolRecords::MacVMComputerReply MCPToolRecords::macVMComputerFixedReply() {
    return MacVMComputerReply::denied(std::string(computerUseNotEnabled));
}

MCPToolRecords::MacVMComputerBatchReply MCPToolRecords::macVMComputerBatchFixedReply() {
    return MacVMComputerBatchReply::denied(std::string(computerUseNotEnabled));
}

MCPToolRecords::MacVMOperatorReply MCPToolRecords::macVMOperatorFixedReply() {
    return MacVMOperatorReply::denied(std::string(macVMNotEnabled));
}

// The Linux replies reuse the macOS reply types. The JSON form is therefore the same for both
// systems, and a change to those types affects both.
MCPToolRecords::MacVMExecReply MCPToolRecords::linuxVMExecFixedReply() {
    return MacVMExecReply::denied(std::string(linuxVMNotEnabled));
}

MCPToolRecords::MacVMComputerReply MCPToolRecords::linuxVMComputerFixedReply() {
    return MacVMComputerReply::denied(std::string(computerUseNotEnabled));
}

MCPToolRecords::MacVMComputerBatchReply MCPToolRecords::linuxVMComputerBatchFixedReply() {
    return MacVMComputerBatchReply::denied(std::string(computerUseNotEnabled));
}

MCPToolRecords::ContainerToolReply MCPToolRecords::linuxContainerFixedReply() {
    return ContainerToolReply::denied("Agent-managed containers are not enabled.");
}

OrchestraSubagentResult MCPToolRecords::orchestraSubagentFixedReply() {
    return OrchestraSubagentResult::denied("Morvane-managed Radodedov subagents are not enabled.");
}

// No events and no workers running: a supervisor sees that there is nothing left to wait for, and
// gets no error.
OrchestraSuperviseResult MCPToolRecords::orchestraSuperviseFixedReply() {
    return OrchestraSuperviseResult{.events = {}, .remainingRunning = 0};
}

OrchestraReplyResult MCPToolRecords::orchestraReplyToWorkerFixedReply() {
    return OrchestraReplyResult::unknown("Radodedov supervision is not enabled for this session.");
}

// The message tells the agent to go on by itself, so a question without a supervisor does not
// leave it waiting.
OrchestraAskSupervisorResult MCPToolRecords::orchestraAskSupervisorFixedReply() {
    return OrchestraAskSupervisorResult::unavailable("No supervisor is available; proceed autonomously.");
}

// The mesh and monitor replies are plain sentences, not JSON objects, and do not pass through
// `render`.
std::string MCPToolRecords::meshSendMessageFixedReply() {
    return std::string(meshMessagingNotEnabled);
}

std::string MCPToolRecords::meshSubscribeTopicFixedReply() {
    return std::string(meshMessagingNotEnabled);
}

std::string MCPToolRecords::meshWaitForMessageFixedReply() {
    return std::string(meshMessagingNotEnabled);
}

std::string MCPToolRecords::monitorFixedReply() {
    return "Monitoring is not available in this session.";
}

MCPToolRecords::VMControlReply MCPToolRecords::macVMControlFixedReply() {
    return VMControlReply::denied(std::string(macVMNotEnabled));
}

MCPToolRecords::VMControlReply MCPToolRecords::linuxVMControlFixedReply() {
    return VMControlReply::denied(std::string(linuxVMNotEnabled));
}

} // namespace morvane
