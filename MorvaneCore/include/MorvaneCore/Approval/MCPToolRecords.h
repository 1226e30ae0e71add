#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/Records/ConflictResolution.h"
#include "MorvaneCore/Records/MeshSendRequest.h"
#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"
#include "MorvaneCore/Records/OrchestraReplyResult.h"
#include "MorvaneCore/Records/OrchestraSubagentResult.h"
#include "MorvaneCore/Records/OrchestraSuperviseResult.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// What the approval server's tool handlers take and return: one call record per tool family,
// decoded from a `tools/call`'s arguments, and one reply record per family, rendered into the
// text the agent reads. A struct rather than a namespace, so the records are named as
// `MCPToolRecords::HostExecCall` everywhere, the server's own handler types included.
//
// Decoding never fails. `arguments` may be null (the request had none) or any JSON value; a
// member that is missing or of the wrong type takes the field's default, and judging the
// content (an empty command, an unknown action) is the handler's business. Integers are taken
// only from JSON numbers with a whole value inside the signed 64-bit range, booleans only from
// JSON booleans, and string arrays keep their string elements in order and drop the rest.
//
// Rendering builds a JSON object and writes it canonically (compact, keys sorted).
struct MCPToolRecords {
    // ------------------------------------------------------------------------------------------
    // Call records. A default-built record is what decoding gives without arguments.

