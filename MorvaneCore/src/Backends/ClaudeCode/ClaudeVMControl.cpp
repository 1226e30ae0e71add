// The lifecycle of the session's own guest: status, stop, suspend, resume, restart and kill.

#include <utility>

#include "ClaudeGuestToolsInternal.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::guesttools {

namespace asio = boost::asio;
using ControlReply = Records::VMControlReply;

namespace {

// The work of one call on one guest. It borrows the host, manager and twin by reference, and its
// member coroutines run on through `this`, so the object and what it refers to must outlive each
// operation; awaiting the operation in the frame that built it ensures that. Each operation reads
// the guest afresh before it acts.
struct Control {
    const ClaudeGuestToolHost& host;
    MacVMManager& manager;
    const Twin& twin;
    std::string name;
    std::string label;

    asio::awaitable<ControlReply> status() {
        const GuestReading guest = co_await readGuest(host, name);
        // Asked before `live`, so a guest that reads as both paused and live is reported as
        // suspended, not running.
        if (guest.paused)
            co_return ControlReply::ok("suspended",
                                       "The " + label +
                                           " VM is suspended; `resume` — or the next command — restores it "
                                           "with all its state.");
        if (guest.live) co_return ControlReply::ok("running", "The " + label + " VM is running.");
        if (guest.exists)
            co_return ControlReply::ok(
                "stopped",
                "The " + label + " VM is stopped; its disk is kept, so the next command reboots it.");
        co_return ControlReply::ok("absent", "No " + label + " VM exists yet for this session.");
    }

    asio::awaitable<ControlReply> stop() {
        const GuestReading guest = co_await readGuest(host, name);
        // The reading decides only whether the shutdown is announced. The manager is told to stop
        // either way, and a guest that wasn't live still gets the "stopped" reply.
        if (guest.live) announceLifecycleTransition(host, "Shutting down the " + label + " VM…", "power");
        co_await manager.stop(name);
        co_return ControlReply::ok("stopped", "Stopped the " + label +
                                                  " VM (freed its RAM; the next command reboots it).");
    }

    asio::awaitable<ControlReply> suspend() {
        const GuestReading guest = co_await readGuest(host, name);
        if (guest.live && !guest.paused)
            announceLifecycleTransition(host, "Suspending the " + label + " VM…", "pause.circle");
        // The manager's answer decides the reply, not the reading above, which may be out of date
        // by now. An already paused guest is thus passed on too, only without an announcement.
        if (!co_await manager.suspend(name))
            co_return ControlReply::denied("The " + label +
                                           " VM isn't running, so there's nothing to suspend.");
        co_return ControlReply::ok("suspended",
                                   "Suspended the " + label +
                                       " VM (state saved to disk, its RAM and VM slot freed; `resume` — or "
                                       "the next command — restores it where it left off, and tells you if "
                                       "the state could not be restored).");
    }

    asio::awaitable<ControlReply> resume() {
        const GuestReading guest = co_await readGuest(host, name);
        if (guest.paused) announceLifecycleTransition(host, "Resuming the " + label + " VM…", "play.circle");
        if (!co_await manager.resume(name))
            co_return ControlReply::denied("The " + label + " VM isn't suspended.");
        // Stays empty when there is nothing to report and also when the query throws: the guest is
        // already up by then, so a failed lookup is logged and the call still answers "Resumed".
        std::optional<std::string> failure;
        try {
            failure = co_await manager.takeRestoreFailure(name);
        } catch (...) {
            logDroppedError(LogCategory::backend, "Could not read the restore failure of guest " + name);
        }
        if (failure) note(host, "The " + label + " VM cold-booted. " + *failure, "exclamationmark.triangle");
        monitorNote(host, failure ? "Rebooted" : "Resumed", twin);
        // Both outcomes report the state "running"; only the text tells the agent that the guest
        // cold-booted and its suspended state is gone.
        if (failure) co_return ControlReply::ok("running", "Rebooted the " + label + " VM. " + *failure);
        co_return ControlReply::ok("running", "Resumed the " + label + " VM.");
    }

    asio::awaitable<ControlReply> restart() {
        const GuestReading guest = co_await readGuest(host, name);
        // Refused before anything is announced. The test is `exists`, not `live`, so a stopped
        // guest whose disk is kept can be restarted.
        if (!guest.exists)
            co_return ControlReply::denied("No " + label +
                                           " VM exists yet to restart — run a command to boot one first.");
        announceLifecycleTransition(host, "Restarting the " + label + " VM…", "arrow.clockwise");
        co_await manager.restart(name);
        co_return ControlReply::ok("running", "Restarted the " + label + " VM.");
    }

    asio::awaitable<ControlReply> kill() {
        const GuestReading guest = co_await readGuest(host, name);
        // Tests `exists` where stop tests `live`, since a stopped guest also has a disk to lose.
        if (guest.exists) announceLifecycleTransition(host, "Killing the " + label + " VM…", "trash");
        // Either result answers "removed", so a repeated kill succeeds and differs only in its
        // text.
        if (co_await manager.remove(name))
            co_return ControlReply::ok(
                "removed", "Killed the " + label +
                               " VM and deleted its disk clone (the next command boots a fresh one).");
        co_return ControlReply::ok("removed", "No " + label + " VM clone remained to kill.");
    }
};

} // namespace

// Refuses a call without a manager first, then one without a session, and only then looks at the
// op. An exception from the manager passes through to the caller, except the one resume catches.
asio::awaitable<std::optional<ControlReply>> controlOnStrand(Host host, GuestOS os,
                                                             Records::VMControlCall call) {
    const Twin& t = twin(os);
    if (!host->manager) co_return ControlReply::denied(unavailableMessage(t));
    // Both an unset `sessionID` callback and one that returns nothing end in the same refusal.
    const std::optional<SessionID> session = host->sessionID ? host->sessionID() : std::nullopt;
    if (!session) co_return ControlReply::denied(noSessionMessage(t));

    // The manager is held for the whole call, whatever becomes of the host meanwhile.
    std::shared_ptr<MacVMManager> manager = host->manager;
    // The guest's name comes from the OS and the host's session, never from the call, so an agent
    // can't steer another session's guest.
    Control control{*host, *manager, t, guestName(os, *session), std::string(t.label)};
    // " Stop " is matched as "stop"; the refusal at the end quotes the op as it was written.
    const std::string op = text::lowercased(text::trimmed(call.op));
    if (op == "status") co_return co_await control.status();
    if (op == "stop") co_return co_await control.stop();
    if (op == "suspend") co_return co_await control.suspend();
    if (op == "resume") co_return co_await control.resume();
    if (op == "restart") co_return co_await control.restart();
    if (op == "kill" || op == "remove") co_return co_await control.kill();
    co_return ControlReply::denied("Unknown op '" + call.op +
                                   "'. Use status, stop, suspend, resume, restart, or kill.");
}

} // namespace morvane::guesttools
