/*
 * Pins down the tool catalogue an agent is offered: which entries a set of registered tools yields
 * and in what order, how the tools are named, what their descriptions say and how their input
 * schemas are built. The tests turn a list of tools into a bitset, pass it to mcpToolCatalogue and
 * pick the resulting JSON apart with small lookup helpers. The numeric value of an MCPTool ties
 * things together, being its bit in the set, its place in the catalogue and its row in the name
 * table. Expected texts are literal copies, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Approval/MCPToolCatalogue.h"
#include "MorvaneCore/Approval/MCPToolNames.h"

namespace morvane {
namespace {

// Each tool sets the bit at its own numeric value, so the order of the list is lost and a repeated
// tool changes nothing. For example {hostExec, approve} sets bits 2 and 0, the same set as
// {approve, hostExec}.
std::bitset<mcpToolCount> tables(std::initializer_list<MCPTool> tools) {
    std::bitset<mcpToolCount> set;
    for (MCPTool tool : tools)
        set.set(static_cast<std::size_t>(tool));
    return set;
}

// Calling set() without arguments turns on every bit, so this follows mcpToolCount by itself when
// a tool is added.
std::bitset<mcpToolCount> everyTable() {
    return std::bitset<mcpToolCount>().set();
}

// An entry whose name is absent or not a string still takes a place in the result, as a
// placeholder. The list keeps its length and the failure output shows where the odd entry sits.
std::vector<std::string> namesOf(const std::vector<JSONValue>& entries) {
    std::vector<std::string> names;
    for (const JSONValue& entry : entries) {
        const std::string* name = entry["name"] ? entry["name"]->stringValue() : nullptr;
        names.push_back(name ? *name : "<no name>");
    }
    return names;
}

// The entry of one tool as a token holding every table gets it.
JSONValue entryOf(MCPTool tool, std::bitset<mcpToolCount> registered = everyTable()) {
    // Searched by name and not by index, because positions shift with the registered set: monitor
    // is entry 19 when every tool is registered but entry 0 when it is registered alone. The entry
    // is returned as a copy, so callers may keep it after the catalogue is gone.
    for (const JSONValue& entry : mcpToolCatalogue(registered))
        if (*entry["name"]->stringValue() == mcpToolName(tool)) return entry;
    // ADD_FAILURE marks the test as failed but lets it run on, and unlike the ASSERT macros it may
    // be used in a function that returns a value. The caller then goes on with a JSON null.
    ADD_FAILURE() << "no entry for " << mcpToolName(tool);
    return nullptr;
}

// Falls back to a placeholder when the member is absent or not a string, so a comparison with the
// expected text fails readably and no null pointer is dereferenced.
std::string descriptionOf(const JSONValue& entry) {
    const JSONValue* description = entry["description"];
    return description && description->stringValue() ? *description->stringValue() : "<no description>";
}

// The member at a path of keys; null when a step is missing.
JSONValue valueAt(const JSONValue& value, std::initializer_list<std::string_view> path) {
    // The walk moves a pointer through the caller's value and copies only the member it ends on.
    // An empty path gives back the value itself.
    const JSONValue* current = &value;
    for (std::string_view key : path) {
        current = (*current)[key];
        // A missing step and a member that holds JSON null look the same to the caller. That
        // matters where a null result is used to choose a branch, as stepProperties does further
        // down.
        if (!current) return nullptr;
    }
    return *current;
}

// Yields JSON null when the entry has no schema, since it goes through valueAt.
JSONValue schemaOf(const JSONValue& entry) {
    return valueAt(entry, {"inputSchema"});
}

// Takes a pointer so that the result of a member lookup can be passed straight in. A null pointer
// or a value that is not an object gives the empty set. The keys come out sorted whatever their
// order in the JSON, which is why expected property lists are written in alphabetical order.
std::set<std::string> keysOf(const JSONValue* object) {
    std::set<std::string> keys;
    if (object && object->objectValue())
        for (const auto& [key, value] : *object->objectValue())
            keys.insert(key);
    return keys;
}

// Keeps two cases apart that are easily confused: no `required` member gives nullopt, while an
// empty list gives an empty vector. The order of the names is kept, unlike in keysOf, so for the
// approval tool the result is tool_name and then input, as the schema has them.
std::optional<std::vector<std::string>> requiredOf(const JSONValue& schema) {
    const JSONValue* required = schema["required"];
    if (!required) return std::nullopt;
    std::vector<std::string> names;
    if (required->arrayValue())
        for (const JSONValue& name : *required->arrayValue())
            names.push_back(name.stringValue() ? *name.stringValue() : "<not a string>");
    return names;
}

// Every string that the model reads as prose: the entry's description and those of its
// properties at any depth.
void collectDescriptions(const JSONValue& value, std::vector<std::string>& out) {
    if (const JSONObject* object = value.objectValue()) {
        for (const auto& [key, member] : *object) {
            // Only a string counts as prose. The monitor tool has a property that is itself called
            // `description`, and its value is a schema object; it is not taken here, but the
            // recursion below goes into it and picks up the text inside. Values that are not
            // objects end the recursion, so arrays are not searched.
            if (key == "description" && member.stringValue()) out.push_back(*member.stringValue());
            collectDescriptions(member, out);
        }
    }
}

// One tool as it is spelled in the header's two constants and once more by hand. The position of a
// row in the table below carries meaning too: it has to equal the numeric value of the tool.
struct NameRow {
    MCPTool tool;
    std::string_view bareConstant;
    std::string_view qualifiedConstant;
    std::string_view bare;
};

// Written out by hand rather than derived from the header, so a name typed wrongly in either
// place shows up.
const std::vector<NameRow> nameRows = {
    {MCPTool::approve, MCPToolNames::toolName, MCPToolNames::qualifiedToolName, "approve"},
    {MCPTool::checkConflict, MCPToolNames::conflictToolName, MCPToolNames::qualifiedConflictToolName,
     "check_conflict"},
    {MCPTool::hostExec, MCPToolNames::hostExecToolName, MCPToolNames::qualifiedHostExecToolName, "host_exec"},
    {MCPTool::macVMExec, MCPToolNames::macVMExecToolName, MCPToolNames::qualifiedMacVMExecToolName,
     "mac_vm_exec"},
    {MCPTool::macVMClearNotifications, MCPToolNames::macVMClearNotificationsToolName,
     MCPToolNames::qualifiedMacVMClearNotificationsToolName, "mac_vm_clear_notifications"},
    {MCPTool::macVMComputer, MCPToolNames::macVMComputerToolName,
     MCPToolNames::qualifiedMacVMComputerToolName, "mac_vm_computer"},
    {MCPTool::macVMComputerBatch, MCPToolNames::macVMComputerBatchToolName,
     MCPToolNames::qualifiedMacVMComputerBatchToolName, "mac_vm_computer_batch"},
    {MCPTool::macVMOperator, MCPToolNames::macVMOperatorToolName,
     MCPToolNames::qualifiedMacVMOperatorToolName, "mac_vm_request_operator"},
    {MCPTool::linuxVMExec, MCPToolNames::linuxVMExecToolName, MCPToolNames::qualifiedLinuxVMExecToolName,
     "linux_vm_exec"},
    {MCPTool::linuxVMComputer, MCPToolNames::linuxVMComputerToolName,
     MCPToolNames::qualifiedLinuxVMComputerToolName, "linux_vm_computer"},
    {MCPTool::linuxVMComputerBatch, MCPToolNames::linuxVMComputerBatchToolName,
     MCPToolNames::qualifiedLinuxVMComputerBatchToolName, "linux_vm_computer_batch"},
    {MCPTool::linuxContainer, MCPToolNames::linuxContainerToolName,
     MCPToolNames::qualifiedLinuxContainerToolName, "linux_container"},
    {MCPTool::orchestraSubagent, MCPToolNames::orchestraSubagentToolName,
     MCPToolNames::qualifiedOrchestraSubagentToolName, "morvane_subagent"},
    {MCPTool::orchestraSupervise, MCPToolNames::orchestraSuperviseToolName,
     MCPToolNames::qualifiedOrchestraSuperviseToolName, "morvane_supervise"},
    {MCPTool::orchestraReplyToWorker, MCPToolNames::orchestraReplyToWorkerToolName,
     MCPToolNames::qualifiedOrchestraReplyToWorkerToolName, "morvane_reply_to_worker"},
    {MCPTool::orchestraAskSupervisor, MCPToolNames::orchestraAskSupervisorToolName,
     MCPToolNames::qualifiedOrchestraAskSupervisorToolName, "morvane_ask_supervisor"},
    {MCPTool::meshSendMessage, MCPToolNames::meshSendMessageToolName,
     MCPToolNames::qualifiedMeshSendMessageToolName, "morvane_send_message"},
    {MCPTool::meshSubscribeTopic, MCPToolNames::meshSubscribeTopicToolName,
     MCPToolNames::qualifiedMeshSubscribeTopicToolName, "morvane_subscribe_topic"},
    {MCPTool::meshWaitForMessage, MCPToolNames::meshWaitForMessageToolName,
     MCPToolNames::qualifiedMeshWaitForMessageToolName, "morvane_wait_for_message"},
    {MCPTool::monitor, MCPToolNames::monitorToolName, MCPToolNames::qualifiedMonitorToolName,
     "morvane_monitor"},
    {MCPTool::macVMControl, MCPToolNames::macVMControlToolName, MCPToolNames::qualifiedMacVMControlToolName,
     "mac_vm_control"},
    {MCPTool::linuxVMControl, MCPToolNames::linuxVMControlToolName,
     MCPToolNames::qualifiedLinuxVMControlToolName, "linux_vm_control"},
};

// ---------------------------------------------------------------------------------------------

TEST(MCPToolNamesTests, EveryToolHasItsBareAndQualifiedNameAndRoundTrips) {
    // Fatal and ahead of the loop, because the loop runs over the rows: a tool added to the
    // enumeration without a row would otherwise go by unchecked.
    ASSERT_EQ(nameRows.size(), mcpToolCount);
    for (std::size_t i = 0; i < nameRows.size(); ++i) {
        const NameRow& row = nameRows[i];
        SCOPED_TRACE(row.bare);
        // Row 2 is hostExec, so its numeric value has to be 2. Moving an enumerator fails here,
        // and would also move its bit in the registration sets and its place in the list an agent
        // sees.
        EXPECT_EQ(static_cast<std::size_t>(row.tool), i) << "catalogue order";
        EXPECT_EQ(row.bareConstant, row.bare);
        EXPECT_EQ(mcpToolName(row.tool), row.bare);
        // Together with the line before, this is the round trip: hostExec gives "host_exec", and
        // "host_exec" gives hostExec again. A lookup that finds nothing returns an empty optional,
        // which is unequal to any tool.
        EXPECT_EQ(mcpToolNamed(row.bare), row.tool);
        // The qualified constant is compared with prefix plus bare name, for instance
        // "mcp__morvane__" and "host_exec" giving "mcp__morvane__host_exec".
        EXPECT_EQ(row.qualifiedConstant,
                  std::string(MCPToolNames::qualifiedToolPrefix) + std::string(row.bare));
    }
    // The loop builds its expectation from the prefix constant itself, so a changed prefix could
    // pass there if the qualified constants changed along with it. The literal fixes its value.
    EXPECT_EQ(MCPToolNames::qualifiedToolPrefix, "mcp__morvane__");
}

TEST(MCPToolNamesTests, LookupIsExactAndCaseSensitive) {
    // Near misses of real names: wrong case, a space on either side, a hyphen for an underscore, a
    // trailing newline, an extra character. The lookup may neither trim nor fold case, and it
    // takes bare names only, so even the qualified form of a real tool finds nothing.
    for (std::string_view name : {"", "Host_Exec", "HOST_EXEC", "host_exec ", " host_exec", "host-exec",
                                  "mcp__morvane__host_exec", "approve\n", "morvane_monitor2"}) {
        // The quotes make a stray space or newline visible in the failure output.
        EXPECT_EQ(mcpToolNamed(name), std::nullopt) << '"' << name << '"';
    }
}

TEST(MCPToolCatalogueTests, ListsExactlyTheRegisteredToolsInCatalogueOrder) {
    struct Case {
        std::string label;
        std::bitset<mcpToolCount> registered;
        std::vector<std::string> names;
    };
    // The third row names bits 21, 16, 2 and 0 in that order and expects them back as 0, 2, 16 and
    // 21. The rows after it register tools without their usual companions: the catalogue neither
    // adds the partner nor drops the lone tool, so the batch tool alone yields a list of just the
    // batch tool.
    const std::vector<Case> cases = {
        {"nothing registered", {}, {}},
        {"approval only", tables({MCPTool::approve}), {"approve"}},
        // Registration order must not leak into the list.
        {"given out of order",
         tables({MCPTool::linuxVMControl, MCPTool::meshSendMessage, MCPTool::hostExec, MCPTool::approve}),
         {"approve", "host_exec", "morvane_send_message", "linux_vm_control"}},
        {"mesh and monitor without any gate table",
         tables({MCPTool::monitor, MCPTool::meshWaitForMessage}),
         {"morvane_wait_for_message", "morvane_monitor"}},
        {"batch without its single-action tool",
         tables({MCPTool::linuxVMComputerBatch}),
         {"linux_vm_computer_batch"}},
        {"supervise without subagent", tables({MCPTool::orchestraSupervise}), {"morvane_supervise"}},
        {"every table",
         everyTable(),
         {"approve",
          "check_conflict",
          "host_exec",
          "mac_vm_exec",
          "mac_vm_clear_notifications",
          "mac_vm_computer",
          "mac_vm_computer_batch",
          "mac_vm_request_operator",
          "linux_vm_exec",
          "linux_vm_computer",
          "linux_vm_computer_batch",
          "linux_container",
          "morvane_subagent",
          "morvane_supervise",
          "morvane_reply_to_worker",
          "morvane_ask_supervisor",
          "morvane_send_message",
          "morvane_subscribe_topic",
          "morvane_wait_for_message",
          "morvane_monitor",
          "mac_vm_control",
          "linux_vm_control"}},
    };
    // Whole lists are compared, so an extra, absent, repeated or misplaced name fails alike, and
    // the label tells which set caused it.
    for (const Case& c : cases)
        EXPECT_EQ(namesOf(mcpToolCatalogue(c.registered)), c.names) << c.label;
}

TEST(MCPToolCatalogueTests, SubagentWaitsForItsWorkerUnlessTheSessionCanSupervise) {
    // The subagent's description depends on another bit of the set: with orchestraSupervise
    // registered it is the non-blocking text, without it the blocking one. The sets are therefore
    // passed explicitly here, as the default of entryOf would always turn supervise on.
    const std::string background = descriptionOf(entryOf(
        MCPTool::orchestraSubagent, tables({MCPTool::orchestraSubagent, MCPTool::orchestraSupervise})));
    const std::string blocking =
        descriptionOf(entryOf(MCPTool::orchestraSubagent, tables({MCPTool::orchestraSubagent})));
    // A reply-to-worker handler alone does not make the session a supervisor.
    const std::string withReplyOnly = descriptionOf(entryOf(
        MCPTool::orchestraSubagent, tables({MCPTool::orchestraSubagent, MCPTool::orchestraReplyToWorker})));

    // This form tells the agent to collect results through `morvane_supervise`, which makes sense
    // only to a session that has that tool. The blocking form below promises the final report
    // inline and mentions neither `morvane_supervise` nor `morvane_reply_to_worker`.
    EXPECT_EQ(background,
              "Spawn a Morvane-managed worker subagent for Radodedov. Use this instead of native Task/Agent "
              "tools: Morvane creates an ordinary observed session for the worker, applies the user's "
              "configured worker model, and routes it through Morvane Control/sandboxing, tracking its "
              "transcript and approvals. NON-BLOCKING: it returns as soon as the worker starts, with a "
              "`worker_id` to track it — it does NOT wait for the worker to finish. Pass `task`: a short "
              "label, and `prompt`: the complete self-contained instructions the worker should execute. For "
              "independent subtasks, issue multiple calls in one message to fan out (bounded by the user's "
              "worker cap). After dispatching, call `morvane_supervise` to receive worker questions and "
              "results, and `morvane_reply_to_worker` to answer questions. Returns {ok, worker_id, "
              "status:\"running\", title, model} or {denied:true, message}.");
    EXPECT_EQ(blocking,
              "Spawn a Morvane-managed worker subagent to carry out a delegated subtask. Use this instead "
              "of the native Task/Agent tools (which are disabled): Morvane runs the worker as an ordinary "
              "observed session — shown in the Subagents panel with its own transcript and approvals — "
              "using the configured worker model. BLOCKING: the call runs the worker to completion and "
              "returns its final report inline, so use it exactly like a Task subagent. Pass `task`: a "
              "short label, and `prompt`: the complete, self-contained instructions the worker should "
              "execute. For independent subtasks, issue multiple calls in one message to run them in "
              "parallel. Returns {ok, worker_id, status:\"completed\", title, model, output} or "
              "{denied:true, message}.");
    EXPECT_EQ(withReplyOnly, blocking);
    // The default set holds every tool, supervise included, so it yields the non-blocking form.
    EXPECT_EQ(descriptionOf(entryOf(MCPTool::orchestraSubagent)), background);
}

// The Linux VM's tool names what runs the VM here, and says whether the VM has a network as the
// token's registration tells; nothing else of its text changes with it.
TEST(MCPToolCatalogueTests, LinuxVMExecSaysWhatRunsTheVMAndWhetherItHasANetwork) {
    // The full text is this opening, one sentence about the network and the closing. The opening
    // ends with a space and the closing starts with one, so the sentence between them carries none
    // of its own.
    const std::string opening =
        "Run a command inside this session's isolated Linux VM (a QEMU virtual machine running Debian 12) — "
        "a real, disposable Linux machine with its own kernel, separate from both this Linux container AND "
        "any `linux_container` you create. Use it ONLY for Linux dev work a container CANNOT do: things that "
        "need a real kernel (custom kernel modules, systemd, nested virtualization, low-level networking) "
        "or a full desktop/GUI. For ordinary build/test/scripting, stay in this container or a "
        "`linux_container` — the VM is heavier. Prefer this over a macOS VM whenever the choice is open (it "
        "is lighter and boots faster). The command runs over the VM's vsock agent; the session's repo is "
        "shared into the VM (the tool mounts it and runs there by default). ";
    const std::string closing =
        " Pass a single shell `command`, plus `reason`: why a container can't do this and it needs the "
        "Linux VM. Returns {exit_code, stdout, stderr}. Every call needs explicit user approval and is "
        "NEVER auto-approved.";
    struct Case {
        bool isolated;
        std::string network;
    };
    // The order counts: the last check of this test takes cases.front() as the text expected when
    // no facts are passed, so the row with the network has to stay first.
    const std::vector<Case> cases{
        {false, "The VM reaches the network through a NAT on this computer and resolves names through it, "
                "but never this computer's own localhost services."},
        {true, "The VM has no network: the user isolated it, so it resolves no names and reaches nothing "
               "outside itself."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isolated);
        std::string description;
        // Calls the catalogue directly because entryOf has no way to pass the network fact. With
        // one tool registered the loop is expected to see one entry; were the catalogue empty, the
        // description would stay empty and the comparison would fail without touching a missing
        // element.
        for (const JSONValue& entry :
             mcpToolCatalogue(tables({MCPTool::linuxVMExec}), {.linuxVMIsolatedNetwork = c.isolated}))
            description = descriptionOf(entry);
        EXPECT_EQ(description, opening + c.network + closing);
        // The sentence is also checked on its own, which shows that linuxVMNetworkSentence returns
        // it without the spaces that join it to its neighbours.
        EXPECT_EQ(std::string(linuxVMNetworkSentence(c.isolated)), c.network);
    }
    // Without facts, the network a guest gets by default.
    EXPECT_EQ(descriptionOf(entryOf(MCPTool::linuxVMExec)), opening + cases.front().network + closing);
}

TEST(MCPToolCatalogueTests, EntriesCarryOnlyNameDescriptionAndSchema) {
    // Both forms of the subagent entry included: a worker edits files and runs commands, so no
    // entry may claim to be read-only.
    std::vector<JSONValue> entries = mcpToolCatalogue(everyTable());
    // The full set includes supervise and so holds only the non-blocking subagent entry.
    // Registering the subagent alone yields the blocking one, which is appended to the rest.
    for (const JSONValue& entry : mcpToolCatalogue(tables({MCPTool::orchestraSubagent})))
        entries.push_back(entry);
    // With the 22 tools of the name table that makes 23 entries. The count guards the loop below,
    // which would pass without checking anything if the catalogue came back empty.
    ASSERT_EQ(entries.size(), mcpToolCount + 1);
    for (const JSONValue& entry : entries) {
        // An exact match of the key set, so a further member on any entry fails here, not only the
        // annotations named below.
        EXPECT_EQ(keysOf(&entry), (std::set<std::string>{"name", "description", "inputSchema"}))
            << descriptionOf(entry);
        EXPECT_EQ(entry["annotations"], nullptr);
    }
}

TEST(MCPToolCatalogueTests, TopLevelPropertiesAndRequiredMembers) {
    using Names = std::vector<std::string>;
    // The two lists follow different rules of order. Properties are compared with a sorted set,
    // while required names are compared in the order of the schema: the approval tool has input
    // before tool_name in the first list and after it in the second. A nullopt means the keyword
    // is left out altogether, which is not the same as an empty list.
    struct Case {
        MCPTool tool;
        Names properties; // sorted
        std::optional<Names> required;
    };
    // A property that is not listed as required may still be needed in some calls, a rule the
    // schema leaves to the description. The monitor tool requires only `description`, although its
    // text asks for exactly one of `command` and `ws`. A tool may also have properties and no
    // required list at all, as meshWaitForMessage does.
    const std::vector<Case> cases = {
        {MCPTool::approve, {"input", "tool_name", "tool_use_id"}, Names{"tool_name", "input"}},
        {MCPTool::checkConflict, {"files", "task"}, Names{"task"}},
        {MCPTool::hostExec, {"command", "reason", "shell"}, Names{"command", "reason"}},
        {MCPTool::macVMExec, {"command", "reason"}, Names{"command", "reason"}},
        {MCPTool::macVMClearNotifications, {}, std::nullopt},
        {MCPTool::macVMComputer,
         {"action", "duration_ms", "ref", "scroll_amount", "scroll_direction", "text", "value", "x", "y"},
         Names{"action"}},
        {MCPTool::macVMComputerBatch,
         {"screenshot_each_step", "step_delay_ms", "steps", "stop_on_error"},
         Names{"steps"}},
        {MCPTool::macVMOperator, {"instructions", "reason"}, Names{"instructions", "reason"}},
        {MCPTool::linuxVMExec, {"command", "reason"}, Names{"command", "reason"}},
        {MCPTool::linuxVMComputer,
         {"action", "duration_ms", "scroll_amount", "scroll_direction", "text", "x", "y"},
         Names{"action"}},
        {MCPTool::linuxVMComputerBatch,
         {"screenshot_each_step", "step_delay_ms", "steps", "stop_on_error"},
         Names{"steps"}},
        {MCPTool::linuxContainer, {"command", "image", "name", "op", "reason", "workdir"}, Names{"op"}},
        {MCPTool::orchestraSubagent, {"prompt", "task"}, Names{"task", "prompt"}},
        {MCPTool::orchestraSupervise, {}, std::nullopt},
        {MCPTool::orchestraReplyToWorker, {"reply", "worker_id"}, Names{"worker_id", "reply"}},
        {MCPTool::orchestraAskSupervisor, {"question"}, Names{"question"}},
        {MCPTool::meshSendMessage, {"body", "session", "to", "topic"}, Names{"body"}},
        {MCPTool::meshSubscribeTopic, {"topic"}, Names{"topic"}},
        {MCPTool::meshWaitForMessage, {"timeout_seconds", "topic"}, std::nullopt},
        {MCPTool::monitor,
         {"command", "description", "persistent", "timeout_ms", "ws"},
         Names{"description"}},
        {MCPTool::macVMControl, {"op"}, Names{"op"}},
        {MCPTool::linuxVMControl, {"op"}, Names{"op"}},
    };
    // Ties the table to the enumeration by its size, so adding a tool fails here until it has a
    // row.
    ASSERT_EQ(cases.size(), mcpToolCount);
    for (const Case& c : cases) {
        SCOPED_TRACE(mcpToolName(c.tool));
        const JSONValue schema = schemaOf(entryOf(c.tool));
        // Both assertions are fatal because the lines after them rely on the member being an
        // object. A tool without arguments passes with an empty object, as macVMClearNotifications
        // and orchestraSupervise do.
        ASSERT_NE(schema["properties"], nullptr);
        ASSERT_NE(schema["properties"]->objectValue(), nullptr)
            << "properties must be an object, even when empty";
        const std::set<std::string> properties = keysOf(schema["properties"]);
        // The set is copied into a vector only to have the same type as the expectation; its
        // sorted order carries over.
        EXPECT_EQ(Names(properties.begin(), properties.end()), c.properties);
        EXPECT_EQ(requiredOf(schema), c.required);
    }
}

// Allowed values and defaults live only in the prose, so a stray keyword (enum, default,
// minimum...) or a required name without its property is a fault wherever it appears.
void expectPlainSchema(const JSONValue& schema, const std::string& where) {
    // Static so that the recursion below shares one copy of each set and does not build them anew
    // for each nested schema.
    static const std::set<std::string> types = {"string", "integer", "boolean", "array", "object"};
    static const std::set<std::string> keywords = {"type", "description", "properties", "required", "items"};
    for (const std::string& key : keysOf(&schema)) {
        EXPECT_TRUE(keywords.count(key)) << where << ": " << key;
    }
    const JSONValue* type = schema["type"];
    // The conditions are in this order so that the string is read only once it is known to exist.
    // As a fatal assertion in a helper, a failure leaves just this call: the schema at fault is
    // given up, while the caller's loop goes on to its siblings.
    ASSERT_TRUE(type && type->stringValue() && types.count(*type->stringValue())) << where;
    if (const JSONValue* description = schema["description"]) {
        EXPECT_TRUE(description->stringValue() && !description->stringValue()->empty()) << where;
    }
    // An array has to say what it holds, and the schema of its elements must keep the same rules.
    // The path grows with each level, so the elements of the monitor's subprotocol list are
    // reported as "morvane_monitor.ws.protocols[]".
    if (*type->stringValue() == "array") {
        ASSERT_NE(schema["items"], nullptr) << where;
        expectPlainSchema(*schema["items"], where + "[]");
    } else {
        EXPECT_EQ(schema["items"], nullptr) << where;
    }
    // Scalars and arrays are finished here: members and required names have a meaning only on an
    // object. The elements of an array were already visited above.
    if (*type->stringValue() != "object") {
        EXPECT_EQ(schema["properties"], nullptr) << where;
        EXPECT_EQ(schema["required"], nullptr) << where;
        return;
    }
    // An object may leave `properties` out, as the `input` of the approval tool does, and then
    // accepts any members.
    if (const JSONValue* properties = schema["properties"]) {
        ASSERT_NE(properties->objectValue(), nullptr) << where;
        for (const auto& [name, property] : *properties->objectValue())
            expectPlainSchema(property, where + "." + name);
    }
    if (const auto required = requiredOf(schema)) {
        EXPECT_FALSE(required->empty()) << where << ": an empty required list is left out";
        // When the schema has a required list but no properties, keysOf gets a null pointer and
        // returns the empty set, so each required name fails.
        for (const std::string& name : *required)
            EXPECT_TRUE(keysOf(schema["properties"]).count(name)) << where << ": required " << name;
    }
}

TEST(MCPToolCatalogueTests, SchemasUseOnlyTypesDescriptionsPropertiesRequiredAndItems) {
    for (const JSONValue& entry : mcpToolCatalogue(everyTable())) {
        const std::string name = *entry["name"]->stringValue();
        const JSONValue schema = schemaOf(entry);
        // Fatal because the next line dereferences the type.
        ASSERT_NE(schema["type"], nullptr) << name;
        // The recursive check accepts any of the five types at any level, so the stricter rule for
        // the top level is stated here: arguments are always an object. A description belongs
        // beside the schema, in the entry, and not inside it.
        EXPECT_EQ(*schema["type"]->stringValue(), "object") << name;
        EXPECT_EQ(schema["description"], nullptr) << name;
        expectPlainSchema(schema, name);
    }
    // `input` of the approval tool is whatever the gated call took: an open object.
    EXPECT_EQ(valueAt(entryOf(MCPTool::approve), {"inputSchema", "properties", "input"}),
              JSONValue::object({{"type", "object"}}));
}

TEST(MCPToolCatalogueTests, SemanticActionFieldsOnlyOnTheMacComputerTools) {
    // Finds the fields of one action wherever the tool keeps them. A batch tool nests them under
    // steps and items, a single-action tool has them at the top of its schema, where the lookup of
    // `steps` comes back as null and the first branch is taken.
    auto stepProperties = [](MCPTool tool) {
        const JSONValue schema = schemaOf(entryOf(tool));
        const JSONValue step = valueAt(schema, {"properties", "steps", "items"});
        return step.isNull() ? keysOf(schema["properties"]) : keysOf(step["properties"]);
    };
    // Both fields have to be present on each Mac tool. For the Linux pair below the test is
    // reversed, and one of the two turning up is enough to fail it.
    for (MCPTool tool : {MCPTool::macVMComputer, MCPTool::macVMComputerBatch}) {
        const auto properties = stepProperties(tool);
        EXPECT_TRUE(properties.count("ref") && properties.count("value")) << mcpToolName(tool);
    }
    for (MCPTool tool : {MCPTool::linuxVMComputer, MCPTool::linuxVMComputerBatch}) {
        const auto properties = stepProperties(tool);
        EXPECT_FALSE(properties.count("ref") || properties.count("value")) << mcpToolName(tool);
    }
    // Each batch step is described exactly like one action of its single-action tool.
    for (auto [single, batch] : {std::pair{MCPTool::macVMComputer, MCPTool::macVMComputerBatch},
                                 std::pair{MCPTool::linuxVMComputer, MCPTool::linuxVMComputerBatch}}) {
        // The whole property objects are compared, texts included. Rewording a field of the
        // single-action tool, or adding one, therefore has to reach the batch steps as well.
        EXPECT_EQ(valueAt(schemaOf(entryOf(batch)), {"properties", "steps", "items", "properties"}),
                  valueAt(schemaOf(entryOf(single)), {"properties"}))
            << mcpToolName(batch);
    }
}

TEST(MCPToolCatalogueTests, BatchSchemaWithAndWithoutSemanticActions) {
    const JSONValue typeInteger = JSONValue::object({{"type", "integer"}});
    const JSONValue typeString = JSONValue::object({{"type", "string"}});
    // Calls the schema builder directly with made-up texts, so the check does not depend on any
    // real tool. The two texts have to turn up unchanged as the descriptions of `action` and
    // `text` in a step.
    for (bool includeAX : {true, false}) {
        SCOPED_TRACE(includeAX ? "with AX" : "without AX");
        const JSONValue schema = computerBatchInputSchema("the actions", "the text", includeAX);
        // Only the list of steps must be given; the three settings beside it are optional.
        EXPECT_EQ(requiredOf(schema), std::vector<std::string>{"steps"});
        const JSONValue steps = valueAt(schema, {"properties", "steps"});
        EXPECT_EQ(valueAt(steps, {"type"}), JSONValue("array"));
        EXPECT_EQ(valueAt(steps, {"description"}),
                  JSONValue("The actions to run, in order. Each element is a "
                            "single computer-use action with the same fields as "
                            "the non-batch tool."));
        const JSONValue step = valueAt(steps, {"items"});
        EXPECT_EQ(valueAt(step, {"type"}), JSONValue("object"));
        // Which other fields an action needs depends on the action, a click taking `x` and `y` and
        // a wait taking `duration_ms`, so the schema can demand no more than `action` itself.
        EXPECT_EQ(requiredOf(step), std::vector<std::string>{"action"});

        // Seven fields are common to both forms. With includeAX the two below join them and make
        // nine; without it the step must have exactly these seven.
        JSONObject expected{
            {"action", JSONValue::object({{"type", "string"}, {"description", "the actions"}})},
            {"x", typeInteger},
            {"y", typeInteger},
            {"text", JSONValue::object({{"type", "string"}, {"description", "the text"}})},
            {"scroll_direction", typeString},
            {"scroll_amount", typeInteger},
            {"duration_ms", typeInteger}};
        if (includeAX) {
            expected.set("ref", JSONValue::object({{"type", "string"},
                                                   {"description", "Element handle from the last "
                                                                   "ax_dump/ax_element_at (for "
                                                                   "ax_press/ax_set_value/ax_focus)."}}));
            expected.set("value",
                         JSONValue::object(
                             {{"type", "string"}, {"description", "The value to write, for ax_set_value."}}));
        }
        // Equality of the whole object also catches a field that should not be there, such as
        // `ref` when includeAX is false.
        EXPECT_EQ(valueAt(step, {"properties"}), JSONValue(expected));

        // These settings govern the run as a whole, so they sit beside `steps` and not inside a
        // step. Their defaults, true for stopping on an error and false for the extra screenshots,
        // are stated in the descriptions and not as schema keywords.
        const JSONValue properties = valueAt(schema, {"properties"});
        EXPECT_EQ(valueAt(properties, {"stop_on_error"}),
                  JSONValue::object({{"type", "boolean"},
                                     {"description", "Stop at the first failing step instead of continuing "
                                                     "(default true)."}}));
        EXPECT_EQ(valueAt(properties, {"screenshot_each_step"}),
                  JSONValue::object({{"type", "boolean"},
                                     {"description", "Return a screenshot after every step, not just the "
                                                     "final one (default false)."}}));
        EXPECT_EQ(valueAt(properties, {"step_delay_ms"}),
                  JSONValue::object({{"type", "integer"},
                                     {"description", "Milliseconds to pause after each step so the UI can "
                                                     "settle (optional)."}}));
    }
}

TEST(MCPToolCatalogueTests, MonitorWebSocketSourceIsANestedObjectWithItsOwnRequired) {
    const JSONValue schema = schemaOf(entryOf(MCPTool::monitor));
    // The URL is missing from this list because it is required only inside `ws`. A monitor that
    // watches a command leaves out the whole object and so never has to name a URL.
    EXPECT_EQ(requiredOf(schema), std::vector<std::string>{"description"});
    // Compared as one value, which covers the nested required list and the element type of
    // `protocols` along with the texts.
    EXPECT_EQ(
        valueAt(schema, {"properties", "ws"}),
        JSONValue::object({
            {"type", "object"},
            {"description", "WebSocket source (mutually exclusive with `command`): each text "
                            "frame is an event; close ends the watch."},
            {"properties",
             JSONValue::object({
                 {"url",
                  JSONValue::object({{"type", "string"}, {"description", "ws:// or wss:// URL to open."}})},
                 {"protocols", JSONValue::object({{"type", "array"},
                                                  {"description", "Optional subprotocols to offer on the "
                                                                  "handshake."},
                                                  {"items", JSONValue::object({{"type", "string"}})}})},
             })},
            {"required", JSONValue::array({"url"})},
        }));
}

TEST(MCPToolCatalogueTests, VMControlNamesItsVMOnlyInTheFirstSentence) {
    // The Mac text is spelled out once in full and then serves as the source for the others: its
    // first sentence is cut off and the remainder is expected word for word behind the first
    // sentence of another VM.
    const std::string mac = descriptionOf(entryOf(MCPTool::macVMControl));
    const std::string linux = descriptionOf(entryOf(MCPTool::linuxVMControl));
    EXPECT_EQ(mac, "Manage the lifecycle of THIS session's isolated macOS VM — the one `mac_vm_exec` boots. "
                   "Use it to free host resources or reset the VM without ending the session. One `op`: "
                   "`status` reports whether the VM is running / suspended / stopped / absent (a free, "
                   "read-only query); `stop` powers it off but keeps its disk, so the next command reboots "
                   "it (frees its RAM); `suspend` saves the VM's full state to disk and frees its RAM AND "
                   "its VM slot (so another VM can boot in its place), and `resume` restores it exactly "
                   "where it left off — the next command also auto-resumes; `restart` stops and reboots it "
                   "in place (reclaims RAM a long-running VM holds); `kill` powers it off AND deletes its "
                   "disk clone (the next command boots a fresh one — you lose any state you built up inside "
                   "it). These ops act only on your own disposable VM, so they need NO approval. Returns "
                   "{ok, state, message}. Concurrent VMs are hard-capped across ALL agents, so free your "
                   "slot the moment the VM goes idle — even mid-turn, between two steps of the same task: "
                   "`suspend` whenever you'll need it again (it keeps all state, however long you stay "
                   "away), `stop` only if the in-VM state is disposable — don't leave a VM running idle and "
                   "blocking other agents. It's also torn down for you at session end.");
    const std::string macFirst =
        "Manage the lifecycle of THIS session's isolated macOS VM — the one `mac_vm_exec` boots.";
    const std::string linuxFirst =
        "Manage the lifecycle of THIS session's isolated Linux VM — the one `linux_vm_exec` boots.";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It is fatal because the cuts below use the length of macFirst and mean something only
    // if the text really begins with it.
    ASSERT_EQ(mac.rfind(macFirst, 0), 0u);
    // Everything after the first sentence has to be identical, so no later sentence may name macOS
    // or Linux, and an edit to the shared text has to show up in both tools.
    EXPECT_EQ(linux, linuxFirst + mac.substr(macFirst.size()));

    // A system that is not in the catalogue shows that name, label and boot command are taken from
    // the arguments and not from a fixed choice between the two known VMs.
    const JSONValue other = vmControlToolSchema("plan9_vm_control", "Plan 9", "plan9_vm_exec");
    EXPECT_EQ(*other["name"], JSONValue("plan9_vm_control"));
    EXPECT_EQ(descriptionOf(other), "Manage the lifecycle of THIS session's isolated Plan 9 VM — the one "
                                    "`plan9_vm_exec` boots." +
                                        mac.substr(macFirst.size()));
    // The schema does not depend on the arguments either; the allowed operations are the same six
    // for each VM and are listed only in the description of `op`.
    EXPECT_EQ(schemaOf(other), schemaOf(entryOf(MCPTool::macVMControl)));
    EXPECT_EQ(valueAt(other, {"inputSchema", "properties", "op"}),
              JSONValue::object({{"type", "string"},
                                 {"description", "One of: status, stop, suspend, resume, "
                                                 "restart, kill."}}));
}

// The parameter is an unsigned char because std::tolower is undefined for negative values other
// than EOF. The descriptions contain em dashes and arrows, whose UTF-8 bytes are negative wherever
// plain char is signed.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(MCPToolCatalogueTests, NoDescriptionPresentsAToolAsAWayAroundApproval) {
    std::vector<JSONValue> entries = mcpToolCatalogue(everyTable());
    // Adds the blocking form of the subagent text, which the full set does not produce, so both
    // wordings are searched.
    for (const JSONValue& entry : mcpToolCatalogue(tables({MCPTool::orchestraSubagent})))
        entries.push_back(entry);
    std::vector<std::string> descriptions;
    for (const JSONValue& entry : entries)
        collectDescriptions(entry, descriptions);
    // There has to be more prose than entries, which shows that descriptions of properties were
    // collected too and not just one text per tool. It also keeps the loop below from passing on
    // an empty list.
    ASSERT_GT(descriptions.size(), entries.size());
    for (const std::string& text : descriptions) {
        const std::string lower = lowercased(text);
        // Phrases are compared with lowercased text, so a new one has to be written in lower case
        // or it can never match.
        for (std::string_view phrase : {"unattended root", "how you get root", "without approval"}) {
            EXPECT_EQ(lower.find(phrase), std::string::npos) << phrase << " in: " << text;
        }
    }
}

TEST(MCPToolCatalogueTests, DescriptionsAreTheExactTexts) {
    // Holds the complete text of a tool. Not every tool is listed: the Linux VM's command tool,
    // the subagent and the VM control tools have their texts compared in tests of their own.
    struct Case {
        MCPTool tool;
        std::string description;
    };
    // The tools whose texts carry the characters a transcription most easily breaks: quotes,
    // backticks, em dashes, arrows and ellipses.
    const std::vector<Case> cases = {
        {MCPTool::approve, "Ask the Morvane user to approve or deny a gated tool call."},
        {MCPTool::hostExec,
         "Run a command on the HOST machine (Linux), OUTSIDE this Linux sandbox — a LAST-RESORT escape "
         "hatch, NOT a general-purpose tool. It exists solely for work that genuinely cannot run inside the "
         "container: work that needs the host itself (a device attached to it, or a tool installed only "
         "there). Before calling it you must have confirmed the task is impossible "
         "in the container — which already builds and tests JavaScript, Python, and C/C++ and handles all "
         "ordinary shell, file, and search work. Do NOT use it for convenience, for anything that would run "
         "in the container, to install software, to fetch from the network, or to run git/gh (host git/gh "
         "is blocked and bypasses the shared-trunk version control — run git inside the container). Pass a "
         "single shell `command`; it runs in this session's worktree on the host (combine build + run into "
         "one command, e.g. \"make && ./build/tool\"). The host shell is bash-compatible — write "
         "the command as bash, not zsh (no setopt/zsh-only globs); pass shell:\"zsh\" only if a command "
         "genuinely needs zsh. Also pass `reason`: a specific justification for why this cannot run in the "
         "container (a container-runnable command is rejected, and an empty/vague reason is rejected). "
         "Returns {exit_code, stdout, stderr}. Every call needs explicit user approval and is NEVER "
         "auto-approved, so call it only when host execution is genuinely unavoidable."},
        {MCPTool::macVMComputer,
         "Drive the GUI of this session's isolated macOS VM like your own Mac — a computer-use loop for a "
         "real, disposable Mac. Use it to SEE and operate the desktop when a command isn't enough: visually "
         "debug a macOS/iOS app you built (launch it, look at its window, click through it), drive Xcode or "
         "the Simulator UI, or verify how something looks. Each call performs ONE `action` and returns a "
         "fresh screenshot of the VM screen, so work in a loop: screenshot → decide → act → screenshot. The "
         "screenshot is the full screen at its native pixels, so target `x`,`y` exactly as you see them. "
         "Pixel actions: `screenshot` (just look); `left_click`/`right_click`/`double_click` at `x`,`y`; "
         "`mouse_move` to `x`,`y`; `left_click_drag` to `x`,`y` (from the current cursor); `type` the "
         "literal `text`; `key` a chord in `text` (e.g. \"cmd+s\", \"return\", \"tab\", \"cmd+shift+4\"); "
         "`scroll` with `scroll_direction`+`scroll_amount`; `launch_app` the app named in `text` (e.g. "
         "\"Safari\", \"Xcode\"); `open_browser` a browser named in `text` (\"chrome\", \"firefox\", "
         "\"safari\", \"edge\"; default safari) — a predictable shortcut that finds and opens it, then "
         "waits for its window; `cursor_position`; `wait` `duration_ms` (let a window open). SEMANTIC "
         "actions (preferred when available — they act on controls by identity, not coordinates, and keep "
         "working even when screenshots come back blank): `ax_dump` returns the frontmost app's "
         "accessibility tree (every control's role/title/value/frame/actions, each with a `ref`); "
         "`ax_press` a `ref` (optionally a specific AX action name in `text`); `ax_set_value` writes "
         "`value` into a `ref`'d field; `ax_focus` a `ref`; `ax_element_at` resolves the element under "
         "`x`,`y`. Convention: ax_dump → act on a ref → ax_dump again (refs go stale after the UI changes). "
         "The ax_* actions need the VM's native agent; if the reply says it's unavailable, use screenshots "
         "+ pixel actions. If screenshots come back blank or unavailable, rely on `ax_dump` — it is "
         "framebuffer-independent. This runs in the VM sandbox, so actions are NOT individually "
         "approval-gated. Treat this VM as entirely your own sandbox — you have free rein to install tools, "
         "sign in to apps, change settings, edit files, or otherwise reconfigure it however gets the job "
         "done; it's a disposable clone reset at session end, so don't hold back or ask permission for "
         "changes inside it. Prefer `mac_vm_exec` for headless build/test commands; use this when you need "
         "to look at or operate the screen."},
        {MCPTool::orchestraSupervise,
         "Drive your dispatched Radodedov workers. BLOCKS until at least one worker reports an event, then "
         "returns the batch: {events:[…], remaining_running}. Each event has a `kind`: \"question\" "
         "({worker_id, task, question}) — a worker is paused awaiting your answer, reply with "
         "`morvane_reply_to_worker`; \"completed\" ({worker_id, task, model, output}) — the worker's final "
         "result; \"failed\" ({worker_id, task, message}). Call this in a loop after dispatching workers, "
         "handling events until `remaining_running` is 0 and every worker has reported completed/failed. "
         "Takes no arguments."},
        {MCPTool::monitor,
         "Start a background monitor that watches a long-running source and re-invokes YOU whenever it "
         "produces output — use this instead of the native `Monitor` tool (which does not work here). Arm "
         "it and end your turn: you do NOT block and you do NOT need to wait. Each batch of events is "
         "delivered to you as a new turn in this chat (labelled with `description`), so you are woken up "
         "exactly when the event fires. Pass EXACTLY ONE source: `command` — a shell command/script run in "
         "the SAME environment as your Bash tool, where each stdout line is one event and the watch ends "
         "when the command exits (use an unbounded command like `tail -f` or a poll loop to get an event "
         "per occurrence); OR `ws` — a WebSocket URL to open, where each inbound text frame is one event "
         "and the watch ends when the socket closes (no shell, no polling: the server pushes, you get "
         "woken). For `command`, make the filter selective — emit only the success AND failure lines you'd "
         "act on (e.g. `grep -E --line-buffered 'PASSED|FAILED|Error'`), and every pipe stage must flush "
         "per line (`grep --line-buffered`, `awk` `fflush()`; never `| head`); prefer `ws` over `command: "
         "'websocat …'` when a WebSocket feed exists. Pass `persistent: true` for a session-length watch, "
         "or `timeout_ms` to auto-stop a bounded one (default 300000, max 3600000). The watch runs outside "
         "your turn and survives until the source ends, the timeout lapses, or the session ends. Returns an "
         "armed confirmation with a monitor id."},
        {MCPTool::linuxContainer,
         "Spin up and manage your OWN throwaway Linux containers — the LIGHTEST isolation available, far "
         "cheaper than any VM. Reach for it for lightweight work you want kept separate from your main "
         "sandbox: trying a risky install, testing a build in a fresh checkout, or running something you "
         "don't want touching your working tree. PREFER a container over a Linux VM for anything that "
         "doesn't need a real kernel, systemd, or a GUI — it covers almost all ordinary "
         "build/test/scripting. Managed lifecycle via `op`: `create` starts a container (optional `image`, "
         "defaults to your sandbox image; optional `name` label) and returns its `name`; `exec` runs a "
         "`command` (optional `workdir`) in the named container; `stop` and `remove` tear it down; `list` "
         "returns the containers you created. Every operation is limited to containers created by this "
         "session, so no separate approval is required — `exec` runs as root inside that container only; it "
         "is not a way around the user approval that a `sudo` or other privileged work in your main sandbox "
         "needs. Returns {ok, name, names, message} or, for `exec`, {exit_code, stdout, stderr}."},
    };
    // The entries come from the full set, so these are the texts shown to a session that holds
    // every tool.
    for (const Case& c : cases)
        EXPECT_EQ(descriptionOf(entryOf(c.tool)), c.description) << mcpToolName(c.tool);

    // The schema types `shell` as a plain string without an enumeration, so this sentence is where
    // an agent learns that "zsh" is the value to pass and what leaving it out means.
    EXPECT_EQ(valueAt(entryOf(MCPTool::hostExec), {"inputSchema", "properties", "shell", "description"}),
              JSONValue("Optional: \"zsh\" runs this one command under /bin/zsh instead of the default "
                        "bash-compatible host shell — only for a command that genuinely needs zsh syntax."));
}

} // namespace
} // namespace morvane
