/*
 * Registers the macOS and Linux guest tools of a run and holds the steps their bodies share.
 * `registerGuestTools` records the computer-use grants first, then hands the server one handler
 * per tool. A call enters through `served`, which hops to the backend's strand and turns stray
 * exceptions into replies. Bodies that need a running guest get it from `prepareGuest` and keep it
 * with a `GuestHold`, whose destructor gives it back. Grants and active guest names live in
 * `host->state`, which is written on that strand.
 */
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"

#include <algorithm>
#include <csignal>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeApprovalAsk.h"
#include "ClaudeGuestToolsInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

// Rethrowing is the way to sort an `exception_ptr` by type. Other errors get the system's name in
// front, so "Linux" yields "Linux VM error: " and the description.
std::string vmBootErrorMessage(const std::exception_ptr& error, std::string_view kind) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const MacVMError& vmError) {
        // The concurrency limit's own text goes out unchanged, without the prefix.
        if (vmError.kind() == MacVMError::Kind::concurrencyLimit) return vmError.what();
    } catch (...) {
        // Described below like any other error.
    }
    return std::string(kind) + " VM error: " + describe(error);
}

namespace guesttools {

// The twins are function-local statics, so the reference stays valid across every suspension of a
// coroutine that keeps it.
const Twin& twin(GuestOS os) {
    static const Twin mac{GuestOS::macOS, "macOS", MCPToolNames::macVMExecToolName,
                          MCPToolNames::qualifiedMacVMExecToolName};
    static const Twin linux{GuestOS::linux, "Linux", MCPToolNames::linuxVMExecToolName,
                            MCPToolNames::qualifiedLinuxVMExecToolName};
    return os == GuestOS::macOS ? mac : linux;
}

std::string guestName(GuestOS os, const SessionID& session) {
    return os == GuestOS::macOS ? MacVMManager::vmName(session) : MacVMManager::linuxVMName(session);
}

// Builds the request afresh from the host's current resources and grants, so a change to either
// shows in the next spec. The "unknown" session is only a fallback: `prepareGuest` turns a missing
// session away before it asks for a spec.
MacVMSpec guestSpec(const ClaudeGuestToolHost& host, GuestOS os, const std::string& worktree) {
    const ClaudeGuestResources resources = host.resources ? host.resources() : ClaudeGuestResources{};
    const SessionID session =
        host.sessionID ? host.sessionID().value_or(SessionID("unknown")) : SessionID("unknown");
    MacVMSpec spec;
    spec.name = guestName(os, session);
    spec.os = os;
    // Clamping happens in 64 bits, before the narrowing to int, so an oversized setting cannot
    // wrap: 0 becomes 1 and 5000 becomes 1024.
    spec.cpus = int(std::clamp<std::int64_t>(resources.cpus, 1, 1024));
    spec.memoryGiB = int(std::clamp<std::int64_t>(resources.memoryGiB, 1, 1 << 20));
    spec.mounts = {MacVMSpec::Mount{.host = worktree,
                                    .name = "workspace",
                                    .readOnly = false,
                                    .recreateHostPath = true,
                                    .guestPath = std::nullopt}};
    spec.workdir = worktree;
    spec.idleTimeout = 900.0;
    spec.sshUser = resources.sshUser;
    // Reads what `recordComputerGrants` stored for the run, which is why the grants must be
    // recorded before a guest is requested.
    spec.computerUse =
        os == GuestOS::macOS ? host.state->macVMComputerAllowed : host.state->linuxVMComputerAllowed;
    return spec;
}

std::string unavailableMessage(const Twin& t) {
    return "The " + std::string(t.label) + " VM service is not available.";
}

std::string noSessionMessage(const Twin& t) {
    return "No active session for the " + std::string(t.label) + " VM.";
}

// The interrupt is marked before the signal goes out, so the mark is already there when the CLI
// reacts to it. Either callback may be absent and is then skipped.
void cancelRun(const ClaudeGuestToolHost& host) {
    if (host.markInterruptRequested) host.markInterruptRequested();
    if (host.signalRunningCLI) host.signalRunningCLI(SIGINT);
}

// The other note helpers all end here, so a host without `emit` silently drops their notes.
void emitNote(const ClaudeGuestToolHost& host, NoteEvent note) {
    if (host.emit) host.emit(kind::Note{std::move(note)}, std::nullopt);
}

void note(const ClaudeGuestToolHost& host, std::string text, std::string icon) {
    emitNote(host, NoteEvent{.text = std::move(text), .icon = std::move(icon)});
}

void announceLifecycleTransition(const ClaudeGuestToolHost& host, std::string text, std::string icon) {
    emitNote(host, NoteEvent{.text = std::move(text), .icon = std::move(icon), .narratesTool = true});
}

void monitorNote(const ClaudeGuestToolHost& host, std::string_view verb, const Twin& t) {
    emitNote(host, NoteEvent{.text = std::string(verb) + " the " + std::string(t.label) +
                                     " VM. Open the VM Monitor to watch its screen.",
                             .icon = "display",
                             .vmMonitor = true});
}

asio::awaitable<GuestReading> readGuest(const ClaudeGuestToolHost& host, std::string name) {
    GuestReading reading;
    // The local `shared_ptr` keeps the engine alive across the three awaits below.
    std::shared_ptr<MacVMEngine> engine = host.manager ? host.manager->engine() : nullptr;
    if (!engine) co_return reading;
    try {
        // The readings share one try block, so a failure keeps those already made: if `isPaused`
        // throws after `isLive` said true, the guest reads as live, not paused and not existing.
        reading.live = co_await engine->isLive(name);
        reading.paused = co_await engine->isPaused(name);
        reading.exists = co_await engine->vmExists(name);
    } catch (...) {
        logDroppedError(LogCategory::backend, "Could not read the state of guest " + name);
    }
    co_return reading;
}

namespace {

// The completion handler also runs after a successful release, with a null error, and then there
// is nothing to log.
void logReleaseFailure(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::backend, "Could not give back a hold on a guest", error);
}

} // namespace

