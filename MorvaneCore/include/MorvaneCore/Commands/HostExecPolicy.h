#pragma once

#include <string>
#include <string_view>
#include <utility>

// Decides, before any approval is asked, whether a command an agent asks to run on the host may
// go there at all: a command that names a `.env` file is refused outright, one whose programs run
// fine in the sandbox container is sent back there, and every other command needs a stated
// reason of some length. The refusals are instructions worded for the agent, returned to it as
// the tool's error result; they describe the host it really runs on (Linux), and the host-only
// programs are tools that only that host can run (its devices, its desktop session).
//
// Programs come from `HostCommandSummary` (the last path component of each invocation's command
// word), compared lower-cased. Total and pure (safe on any thread); any text is read in linear
// time.
namespace morvane::HostExecPolicy {

// What a requested command is. `program` names the program that decided `readOnly` and
// `containerRunnable` (lower case) and is empty for the other kinds.
struct Decision {
    enum class Kind {
        readOnly,          // no program is host-only or container-runnable, one is read-only
        containerRunnable, // a program runs in the container, none is host-only
        hostOnly,          // every program is a host-only tool: what a session's grant covers
        ambiguous,         // no program, none of them listed, or host-only ones among others
        secretFileBlocked, // the command names a `.env` file
    };
    Kind kind = Kind::ambiguous;
    std::string program;

    static Decision readOnly(std::string program) { return {Kind::readOnly, std::move(program)}; }
    static Decision containerRunnable(std::string program) {
        return {Kind::containerRunnable, std::move(program)};
    }
    static Decision hostOnly() { return {Kind::hostOnly, {}}; }
    static Decision ambiguous() { return {Kind::ambiguous, {}}; }
    static Decision secretFileBlocked() { return {Kind::secretFileBlocked, {}}; }

    bool operator==(const Decision&) const = default;
};

// In this order: a `.env` reference anywhere (any letter case, not part of a longer name such as
// .envrc, prod.env or .env-example; .env.local counts) is `secretFileBlocked`; a line without
// invocations is `ambiguous`; a line whose programs are all host-only is `hostOnly`, one with a
// host-only program among others `ambiguous` (it needs the host, yet no grant covers it); else
// the first container-runnable program, else the first read-only one, names the decision; else
// `ambiguous`.
Decision classify(std::string_view command);

// Whether at least 10 user-perceived characters remain once white space and line breaks are
// trimmed from both ends.
bool isAcceptableReason(std::string_view reason);

// The refusal of a command that names a `.env` file.
inline constexpr std::string_view secretFileBlockedDenial =
    "Blocked host_exec: reading `.env` files is not permitted. `.env` files hold secrets (API keys, "
    "tokens, credentials), so host_exec refuses to read them \u2014 there is no reason and no approval "
    "that lifts this. Remove the `.env` reference; if you need a specific non-secret value, obtain it "
    "another way.";

// The refusal of a host command whose reason is missing or too short.
inline constexpr std::string_view missingReasonMessage =
    "host_exec requires a `reason` argument stating specifically why this command cannot run inside "
    "the sandbox container (e.g. \"flashes the board attached to the host's USB port, which the "
    "container cannot reach\"). The reason given was empty or too vague. host_exec is the right tool "
    "for work that needs the Linux host itself (a device attached to it, or a tool installed only "
    "there); retry with a specific reason. If the work can run in the container, run it there instead.";

// The refusal of a command whose `program` runs in the container.
std::string containerRunnableDenial(std::string_view program);

} // namespace morvane::HostExecPolicy
