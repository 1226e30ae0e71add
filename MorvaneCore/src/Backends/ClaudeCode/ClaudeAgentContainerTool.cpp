// The agent's own throwaway Linux containers: create, exec, stop, remove and list, each acting
// only on containers this chat created, so none of them asks the user.

#include "ClaudeAgentContainerTool.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeCodeBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Tool = ClaudeAgentContainerTool;
using Call = MCPToolRecords::ContainerToolCall;
using Reply = MCPToolRecords::ContainerToolReply;

namespace {

constexpr std::string_view loopbackHost = "127.0.0.1";
constexpr std::string_view shellCapture = "tap";
// Applied after unsuitable characters have become dashes, and without counting the base name or
// the ending.
constexpr std::size_t labelCharacters = 24;

const std::string unknownForExec = "Unknown container. Create one first, or check `list` for the name.";
const std::string unknownForStopOrRemove = "Unknown container. Check `list` for the name.";

Reply containerError(const std::exception_ptr& error) {
    return Reply::denied("Container error: " + describe(error));
}

// Leaves bytes outside A to Z alone and does not depend on the locale. Labels, which may hold
// other letters, go through text::lowercased instead.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Text made only of dashes gives an empty string, which labelledName takes as no usable label.
std::string trimmedDashes(std::string text) {
    const std::size_t first = text.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of('-');
    return text.substr(first, last - first + 1);
}

// The worktree read-write at its own path, then what git there needs of the repository with what
// the host's git reads or runs from it read-only over that (hooks, settings, excludes, alternates,
// the ship's scratch worktrees, the other worktrees' pointers, its own worktree settings). A
// worktree that is itself the repository's main checkout holds that folder inside it, which is
// covered the same way: root in the container must plant nothing that the host's git later runs
// or follows.
std::vector<ContainerSpec::Mount> agentContainerMounts(const std::string& worktree) {
    // The worktree goes first because the mounts that follow lie over parts of it. The path is the
    // same on both sides, so a path used in the container also holds on the host.
    std::vector<ContainerSpec::Mount> mounts{{.host = worktree, .container = worktree, .readOnly = false}};
    for (ContainerSpec::Mount& mount : GitDirResolver::worktreeGitMounts(worktree, false))
        mounts.push_back(std::move(mount));
    return mounts;
}

// One output stream as text: every line with a line feed, the lines after the cap dropped (the
// stream is still read to its end, so the command never waits in a write) and the drop noted.
asio::awaitable<std::string> collect(LineStream lines, std::shared_ptr<OneShotEvent> done) {
    std::string bytes;
    bool dropped = false;
    for (;;) {
        std::optional<std::string> line;
        try {
            line = co_await lines.next();
        } catch (const std::exception&) {
            break; // what came before is the answer
        }
        if (!line) break;
        // Tested before a line is added, so the text can pass the cap by one line. With a cap of
        // 10, a line of 8 makes 9 bytes with its line feed, a second one makes 18, and the third
        // is dropped.
        if (bytes.size() >= Tool::outputCapBytes) {
            dropped = true;
            continue;
        }
        bytes += *line;
        bytes += '\n';
    }
    // Reached after a read error as well as after a normal end; otherwise awaitExit would sit out
    // its whole drain time.
    done->set();
    std::string text = text::repairedUTF8(bytes);
    // Added after the cap was applied, so the note itself is never cut off.
    if (dropped) text += Tool::truncatedNote;
    co_return text;
}

// Waits for the exit within the time limit (ending the process at the limit), then gives the
// streams a short while to end before closing them. True when the command exited in time.
asio::awaitable<bool> awaitExit(std::shared_ptr<ProcessHandle> handle, std::uint64_t limitNanos,
                                std::shared_ptr<OneShotEvent> outDone,
                                std::shared_ptr<OneShotEvent> errDone) {
    using namespace asio::experimental::awaitable_operators;
    const bool inTime = co_await handle->waitForExit(limitNanos);
    // Must come before the wait for the streams, which would stay open as long as the process tree
    // holds them.
    if (!inTime) co_await handle->terminateTree(Tool::terminateGraceNanos);
    // A background child that inherited the output can keep the streams open after the command
    // itself has exited; the timer bounds that wait.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::nanoseconds(Tool::drainAfterExitNanos));
    // The events are passed as parameters and not captured, because a coroutine keeps its
    // parameters in its own frame while captures live in the lambda object.
    auto streamsEnded = [](std::shared_ptr<OneShotEvent> a,
                           std::shared_ptr<OneShotEvent> b) -> asio::awaitable<void> {
        co_await a->wait();
        co_await b->wait();
    };
    // Whichever side finishes first cancels the other; index 1 means that the timer won.
    const auto first = co_await (streamsEnded(outDone, errDone) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        // The signal ends leftover members of the process group, and closing the streams then ends
        // the reads on which collect() is still waiting. Without that the joined wait in
        // execInAgentContainer could go on.
        handle->signalGroup(SIGKILL);
        handle->forceCloseStreams();
    }
    co_return inTime;
}

// Whole minutes, rounded down: a limit of 150 seconds reads "2m".
std::string timeoutText(std::uint64_t limitNanos) {
    return "… container command exceeded " + std::to_string(limitNanos / 60'000'000'000ULL) +
           "m with no exit and was terminated. Re-run with a narrower scope, or increase the host "
           "command timeout if it legitimately needs longer.";
}

asio::awaitable<Reply> whileAlive(std::weak_ptr<void> backend, ClaudeLinuxContainerHandler handler, Call call,
                                  std::string defaultImage, std::string worktree) {
    // The lock stays in the coroutine's frame, so the backend cannot be destroyed while the
    // handler is running.
    const std::shared_ptr<void> alive = backend.lock();
    if (!alive) co_return Reply::denied(std::string(sessionTerminatedMessage));
    co_return co_await handler(std::move(call), std::move(defaultImage), std::move(worktree));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Naming and registration

std::string Tool::baseName(const SessionID& session) {
    return "morvane-scr-" + lowerASCII(session.shortForm());
}

// Letters and digits stay and each other character becomes one dash: "My App!" turns into
// "my-app-", is trimmed to "my-app" and gives the base plus "-my-app-canary". A label such as
// "!!!" leaves nothing and gives nullopt.
std::optional<std::string> Tool::labelledName(std::string_view base, std::string_view label) {
    const std::string lower = text::lowercased(label);
    std::string replaced;
    bool keptPrevious = false;
    for (std::int32_t i = 0, n = std::int32_t(lower.size()); i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        // Ill-formed bytes set `c` negative and so become a dash, which keeps them out of the
        // name.
        U8_NEXT(lower.data(), i, n, c);
        const std::uint32_t category = U_GET_GC_MASK(c);
        // A combining mark belongs to the letter before it, as one user-perceived character.
        const bool kept = c >= 0 && ((category & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ||
                                     (keptPrevious && (category & U_GC_M_MASK) != 0));
        if (kept)
            replaced.append(lower, std::size_t(start), std::size_t(i - start));
        else
            replaced += '-';
        // A combining mark that follows a replaced character is replaced too, since its letter is
        // gone.
        keptPrevious = kept;
    }
    // Trimmed after the cut, because the cut may itself leave a dash at the end.
    const std::string result = trimmedDashes(text::prefixCharacters(replaced, labelCharacters));
    if (result.empty()) return std::nullopt;
    return std::string(base) + "-" + result + "-canary";
}

asio::awaitable<void> Tool::registerTool(MCPApprovalServer& server, const std::string& token,
                                         const ClaudeToolRun& run, const ClaudeToolHost& host) {
    // Without the run's permission, a container manager and a handler, nothing is registered for
    // this token.
    if (!run.tools.allowAgentContainers || !host.hasContainerManager || !host.linuxContainer) co_return;
    // Containers follow the image of the chat's own container when it has one, so that the agent
    // finds the same tools in both.
    std::string defaultImage =
        run.container ? run.container->image() : std::string(ProjectSandbox::defaultImage);
    // whileAlive checks the backend at each call, so a call that arrives after the session ended
    // is denied. It takes its arguments by value, which keeps its frame independent of this
    // lambda's captures.
    MCPApprovalServer::ContainerHandler handler = [backend = host.backend, tool = host.linuxContainer,
                                                   defaultImage, worktree = run.worktree](Call call) {
        return whileAlive(backend, tool, std::move(call), defaultImage, worktree);
    };
    co_await server.registerLinuxContainer(token, std::move(handler));
}

// ---------------------------------------------------------------------------------------------
// The container manager's agent-container operations, for a manager that keeps none.

asio::awaitable<bool> ClaudeCodeBackend::ContainerManager::isRunning(std::string) {
    co_return false;
}

asio::awaitable<void> ClaudeCodeBackend::ContainerManager::stopAgentContainer(std::string) {
    co_return;
}

asio::awaitable<bool> ClaudeCodeBackend::ContainerManager::removeAgentContainer(std::string) {
    // True means that no disk is left behind. With false, the tool would keep the container listed
    // and ask for another remove.
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// The tool on the backend

asio::awaitable<Reply> ClaudeCodeBackend::handleLinuxContainerCall(std::weak_ptr<ClaudeCodeBackend> weak,
                                                                   Call call, std::string defaultImage,
                                                                   std::string hostWorktree) {
    std::shared_ptr<ClaudeCodeBackend> self = weak.lock();
    if (!self) co_return Reply::denied(std::string(sessionTerminatedMessage));
    // Copied out first, since `self` is moved away in the call that follows.
    asio::any_io_executor strand = self->strand_;
    std::optional<Reply> reply =
        co_await onStrand(strand, &linuxContainerOnStrand, std::move(self), std::move(call),
                          std::move(defaultImage), std::move(hostWorktree));
    // An empty result is answered the same way as a session that has ended.
    co_return reply ? std::move(*reply) : Reply::denied(std::string(sessionTerminatedMessage));
}

asio::awaitable<std::optional<Reply>>
ClaudeCodeBackend::linuxContainerOnStrand(std::shared_ptr<ClaudeCodeBackend> self, Call call,
                                          std::string defaultImage, std::string hostWorktree) {
    // The container maps, the run and the socket path are used on this strand only, so they need
    // no lock. Any co_await lets other calls in, however, and what was read before it may have
    // changed afterwards.
    self->checkOnStrand();
    if (!self->containerManager_) co_return Reply::denied("Agent-managed containers are not available.");
    // Checked once here for every operation; createAgentContainer dereferences the id without
    // testing it again.
    if (!self->sessionID_) co_return Reply::denied("No active session for containers.");
    // Case and surrounding blanks do not matter, so " List " works, while the refusal below quotes
    // the operation as it was sent.
    const std::string op = lowerASCII(text::trimmed(call.op));
    if (op == "list") {
        std::vector<std::string> names = self->agentContainerNames();
        std::string message = names.empty() ? std::string("You have not created any containers this session.")
                                            : std::to_string(names.size()) + " container(s).";
        co_return Reply::ok("", std::move(names), std::move(message));
    }
    if (op == "create")
        co_return co_await self->createAgentContainer(std::move(call), std::move(defaultImage),
                                                      std::move(hostWorktree));
    if (op == "exec") co_return co_await self->execInAgentContainer(std::move(call));
    if (op == "stop") co_return co_await self->stopAgentContainer(std::move(call));
    if (op == "remove") co_return co_await self->removeAgentContainer(std::move(call));
    co_return Reply::denied("Unknown op '" + call.op + "'. Use create, exec, stop, remove, or list.");
}

// A container still being created is missing here until its start has succeeded.
std::vector<std::string> ClaudeCodeBackend::agentContainerNames() const {
    std::vector<std::string> names;
    for (const auto& [name, spec] : agentContainerSpecs_)
        names.push_back(name);
    return names; // the map keeps them sorted
}

// A label that leaves nothing usable falls through to a numbered name, as if none had been given.
// A labelled name may already be taken; createAgentContainer refuses that case.
std::string ClaudeCodeBackend::agentContainerName(const SessionID& session,
                                                  const std::optional<std::string>& label) const {
    const std::string base = Tool::baseName(session);
    if (label && !label->empty())
        if (std::optional<std::string> named = Tool::labelledName(base, *label)) return *named;
    // Finds the lowest free number: with scratch1 and scratch3 taken it gives scratch2. Names
    // being created count as taken, so two unnamed creates at once do not collide.
    for (int n = 1;; ++n) {
        std::string candidate = base + "-scratch" + std::to_string(n) + "-canary";
        if (!agentContainerSpecs_.contains(candidate) && !agentContainersBeingCreated_.contains(candidate))
            return candidate;
    }
}

// With neither a run nor a sink the note is dropped, and the operation goes on regardless.
void ClaudeCodeBackend::announceAgentContainerStep(std::string text, std::string icon, bool narratesTool) {
    checkOnStrand();
    NoteEvent note;
    note.text = std::move(text);
    note.icon = std::move(icon);
    note.narratesTool = narratesTool;
    // Between runs there is no stream to tell; an embedding backend's sink takes it all the same.
    if (run_)
        emit(*run_, kind::Note{std::move(note)});
    else if (platformToolEventSink_)
        platformToolEventSink_(kind::Note{std::move(note)}, std::nullopt);
}

// Checks that can refuse come first, then the name is claimed, the socket prepared and the
// container started. The name moves from claimed to recorded only once the start has succeeded.
asio::awaitable<Reply> ClaudeCodeBackend::createAgentContainer(Call call, std::string defaultImage,
                                                               std::string hostWorktree) {
    checkOnStrand();
    const SessionID session = *sessionID_;
    const std::string name = agentContainerName(session, call.name);
    // Both sets are searched: the first holds finished containers, the second those whose create
    // is still waiting.
    if (agentContainerSpecs_.contains(name) || agentContainersBeingCreated_.contains(name))
        co_return Reply::denied("A container named " + name +
                                " already exists — exec into it, or remove it first.");
    // Asked before the claim, so that a refusal leaves nothing to undo.
    if (std::optional<std::string> refusal = GitDirResolver::linkStoppingContainer(hostWorktree))
        co_return Reply::denied(std::move(*refusal));
    // An empty image name counts as none given.
    const std::string image = call.image && !call.image->empty() ? *call.image : defaultImage;
    const bool defaultAgentImage = image == ProjectSandbox::defaultImage;
    // Claimed before the first suspension: a second create of the name meanwhile is refused.
    agentContainersBeingCreated_.insert(name);
    announceAgentContainerStep("Creating the Linux container from " + image + "…", "shippingbox", true);

    std::vector<ContainerSpec::Mount> mounts = agentContainerMounts(hostWorktree);

    // The default image's shell reports back through a control socket: the chat's own
    // container's when it has one, else one opened on the run's server once for the chat.
    std::optional<std::string> socket;
    if (defaultAgentImage) {
        socket = run_ && run_->hostShellSocketPath ? run_->hostShellSocketPath : agentContainerSocketPath_;
        // Opening a socket takes a run with a server. Between runs a container may thus be created
        // without one, and its spec then stays without a socket.
        if (!socket && run_ && run_->server) {
            // Held by its own pointer, because the run may end while the socket is being opened.
            std::shared_ptr<MCPApprovalServer> server = run_->server;
            std::string path = ApprovalServerRegistry::controlSocketPath(
                "scratch-" + lowerASCII(session.shortForm()) + "-canary");
            try {
                co_await server->startUnixSocket(path);
                // Set only after the socket has opened, so a failed attempt leaves it empty and
                // the next create tries again.
                agentContainerSocketPath_ = path;
            } catch (...) {
                // Without a socket the container still works; only its reports are lost.
                logDroppedError(LogCategory::containers,
                                "Could not open the agent containers' report socket " + path);
            }
            // Read from the member, which is still empty after a failure, and not from `path`.
            socket = agentContainerSocketPath_;
        }
        // The run is tested again because it may have ended during the wait above. Storing the
        // path there lets later creates in this run find it first.
        if (socket && run_ && !run_->hostShellSocketPath) run_->hostShellSocketPath = socket;
    }

    // The repository's reflogs are read-only there but the branch's: git inside makes none of its own.
    const ContainerSpec::Environment gitEnv{{"GIT_CONFIG_COUNT", "1"},
                                            {"GIT_CONFIG_KEY_0", "core.logAllRefUpdates"},
                                            {"GIT_CONFIG_VALUE_0", "false"}};
    // The working directory is the worktree at its host path, which is also where it is mounted.
    // Only the default image is given the socket.
    ContainerSpec spec(name, image, std::move(mounts), hostWorktree, gitEnv, Tool::idleTimeoutSeconds, "", "",
                       false, Tool::cpus, Tool::memoryGiB, std::nullopt, std::nullopt,
                       defaultAgentImage ? socket : std::nullopt, std::nullopt);
    // This copy keeps the manager alive across the waits.
    std::shared_ptr<ContainerManager> manager = containerManager_;
    std::exception_ptr failure;
    try {
        co_await manager->ensureRunning(spec);
    } catch (...) {
        // Kept instead of returned at once, so that the claim is released in one place for both
        // outcomes.
        failure = std::current_exception();
    }
    agentContainersBeingCreated_.erase(name);
    if (failure) co_return containerError(failure);
    // Gives back the use that a successful ensureRunning took; a failed start returns before this
    // line.
    manager->finishBookkeeping(name);
    // Recorded only now: a failed create leaves no entry, and the same name can be tried again.
    agentContainerSpecs_.insert_or_assign(name, std::move(spec));
    co_return Reply::ok(name, agentContainerNames(), "Created container " + name + " from " + image + ".");
}

asio::awaitable<Reply> ClaudeCodeBackend::execInAgentContainer(Call call) {
    checkOnStrand();
    // The full name is needed, as returned by create or list; a bare label is not expanded.
    const auto found = call.name ? agentContainerSpecs_.find(*call.name) : agentContainerSpecs_.end();
    if (found == agentContainerSpecs_.end()) co_return Reply::denied(unknownForExec);
    if (!call.command || call.command->empty()) co_return Reply::denied("Provide a `command` to exec.");
    // The name and the spec are copied because a remove arriving during one of the waits below
    // would erase the entry `found` points to.
    const std::string name = found->first;
    const ContainerSpec spec = found->second;
    std::shared_ptr<ContainerManager> manager = containerManager_;

    // Decides only whether the start is announced; ensureRunning is called in either case.
    bool running = false;
    try {
        running = co_await manager->isRunning(name);
    } catch (...) {
        // Taken as stopped: the exec that follows starts it and reports what fails.
        logDroppedError(LogCategory::containers,
                        "Could not tell whether the agent container " + name + " runs");
    }
    if (!running)
        announceAgentContainerStep("Starting the Linux container " + name + "…", "hourglass", false);
    try {
        co_await manager->ensureRunning(spec);
    } catch (...) {
        co_return containerError(std::current_exception());
    }

    // From here the start's use is given back on every path, whether or not the command ran.
    struct GiveBack {
        std::shared_ptr<ContainerManager> manager;
        std::string name;
        // A destructor also runs on an early return or when the coroutine is destroyed midway, so
        // no exit path can forget it. It is set up only after ensureRunning has succeeded.
        ~GiveBack() { manager->finishBookkeeping(name); }
    } giveBack{manager, name};

    ContainerSpec::Environment env;
    // Without a socket, or between runs, the environment stays empty and the command runs without
    // reporting back.
    if (spec.controlSocketHostPath() && run_ && run_->server && run_->serverToken && sessionID_) {
        // Token and server are taken out of the run before the wait, as the run may be gone by the
        // time the handlers are registered.
        const std::string token = *run_->serverToken;
        std::shared_ptr<MCPApprovalServer> server = run_->server;
        if (commandReports_) co_await commandReports_->registerHandlers(*server, token, {.shell = true});
        env = CommandInterceptor::hookEnv(loopbackHost, ContainerSpec::controlBridgePort, token, *sessionID_,
                                          false, shellCapture, TolmEnvironment::container(name), settings_);
    }
    // By default the command starts in the worktree.
    std::string workdir = call.workdir ? *call.workdir : spec.workdir();
    std::vector<std::string> argv = CommandInterceptor::agentShellArgv(*call.command, settings_);
    // Read once, so that the limit enforced and the limit quoted in the timeout text agree.
    const std::uint64_t limit = configuration_.hostCommandTimeoutNanos;

    std::exception_ptr failure;
    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await manager->exec(name, std::move(workdir), std::move(env), std::move(argv),
                                        std::nullopt, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return containerError(failure);

    // Nothing is ever written to the command's input: it reads end of file at once.
    handle->closeStdin();
    using namespace asio::experimental::awaitable_operators;
    // Each event is set by its collector and awaited in awaitExit, which learns from them that the
    // output has been read to its end.
    auto outDone = std::make_shared<OneShotEvent>();
    auto errDone = std::make_shared<OneShotEvent>();
    std::string out, err;
    bool inTime = false;
    try {
        // The three run side by side: were the streams read one after the other, a command filling
        // the second could block in a write and never exit. All three must finish, and an
        // exception in one cancels the others.
        std::tie(out, err, inTime) =
            co_await (collect(handle->stdoutLines(), outDone) && collect(handle->stderrLines(), errDone) &&
                      awaitExit(handle, limit, outDone, errDone));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return containerError(failure);
    if (!inTime) {
        // The notice goes after the command's own error output, so whatever was printed before the
        // limit still reaches the agent.
        err = err.empty() ? timeoutText(limit) : err + "\n" + timeoutText(limit);
        co_return Reply::ran(-1, std::move(out), std::move(err));
    }
    std::int32_t status = -1;
    try {
        // The exit was already seen in time, so this only fetches the status.
        status = co_await handle->wait();
    } catch (...) {
        co_return containerError(std::current_exception());
    }
    co_return Reply::ran(status, std::move(out), std::move(err));
}

// The spec stays recorded, which is what lets a later exec start the container again under the
// same name.
asio::awaitable<Reply> ClaudeCodeBackend::stopAgentContainer(Call call) {
    checkOnStrand();
    if (!call.name || !agentContainerSpecs_.contains(*call.name))
        co_return Reply::denied(unknownForStopOrRemove);
    // Copied because `call` and the map entry should not matter once the wait below begins.
    const std::string name = *call.name;
    announceAgentContainerStep("Stopping the Linux container " + name + "…", "stop.circle", true);
    std::shared_ptr<ContainerManager> manager = containerManager_;
    try {
        co_await manager->stopAgentContainer(name);
    } catch (...) {
        co_return containerError(std::current_exception());
    }
    co_return Reply::ok(name, agentContainerNames(),
                        "Stopped " + name + " (its disk is kept; exec restarts it).");
}

// The entry is erased last, so a thrown error and a disk that could not be deleted both leave the
// container listed and open to another attempt.
asio::awaitable<Reply> ClaudeCodeBackend::removeAgentContainer(Call call) {
    checkOnStrand();
    if (!call.name || !agentContainerSpecs_.contains(*call.name))
        co_return Reply::denied(unknownForStopOrRemove);
    const std::string name = *call.name;
    announceAgentContainerStep("Removing the Linux container " + name + "…", "trash", true);
    std::shared_ptr<ContainerManager> manager = containerManager_;
    bool wasRunning = false;
    bool diskGone = false;
    try {
        // Asked before the removal, since afterwards there is nothing left to ask; the answer only
        // shapes the closing message.
        wasRunning = co_await manager->isRunning(name);
        diskGone = co_await manager->removeAgentContainer(name);
    } catch (...) {
        co_return containerError(std::current_exception());
    }
    // A disk left behind is still this chat's: it stays listed, so a later remove can take it.
    if (!diskGone)
        co_return Reply::denied("Container error: the disk of " + name +
                                " could not be deleted; it is still listed, so try remove again.");
    // Also frees the name, so a later create may use it again.
    agentContainerSpecs_.erase(name);
    co_return Reply::ok(name, agentContainerNames(),
                        wasRunning ? "Removed " + name + "." : "Removed " + name + " (was not running).");
}

} // namespace morvane