// A destructor cannot await, so the release is spawned on the strand and may still be running
// after the hold is gone. Without a manager there is nothing to give back.
GuestHold::~GuestHold() {
    std::shared_ptr<MacVMManager> manager = host_->manager;
    if (!manager) return;
    asio::awaitable<void> release =
        release_ == Release::bookkeeping ? manager->finishBookkeeping(name_) : manager->finished(name_);
    // The task owns the manager for as long as the release runs.
    asio::co_spawn(
        host_->strand,
        [](std::shared_ptr<MacVMManager>, asio::awaitable<void> work) -> asio::awaitable<void> {
            co_await std::move(work);
        }(manager, std::move(release)),
        [](std::exception_ptr error) { logReleaseFailure(error); });
}

// The checks run from cheap to costly: manager, session, then the boot. Success means
// `ensureRunning` has taken a hold, so the caller must put the returned name into a `GuestHold`; a
// denial leaves the caller nothing to release.
asio::awaitable<std::variant<std::string, Denial>> prepareGuest(Host host, GuestOS os, std::string worktree,
                                                                bool announceBoot) {
    const Twin& t = twin(os);
    if (!host->manager) co_return Denial{unavailableMessage(t)};
    const std::optional<SessionID> session = host->sessionID ? host->sessionID() : std::nullopt;
    if (!session) co_return Denial{noSessionMessage(t)};

    const MacVMSpec spec = guestSpec(*host, os, worktree);
    // This has to be read before `ensureRunning`, which changes the very state that the boot note
    // and the monitor note below depend on.
    const GuestReading before = co_await readGuest(*host, spec.name);
    if (announceBoot && !before.live)
        note(*host,
             "Booting the " + std::string(t.label) + " VM (a first boot can take a couple of minutes)…",
             "hourglass");
    MacVMGuest guest;
    try {
        guest = co_await host->manager->ensureRunning(spec);
    } catch (...) {
        co_return Denial{vmBootErrorMessage(std::current_exception(), t.label)};
    }
    (os == GuestOS::macOS ? host->state->activeMacVMName : host->state->activeLinuxVMName) = guest.name;

    // The guest is already running here, so failing to read the restore failure is only logged;
    // the caller still needs the name to use the guest and give it back.
    std::optional<std::string> failure;
    try {
        failure = co_await host->manager->takeRestoreFailure(guest.name);
    } catch (...) {
        logDroppedError(LogCategory::backend, "Could not read the restore failure of guest " + guest.name);
    }
    if (failure)
        note(*host, "The " + std::string(t.label) + " VM cold-booted. " + *failure,
             "exclamationmark.triangle");
    // A guest that was live and not paused gets no monitor note. Otherwise a restore failure wins
    // over the earlier state: a paused guest reads "Resumed", but "Rebooted" if its restore
    // failed, and one that was not live reads "Opened".
    if (!before.live || before.paused)
        monitorNote(*host, failure ? "Rebooted" : before.paused ? "Resumed" : "Opened", t);
    co_return guest.name;
}