    // "approve": a tool call for the user to allow or deny.
    struct ApprovalCall {
        std::string toolName = "unknown";     // "tool_name"
        JSONValue input = JSONObject{};       // "input", any value
        std::optional<std::string> toolUseID; // "tool_use_id"
        static ApprovalCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const ApprovalCall&, const ApprovalCall&) = default;
    };

    // "check_conflict": the task an agent is about to start and the files it will touch.
    struct ConflictCall {
        std::string task;
        std::vector<std::string> files;
        static ConflictCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const ConflictCall&, const ConflictCall&) = default;
    };

    // "host_exec".
    struct HostExecCall {
        std::string command;
        std::string reason;
        std::optional<std::string> shell;
        static HostExecCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const HostExecCall&, const HostExecCall&) = default;
    };

    // "mac_vm_exec" and "linux_vm_exec".
    struct MacVMExecCall {
        std::string command;
        std::string reason;
        static MacVMExecCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MacVMExecCall&, const MacVMExecCall&) = default;
    };

    // "mac_vm_clear_notifications": takes nothing; its arguments are ignored.
    struct MacVMClearNotificationsCall {
        static MacVMClearNotificationsCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MacVMClearNotificationsCall&,
                               const MacVMClearNotificationsCall&) = default;
    };

    // "mac_vm_computer" and "linux_vm_computer", and each step of a batch.
    struct MacVMComputerCall {
        std::string action = "screenshot";
        std::optional<std::int64_t> x;
        std::optional<std::int64_t> y;
        std::optional<std::string> text;
        std::optional<std::string> ref;
        std::optional<std::string> value;
        std::optional<std::string> scrollDirection; // "scroll_direction"
        std::optional<std::int64_t> scrollAmount;   // "scroll_amount"
        std::optional<std::int64_t> durationMs;     // "duration_ms"
        static MacVMComputerCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MacVMComputerCall&, const MacVMComputerCall&) = default;
    };

    // "mac_vm_computer_batch" and "linux_vm_computer_batch".
    struct MacVMComputerBatchCall {
        std::vector<MacVMComputerCall> steps;
        bool stopOnError = true;                 // "stop_on_error"
        bool screenshotEachStep = false;         // "screenshot_each_step"
        std::optional<std::int64_t> stepDelayMs; // "step_delay_ms"
        // The same as parseComputerBatchCall.
        static MacVMComputerBatchCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MacVMComputerBatchCall&, const MacVMComputerBatchCall&) = default;
    };

    // "mac_vm_request_operator": hand the guest to the user for a while.
    struct MacVMOperatorCall {
        std::string reason;
        std::string instructions;
        static MacVMOperatorCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MacVMOperatorCall&, const MacVMOperatorCall&) = default;
    };

    // "linux_container".
    struct ContainerToolCall {
        std::string op;
        std::optional<std::string> name;
        std::optional<std::string> image;
        std::optional<std::string> command;
        std::optional<std::string> workdir;
        std::string reason;
        static ContainerToolCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const ContainerToolCall&, const ContainerToolCall&) = default;
    };

    // "morvane_subagent".
    struct OrchestraSubagentCall {
        std::string task;
        std::string prompt;
        static OrchestraSubagentCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const OrchestraSubagentCall&, const OrchestraSubagentCall&) = default;
    };

    // "morvane_reply_to_worker".
    struct OrchestraReplyToWorkerCall {
        std::string workerID; // "worker_id"
        std::string reply;
        static OrchestraReplyToWorkerCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const OrchestraReplyToWorkerCall&,
                               const OrchestraReplyToWorkerCall&) = default;
    };

    // "morvane_ask_supervisor".
    struct OrchestraAskSupervisorCall {
        std::string question;
        static OrchestraAskSupervisorCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const OrchestraAskSupervisorCall&,
                               const OrchestraAskSupervisorCall&) = default;
    };

    // "morvane_monitor": a command (or WebSocket) whose events are fed back to the session.
    struct MonitorCall {
        std::string command;
        std::optional<std::string> wsURL;     // "ws" → "url"
        std::vector<std::string> wsProtocols; // "ws" → "protocols"
        std::string description;
        std::optional<std::int64_t> timeoutMs; // "timeout_ms"
        bool persistent = false;
        static MonitorCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const MonitorCall&, const MonitorCall&) = default;
    };

    // "mac_vm_control" and "linux_vm_control".
    struct VMControlCall {
        std::string op;
        static VMControlCall fromArguments(const JSONValue* arguments);
        friend bool operator==(const VMControlCall&, const VMControlCall&) = default;
    };

    // The arguments of "morvane_wait_for_message".
    struct MeshWaitArguments {
        std::optional<std::string> topic;
        std::optional<std::int64_t> timeoutSeconds; // "timeout_seconds"
        friend bool operator==(const MeshWaitArguments&, const MeshWaitArguments&) = default;
    };

    // The batch decoder: "steps" counts only when it is an array, and each element is read as a
    // "mac_vm_computer" call, so one that is not an object becomes a plain screenshot step.
    static MacVMComputerBatchCall parseComputerBatchCall(const JSONValue* arguments);
    // "morvane_send_message": "to", "session", "topic" and "body".
    static MeshSendRequest parseMeshSendRequest(const JSONValue* arguments);
    // "morvane_subscribe_topic": "topic", default the empty string.
    static std::string parseMeshSubscribeTopic(const JSONValue* arguments);
    // "morvane_wait_for_message": "topic" and "timeout_seconds".
    static MeshWaitArguments parseMeshWaitArguments(const JSONValue* arguments);

    // ------------------------------------------------------------------------------------------
    // Reply records

    // "approve": {"behavior":"allow","updatedInput":…} or {"behavior":"deny","message":…}.
    class Reply {
    public:
        // The call goes ahead with this input, passed through unchanged whatever its type.
        struct Allow {
            JSONValue updatedInput;
            friend bool operator==(const Allow&, const Allow&) = default;
        };
        struct Deny {
            std::string message;
            friend bool operator==(const Deny&, const Deny&) = default;
        };
        using Case = std::variant<Allow, Deny>;

        Reply(Case value) : value_(std::move(value)) {}
        static Reply allow(JSONValue updatedInput) { return Reply(Allow{std::move(updatedInput)}); }
        static Reply deny(std::string message) { return Reply(Deny{std::move(message)}); }

        const Case& value() const { return value_; }
        // The payload when the reply is of case T, else null.
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        std::string wireJSON() const;
        friend bool operator==(const Reply&, const Reply&) = default;

    private:
        Case value_;
    };

    // "check_conflict": {"conflict":false} when nothing overlaps, otherwise
    // {"action":…,"conflict":true,"message":…} telling the agent whether to stop. A notice
    // (files of the worktree changed under the agent before the grant) adds "refresh_notice".
    struct ConflictReply {
        ConflictResolution resolution;
        std::optional<std::string> refreshNotice = std::nullopt;
        std::string wireJSON() const;
        friend bool operator==(const ConflictReply&, const ConflictReply&) = default;
    };

    // "host_exec" (HostExecReply) and "mac_vm_exec", "linux_vm_exec" and
    // "mac_vm_clear_notifications" (MacVMExecReply): {"denied":true,"message":…} or
    // {"exit_code":…,"stderr":…,"stdout":…}. The same cases and JSON, kept as two types so that a
    // handler of one family cannot be registered for the other.
    template <class Family> class ExecReply {
    public:
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        struct Ran {
            std::int32_t exitCode;
            std::string stdout;
            std::string stderr;
            friend bool operator==(const Ran&, const Ran&) = default;
        };
        using Case = std::variant<Denied, Ran>;

        ExecReply(Case value) : value_(std::move(value)) {}
        static ExecReply denied(std::string message) { return ExecReply(Denied{std::move(message)}); }
        static ExecReply ran(std::int32_t exitCode, std::string stdout, std::string stderr) {
            return ExecReply(Ran{exitCode, std::move(stdout), std::move(stderr)});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        std::string wireJSON() const;
        friend bool operator==(const ExecReply&, const ExecReply&) = default;

    private:
        Case value_;
    };
    struct HostExecFamily;
    struct MacVMExecFamily;
    using HostExecReply = ExecReply<HostExecFamily>;
    using MacVMExecReply = ExecReply<MacVMExecFamily>;

    // "mac_vm_computer" and "linux_vm_computer". An `ok` reply is not JSON: the server sends its
    // text as it is, with the image beside it when there is one.
    class MacVMComputerReply {
    public:
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        struct Ok {
            std::string text;
            std::optional<std::string> imageBase64; // a base64-encoded JPEG
            friend bool operator==(const Ok&, const Ok&) = default;
        };
        using Case = std::variant<Denied, Ok>;

        MacVMComputerReply(Case value) : value_(std::move(value)) {}
        static MacVMComputerReply denied(std::string message) {
            return MacVMComputerReply(Denied{std::move(message)});
        }
        static MacVMComputerReply ok(std::string text, std::optional<std::string> imageBase64) {
            return MacVMComputerReply(Ok{std::move(text), std::move(imageBase64)});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        // {"denied":true,"message":…} for a denial; {} for `ok`, which is never sent this way.
        std::string deniedJSON() const;
        friend bool operator==(const MacVMComputerReply&, const MacVMComputerReply&) = default;

    private:
        Case value_;
    };

    // "mac_vm_computer_batch" and "linux_vm_computer_batch".
    class MacVMComputerBatchReply {
    public:
        // What one step of the batch did.
        struct StepOutcome {
            std::int64_t index;
            std::string action;
            std::string summary;
            std::optional<std::string> imageBase64; // a base64-encoded JPEG
            bool failed;
            friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
        };
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        struct Ran {
            std::vector<StepOutcome> steps;
            bool stoppedAtError;
            friend bool operator==(const Ran&, const Ran&) = default;
        };
        using Case = std::variant<Denied, Ran>;

        MacVMComputerBatchReply(Case value) : value_(std::move(value)) {}
        static MacVMComputerBatchReply denied(std::string message) {
            return MacVMComputerBatchReply(Denied{std::move(message)});
        }
        static MacVMComputerBatchReply ran(std::vector<StepOutcome> steps, bool stoppedAtError) {
            return MacVMComputerBatchReply(Ran{std::move(steps), stoppedAtError});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        // {"denied":true,"message":…} for a denial; {} for `ran`, which is never sent this way.
        std::string deniedJSON() const;
        friend bool operator==(const MacVMComputerBatchReply&, const MacVMComputerBatchReply&) = default;

    private:
        Case value_;
    };

    // "mac_vm_request_operator": {"denied":true,"message":…} or {"completed":…,"note":…}.
    class MacVMOperatorReply {
    public:
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        // The user handed the guest back: whether they did what was asked, and their note.
        struct Resolved {
            bool completed;
            std::string note;
            friend bool operator==(const Resolved&, const Resolved&) = default;
        };
        using Case = std::variant<Denied, Resolved>;

        MacVMOperatorReply(Case value) : value_(std::move(value)) {}
        static MacVMOperatorReply denied(std::string message) {
            return MacVMOperatorReply(Denied{std::move(message)});
        }
        static MacVMOperatorReply resolved(bool completed, std::string note) {
            return MacVMOperatorReply(Resolved{completed, std::move(note)});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        std::string wireJSON() const;
        friend bool operator==(const MacVMOperatorReply&, const MacVMOperatorReply&) = default;

    private:
        Case value_;
    };

    // "linux_container": {"denied":true,"message":…}, {"message":…,"name":…,"names":[…],"ok":true}
    // or {"exit_code":…,"stderr":…,"stdout":…}.
    class ContainerToolReply {
    public:
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        struct Ok {
            std::string name;
            std::vector<std::string> names;
            std::string message;
            friend bool operator==(const Ok&, const Ok&) = default;
        };
        struct Ran {
            std::int32_t exitCode;
            std::string stdout;
            std::string stderr;
            friend bool operator==(const Ran&, const Ran&) = default;
        };
        using Case = std::variant<Denied, Ok, Ran>;

        ContainerToolReply(Case value) : value_(std::move(value)) {}
        static ContainerToolReply denied(std::string message) {
            return ContainerToolReply(Denied{std::move(message)});
        }
        static ContainerToolReply ok(std::string name, std::vector<std::string> names, std::string message) {
            return ContainerToolReply(Ok{std::move(name), std::move(names), std::move(message)});
        }
        static ContainerToolReply ran(std::int32_t exitCode, std::string stdout, std::string stderr) {
            return ContainerToolReply(Ran{exitCode, std::move(stdout), std::move(stderr)});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        std::string wireJSON() const;
        friend bool operator==(const ContainerToolReply&, const ContainerToolReply&) = default;

    private:
        Case value_;
    };

    // "mac_vm_control" and "linux_vm_control": {"denied":true,"message":…} or
    // {"message":…,"ok":true,"state":…}.
    class VMControlReply {
    public:
        struct Denied {
            std::string message;
            friend bool operator==(const Denied&, const Denied&) = default;
        };
        struct Ok {
            std::string state;
            std::string message;
            friend bool operator==(const Ok&, const Ok&) = default;
        };
        using Case = std::variant<Denied, Ok>;

        VMControlReply(Case value) : value_(std::move(value)) {}
        static VMControlReply denied(std::string message) {
            return VMControlReply(Denied{std::move(message)});
        }
        static VMControlReply ok(std::string state, std::string message) {
            return VMControlReply(Ok{std::move(state), std::move(message)});
        }

        const Case& value() const { return value_; }
        template <class T> const T* as() const { return std::get_if<T>(&value_); }

        std::string wireJSON() const;
        friend bool operator==(const VMControlReply&, const VMControlReply&) = default;

    private:
        Case value_;
    };

    // ------------------------------------------------------------------------------------------
    // The reply of each tool when the caller's token has no handler for it: a refusal worded
    // for the agent, never an error. Named after the tool.

    static Reply approveFixedReply();
    static ConflictReply conflictFixedReply();
    static HostExecReply hostExecFixedReply();
    static MacVMExecReply macVMExecFixedReply();
    static MacVMExecReply macVMClearNotificationsFixedReply();
    static MacVMComputerReply macVMComputerFixedReply();
    static MacVMComputerBatchReply macVMComputerBatchFixedReply();
    static MacVMOperatorReply macVMOperatorFixedReply();
    static MacVMExecReply linuxVMExecFixedReply();
    static MacVMComputerReply linuxVMComputerFixedReply();
    static MacVMComputerBatchReply linuxVMComputerBatchFixedReply();
    static ContainerToolReply linuxContainerFixedReply();
    static OrchestraSubagentResult orchestraSubagentFixedReply();
    static OrchestraSuperviseResult orchestraSuperviseFixedReply();
    static OrchestraReplyResult orchestraReplyToWorkerFixedReply();
    static OrchestraAskSupervisorResult orchestraAskSupervisorFixedReply();
    // The mesh and monitor tools answer plain text, not JSON.
    static std::string meshSendMessageFixedReply();
    static std::string meshSubscribeTopicFixedReply();
    static std::string meshWaitForMessageFixedReply();
    static std::string monitorFixedReply();
    static VMControlReply macVMControlFixedReply();
    static VMControlReply linuxVMControlFixedReply();

    // The message of the denial an execution tool answers when the user skips a call that
    // seems stuck; the command itself is not stopped.
    static constexpr std::string_view skipMessage =
        "The user skipped this call because it appeared to be stuck. The command may still be "
        "running in the background; its result was abandoned. Do not automatically retry the "
        "same command \xE2\x80\x94 reconsider the approach, or check the VM/host state, before "
        "trying anything similar again.";
};

} // namespace morvane