// `host.approvals` must be set, as it is dereferenced unchecked. The host is held by reference, so
// the caller has to keep it alive until the user answers.
asio::awaitable<ApprovalResolved> askUser(const ClaudeGuestToolHost& host, ApprovalRequest request) {
    co_return co_await askAndAnnounce(*host.approvals, std::move(request), host.emit);
}

} // namespace guesttools

namespace {

using namespace guesttools;
using Server = MCPApprovalServer;

// A call that arrives once the backend is gone is answered without it. Otherwise the body runs
// on the backend's strand; the backend itself is not kept alive while it waits (for a boot, or
// for the user), since everything the body reaches of it holds it weakly.
template <class Reply, class... Params, class... Args>
asio::awaitable<Reply> served(std::weak_ptr<void> backend, Host host,
                              asio::awaitable<std::optional<Reply>> (*body)(Params...), Args... args) {
    if (backend.expired()) co_return Reply::denied(std::string(sessionTerminatedMessage));
    // The strand is copied out first because `host` is moved away in the call that uses it.
    asio::any_io_executor strand = host->strand;
    std::optional<Reply> reply;
    try {
        reply = co_await onStrand(strand, body, std::move(host), std::move(args)...);
    } catch (...) {
        // A body answers every failure it expects itself; anything else still becomes a reply.
        reply = Reply::denied("Guest tool error: " + describe(std::current_exception()));
    }
    // Either the body or the catch block has filled the reply by now. A body must therefore never
    // return an empty optional, since dereferencing one is undefined.
    co_return std::move(*reply);
}

// Both flags are overwritten each time, so a run without a grant withdraws the one an earlier run
// left. It is a coroutine so that `onStrand` can run it where the state is used.
asio::awaitable<void> recordComputerGrants(Host host, bool mac, bool linux) {
    host->state->macVMComputerAllowed = mac;
    host->state->linuxVMComputerAllowed = linux;
    co_return;
}

// The server and the token are held by reference and must outlive the registration calls. The
// handlers copy the backend, host and worktree instead, because they go on being called after this
// object is gone.
struct Registration {
    Server& server;
    const std::string& token;
    std::weak_ptr<void> backend;
    Host host;
    std::string worktree;

    asio::awaitable<void> exec(GuestOS os) {
        // The lambda is not a coroutine itself: `served` takes its arguments by value, so a
        // running call has its own copies and does not depend on the handler's captures.
        Server::VMExecHandler handler = [backend = backend, host = host, os,
                                         worktree = worktree](Records::MacVMExecCall call) {
            return served<Records::MacVMExecReply>(backend, host, &execOnStrand, os, worktree,
                                                   std::move(call));
        };
        // Only the Linux registration takes the network isolation flag. It is read once, at
        // registration, and a missing callback counts as false.
        if (os == GuestOS::macOS)
            co_await server.registerMacVMExec(token, std::move(handler));
        else
            co_await server.registerLinuxVMExec(token, std::move(handler),
                                                host->linuxIsolatedNetwork && host->linuxIsolatedNetwork());
    }

    asio::awaitable<void> computer(GuestOS os) {
        Server::VMComputerHandler single = [backend = backend, host = host, os,
                                            worktree = worktree](Records::MacVMComputerCall call) {
            return served<Records::MacVMComputerReply>(backend, host, &computerOnStrand, os, worktree,
                                                       std::move(call));
        };
        Server::VMComputerBatchHandler batch = [backend = backend, host = host, os,
                                                worktree = worktree](Records::MacVMComputerBatchCall call) {
            return served<Records::MacVMComputerBatchReply>(backend, host, &computerBatchOnStrand, os,
                                                            worktree, std::move(call));
        };
        // Linux ends after the single and batch tools. The operator and notification tools further
        // down are for macOS only, so their bodies take no `GuestOS`.
        if (os == GuestOS::linux) {
            co_await server.registerLinuxVMComputer(token, std::move(single));
            co_await server.registerLinuxVMComputerBatch(token, std::move(batch));
            co_return;
        }
        co_await server.registerMacVMComputer(token, std::move(single));
        co_await server.registerMacVMComputerBatch(token, std::move(batch));
        Server::VMOperatorHandler hand = [backend = backend, host = host,
                                          worktree = worktree](Records::MacVMOperatorCall call) {
            return served<Records::MacVMOperatorReply>(backend, host, &operatorOnStrand, worktree,
                                                       std::move(call));
        };
        co_await server.registerMacVMOperator(token, std::move(hand));
        Server::VMClearNotificationsHandler clear =
            [backend = backend, host = host, worktree = worktree](Records::MacVMClearNotificationsCall call) {
                return served<Records::MacVMExecReply>(backend, host, &clearNotificationsOnStrand, worktree,
                                                       std::move(call));
            };
        co_await server.registerMacVMClearNotifications(token, std::move(clear));
    }

    asio::awaitable<void> control(GuestOS os) {
        // No worktree is captured, as the control body takes only the system and the call.
        Server::VMControlHandler handler = [backend = backend, host = host, os](Records::VMControlCall call) {
            return served<Records::VMControlReply>(backend, host, &controlOnStrand, os, std::move(call));
        };
        if (os == GuestOS::macOS)
            co_await server.registerMacVMControl(token, std::move(handler));
        else
            co_await server.registerLinuxVMControl(token, std::move(handler));
    }

    // Control comes along with either permission: exec alone registers exec and control, and with
    // neither nothing is registered for that system.
    asio::awaitable<void> guest(GuestOS os, bool allowExec, bool allowComputer) {
        if (allowExec) co_await exec(os);
        if (allowComputer) co_await computer(os);
        if (allowExec || allowComputer) co_await control(os);
    }
};

} // namespace

asio::awaitable<void> registerGuestTools(Server& server, const std::string& token, const ClaudeToolRun& run,
                                         const ClaudeToolHost& host) {
    if (!host.guests) co_return;
    const RunToolAccess& tools = run.tools;
    // Awaited before any handler is registered, so even the first call builds its spec from this
    // run's grants. It also comes before the manager check, so the grants are updated when no
    // guest tool can be offered.
    co_await onStrand(host.guests->strand, &recordComputerGrants, host.guests, tools.allowMacVMComputer,
                      tools.allowLinuxVMComputer);
    if (!host.hasVMManager) co_return;
    // The object lives in this coroutine's frame, which keeps it valid while both systems are
    // registered, one after the other.
    Registration registration{server, token, host.backend, host.guests, run.worktree};
    co_await registration.guest(GuestOS::macOS, tools.allowMacVMExec, tools.allowMacVMComputer);
    co_await registration.guest(GuestOS::linux, tools.allowLinuxVMExec, tools.allowLinuxVMComputer);
}

} // namespace morvane
