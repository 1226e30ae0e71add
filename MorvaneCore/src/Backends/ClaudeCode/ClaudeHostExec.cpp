/*
 * Takes a shell command the agent wants run on the host through its checks, runs it, and turns
 * refusals, results and failures alike into a reply. A call passes the policy, the stated reason
 * and the user's approval in that order, then the conflict gate if a coordinator and a session are
 * present, and ends in the runner. The runner keeps two output captures and a delayed stall watch
 * going beside the wait for the exit, and gathers them before it answers. A suspected hang is
 * parked in `stalled_` under its stall id; the watch's resolution and the user's answer both take
 * the entry out, so whichever comes first settles it and the other finds nothing.
 */
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"

#include <signal.h>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeApprovalAsk.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/HostCommandSummary.h"
#include "MorvaneCore/Commands/HostExecPolicy.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/HostProcessTable.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/ProcessStallMonitor.h"
#include "MorvaneCore/Process/ProcessTreeSampler.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

using HostExecReply = MCPToolRecords::HostExecReply;

namespace {

constexpr std::string_view unknownSession = "unknown";

// An approval request needs some session id, so a chat that has none yet is asked under a
// placeholder. The conflict gate does not use this fallback: without a real id a command skips the
// gate.
SessionID sessionOrUnknown(const ClaudeHostExecContext& context) {
    std::optional<SessionID> id = context.sessionID ? context.sessionID() : std::nullopt;
    return id ? *id : SessionID(std::string(unknownSession));
}

// Without an `emit` hook the event is dropped silently; callers need not check for one.
void publish(const ClaudeHostExecContext& context, AgentEvent::Kind kind,
             std::optional<std::string> nativeType = std::nullopt) {
    if (context.emit) context.emit(std::move(kind), std::move(nativeType));
}

Date nowOf(const ClaudeHostExecContext& context) {
    return context.now ? context.now() : Date::now();
}

// Dereferences `context.approvals`, so the caller must have checked it first, as
// handleHostExecCall does.
asio::awaitable<ApprovalResolved> ask(const ClaudeHostExecContext& context, ApprovalRequest request) {
    co_return co_await askAndAnnounce(*context.approvals, std::move(request), context.emit);
}

// The interrupt is recorded before the signal goes out, so it is already on record when the CLI
// reacts to SIGINT. Either hook may be unset.
void cancelRun(const ClaudeHostExecContext& context) {
    if (context.markInterruptRequested) context.markInterruptRequested();
    if (context.signalRunningCLI) context.signalRunningCLI(SIGINT);
}

// The timer's error is swallowed, so a cancelled timer ends the wait like an elapsed one instead
// of throwing. capturesWithin relies on this when its sleep loses the race.
asio::awaitable<void> sleepFor(std::uint64_t nanos) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(nanos));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One capture, run beside the wait for the exit; what it read stays in `out` whatever ends it.
struct Capture {
    // Written in one go when the read ends, so it stays empty until then; read it after `done` is
    // set.
    std::string text;
    OneShotEvent done;
};

// Runs detached, so it takes shared ownership of the handle and the capture: both must outlast the
// runner's frame if that is torn down first.
asio::awaitable<void> captureInto(std::shared_ptr<ProcessHandle> handle, bool standardError,
                                  std::shared_ptr<Capture> capture) {
    LineStream& lines = standardError ? handle->stderrLines() : handle->stdoutLines();
    capture->text = co_await ClaudeHostCommands::collect(lines, ClaudeHostCommands::captureCapBytes);
    // Set after the text is stored: whoever wakes on `done` finds the text in place.
    capture->done.set();
}

// Waiting for one after the other takes no longer than the slower of the two. The runner calls
// this several times on the same pair, so it relies on an event that stays set.
asio::awaitable<void> bothDone(std::shared_ptr<Capture> a, std::shared_ptr<Capture> b) {
    co_await a->done.wait();
    co_await b->done.wait();
}

// Whether the captures ended within the duration.
asio::awaitable<bool> capturesWithin(std::shared_ptr<Capture> a, std::shared_ptr<Capture> b,
                                     std::uint64_t nanos) {
    using namespace asio::experimental::awaitable_operators;
    // The `||` operator cancels the side that loses. That ends just the wait or the sleep: the
    // captures are coroutines of their own and read on, so a caller may ask again with a new
    // limit. Index 0 means the left side, the captures, came first.
    auto outcome = co_await (bothDone(a, b) || sleepFor(nanos));
    co_return outcome.index() == 0;
}

// The stall watch begins one sample interval after the launch: its first sample walks the
// process table, which a command that is over by then never needs, and no command is reported
// hung before minutes of quiet anyway.
struct DeferredWatch {
    // The timer is armed here, so the delay counts from construction and not from when the waiting
    // coroutine first runs.
    DeferredWatch(asio::any_io_executor strand, std::uint64_t nanos)
        : timer(std::move(strand), std::chrono::nanoseconds(nanos)) {}
    asio::steady_timer timer;
    // Needed beside cancelling the timer: the waiter resumes in either case and ignores the error,
    // and a timer that has already expired can no longer be cancelled. This flag alone tells it
    // whether the monitor may still start.
    bool over = false;
};

asio::awaitable<void> startWatchAfterDelay(std::shared_ptr<DeferredWatch> watch,
                                           std::shared_ptr<ProcessStallMonitor> monitor) {
    boost::system::error_code ignored;
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!watch->over) monitor->start();
}

// The handle is taken by value so that the coroutine's frame keeps the process handle alive while
// the kill runs detached.
asio::awaitable<void> killTree(std::shared_ptr<ProcessHandle> handle) {
    co_await handle->terminateTree(ClaudeHostCommands::treeGraceNanos);
}

// A call whose task is torn down while its command runs (a cancelled request) leaves nothing
// behind: the watch stops, the tree is killed and the register forgets it.
struct RunningCommand {
    std::shared_ptr<ProcessHandle> handle;
    std::shared_ptr<DeferredWatch> watch;
    std::shared_ptr<ProcessStallMonitor> monitor;
    std::function<void(std::uint64_t)> untrack;
    // Stays 0 when the context has no tracking hook.
    std::uint64_t seq = 0;
    // True from the start, so leaving the runner early in whatever way, an exception or a
    // destroyed frame included, counts as abandonment. The runner clears it once the process has
    // ended and both captures are in.
    bool abandoned = true;

    // `over` is set before the timer is cancelled, so the waiter that the cancel wakes sees it and
    // leaves the monitor unstarted. The monitor is cancelled as well, for the case that the delay
    // had already passed.
    void finish() {
        watch->over = true;
        watch->timer.cancel();
        monitor->cancel();
        if (untrack) untrack(seq);
    }
    // A destructor cannot await, so the kill is spawned on the handle's own executor and holds its
    // own reference to the handle.
    ~RunningCommand() {
        if (!abandoned) return;
        finish();
        asio::co_spawn(handle->executor(), killTree(handle), asio::detached);
    }
};

// Matches an object input that has no `cwd` yet. The object check is what lets
// recordingHostExecCwd dereference the mutable object, and the `cwd` check keeps a folder that is
// already recorded from being overwritten.
bool isHostExecToolCall(const ToolCall& call) {
    return call.name == ClaudeHostCommands::toolName && call.input.objectValue() && !call.input["cwd"];
}

} // namespace

ClaudeHostCommands::ClaudeHostCommands(asio::any_io_executor strand) : strand_(std::move(strand)) {}

// ---------------------------------------------------------------------------------------------
// Pure helpers.

std::string ClaudeHostCommands::oneLineCommand(std::string_view command) {
    std::string flat(command);
    for (char& c : flat)
        if (c == '\n') c = ' ';
    // Trimming comes after the newlines have become spaces, so leading and trailing line breaks go
    // as well.
    const std::string trimmed(text::trimmedHorizontalSpace(flat));
    if (text::graphemeCount(trimmed) <= 80) return trimmed;
    // 79 characters and the ellipsis make 80, the same limit as for a text left whole: an
    // 81-character command loses its last two characters and gains the ellipsis.
    return text::prefixCharacters(trimmed, 79) + "\u2026";
}

// The label is the first line that is not blank: "\n  make all  \nmake test" gives "make all". A
// blank command gives an empty label.
std::string ClaudeHostCommands::hostCommandLabel(std::string_view command) {
    const std::string all = text::trimmed(command);
    // A view into `all`, which therefore has to stay alive and unchanged through the loop.
    std::string_view rest = all;
    std::string line;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        line = text::trimmed(rest.substr(0, end));
        if (!line.empty()) break;
        // On the last line `end` is npos, and npos + 1 would wrap to 0 and start the text over;
        // the empty view ends the loop instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (text::graphemeCount(line) <= 60) return line;
    // Unlike oneLineCommand, the ellipsis comes on top of the limit: a cut label is 61 characters
    // long.
    return text::prefixCharacters(line, 60) + "\u2026";
}

// True when the last program is a `tail` that does not follow its input, as in `make | tail -5`:
// it prints when its input ends, so silence before that says nothing about a hang. `tail -f log`
// gives false. The runner passes the negated answer to the stall monitor.
bool ClaudeHostCommands::terminalStageBuffersOutput(std::string_view command) {
    const std::optional<HostCommandSummary::Summary> summary = HostCommandSummary::summary(command);
    // A command that cannot be summarised counts as one whose output shows as it comes.
    if (!summary || summary->invocations.empty()) return false;
    const HostCommandSummary::Invocation& last = summary->invocations.back();
    if (last.program != "tail") return false;
    for (const auto& flag : last.flags) {
        std::string_view name = flag.name;
        const bool longForm = name.starts_with("--");
        while (name.starts_with('-'))
            name.remove_prefix(1);
        // Long names are compared whole, because an "f" somewhere inside a word means nothing.
        // Short flags can be bundled, so `-qf` has to be searched for the letter.
        if (longForm) {
            if (name == "follow" || name == "retry") return false;
        } else if (name.find('f') != std::string_view::npos || name.find('F') != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// At most two titles are spelled out: five conflicts read "sessions 'A', 'B', and 3 more". The
// result fits into the middle of a sentence, the empty case included.
std::string ClaudeHostCommands::conflictSessionNames(const std::vector<HostCommandConflict>& conflicts) {
    auto name = [&](std::size_t i) { return "'" + conflicts[i].sessionTitle + "'"; };
    switch (conflicts.size()) {
    case 0:
        return "another session";
    case 1:
        return "session " + name(0);
    case 2:
        return "sessions " + name(0) + " and " + name(1);
    default:
        return "sessions " + name(0) + ", " + name(1) + ", and " + std::to_string(conflicts.size() - 2) +
               " more";
    }
}

// Only the first conflict's command is quoted, in its shortened form; the others appear through
// the list of names. With no conflicts the detail is left out, since `front()` needs an element.
std::string ClaudeHostCommands::hostConflictDenial(const std::vector<HostCommandConflict>& conflicts) {
    std::string detail;
    if (!conflicts.empty())
        detail = " (" + conflicts.front().sessionTitle + " is running `" +
                 oneLineCommand(conflicts.front().command) + "`)";
    return "Not run: a similar host command is already in progress in " + conflictSessionNames(conflicts) +
           detail +
           ". To avoid two host commands colliding (e.g. simultaneous builds sharing the host, or a shared "
           "trunk's build directory), the user chose not to run both at once. Wait for the other to finish "
           "and retry, or run a non-overlapping command.";
}

// Whole minutes, rounded down: a limit of 150 seconds reads "2m".
std::string ClaudeHostCommands::timeoutText(std::uint64_t timeoutNanos) {
    return "\u2026 host command exceeded " + std::to_string(timeoutNanos / 60'000'000'000ULL) +
           "m with no exit and was terminated (its process tree was killed). Re-run with a narrower scope, "
           "or increase the host command timeout if it legitimately needs longer.";
}

AgentEvent::Kind ClaudeHostCommands::recordingHostExecCwd(AgentEvent::Kind kind, const std::string& workdir) {
    // Points into `kind`, which was passed by value, so the edit below lands in the copy that is
    // returned and the caller's own event stays as it was.
    ToolCall* call = nullptr;
    if (auto* started = std::get_if<kind::ToolCallStarted>(&kind.value)) call = &started->payload;
    if (auto* completed = std::get_if<kind::ToolCallCompleted>(&kind.value)) call = &completed->payload;
    if (!call || !isHostExecToolCall(*call)) return kind;
    call->input.mutableObject()->set("cwd", JSONValue(workdir));
    return kind;
}

// Reads to the end of the stream but keeps text only until the cap is reached. Each kept line ends
// in a newline, even if the command's last one did not.
asio::awaitable<std::string> ClaudeHostCommands::collect(LineStream& lines, std::size_t cap) {
    std::string buffer;
    bool dropped = false;
    try {
        while (std::optional<std::string> line = co_await lines.next()) {
            // The size is checked before the line is added, so the last kept line may run over the
            // cap. With a cap of 10 and three lines of 6 bytes, the first makes 7, the second 14,
            // and the third is dropped.
            if (buffer.size() < cap) {
                buffer += *line;
                buffer += '\n';
            } else {
                // Lines past the cap are still read: if reading stopped, the pipe would fill, and
                // the command would block on its next write and never exit.
                dropped = true;
            }
        }
    } catch (const boost::system::system_error& error) {
        // A cancelled read is the caller's business; any other failure keeps what was read.
        if (error.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    std::string out = text::repairedUTF8(buffer);
    // Added after the cap was applied, so the result can be longer than the cap by this marker
    // too.
    if (dropped) out += "\n\u2026(output truncated)";
    co_return out;
}

// ---------------------------------------------------------------------------------------------
// The tool's body.

asio::awaitable<HostExecReply> ClaudeHostCommands::handleHostExecCall(ClaudeHostExecContext context,
                                                                      HostExecCall call,
                                                                      std::string workdir) {
    try {
        using Kind = HostExecPolicy::Decision::Kind;
        // The policy and the reason are checked before anything is asked, so a command that would
        // be refused anyway never puts a question to the user.
        const HostExecPolicy::Decision decision = HostExecPolicy::classify(call.command);
        if (decision.kind == Kind::containerRunnable)
            co_return HostExecReply::denied(
                HostExecPolicy::containerRunnableDenial(text::lowercased(decision.program)));
        if (decision.kind == Kind::secretFileBlocked)
            co_return HostExecReply::denied(std::string(HostExecPolicy::secretFileBlockedDenial));
        if (!HostExecPolicy::isAcceptableReason(call.reason))
            co_return HostExecReply::denied(std::string(HostExecPolicy::missingReasonMessage));

        // Auto-approval is never consulted: only the user's own allow-always of a host-only
        // command lets later ones through unasked.
        const bool granted = decision.kind == Kind::hostOnly && sessionGranted_;
        if (!granted) {
            // With nobody to ask, the answer is no: a missing approval service denies the command.
            if (!context.approvals) co_return HostExecReply::denied("The user denied host execution.");
            ApprovalRequest request;
            request.id = ApprovalID::generate();
            request.sessionID = sessionOrUnknown(context);
            request.toolName = std::string(toolName);
            request.input = JSONValue::object({{"command", JSONValue(call.command)},
                                               {"reason", JSONValue(call.reason)},
                                               {"cwd", JSONValue(workdir)}});
            request.title = "Run on host: " + oneLineCommand(call.command);
            request.risk = Risk::hostExec;
            request.createdAt = nowOf(context);
            const ApprovalResolved resolved = co_await ask(context, std::move(request));
            const Decision& answer = resolved.decision;
            // Only answers that need extra work have a branch; a plain allow matches none of them
            // and falls through to the run.
            if (answer.is<Decision::AllowAlways>()) {
                // For other kinds of command, an allow-always counts for this one run and the next
                // is asked again.
                if (decision.kind == Kind::hostOnly) sessionGranted_ = true;
            } else if (const auto* deny = answer.payloadIf<Decision::Deny>()) {
                co_return HostExecReply::denied(deny->reason ? *deny->reason
                                                             : "The user denied host execution.");
            } else if (answer.is<Decision::CancelRun>()) {
                // The run is interrupted and the call is still answered, so the tool call does not
                // stay open.
                cancelRun(context);
                co_return HostExecReply::denied("The user cancelled the run.");
            }
            // An allow's edited input is ignored: the command runs as the agent wrote it.
        }

        const std::optional<SessionID> session = context.sessionID ? context.sessionID() : std::nullopt;
        // The gate keys running and waiting commands by session, so it needs a real id; without
        // one, or without a coordinator, the command runs at once.
        if (context.conflictCoordinator && session)
            co_return co_await passGate(context, *session, call.command, workdir, call.shell);
        co_return co_await runOnHost(context, call.command, workdir, call.shell);
    } catch (const std::exception& error) {
        // Nothing of the call is worth more than the chat: a failure becomes a reply.
        co_return HostExecReply::ran(-1, "", std::string("Failed to launch host command: ") + error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The runner.

asio::awaitable<HostExecReply> ClaudeHostCommands::runOnHost(ClaudeHostExecContext context,
                                                             std::string command, std::string workdir,
                                                             std::optional<std::string> shell) {
    // Without a credentials hook both the extra environment and the cleanup stay empty.
    ClaudeHostCredentials credentials;
    if (context.gitHubCredentials) credentials = context.gitHubCredentials();
    // The user's own gh configuration folder is never handed on: the provisioned files are.
    credentials.env.erase("GH_CONFIG_DIR");
    // Tied to the scope so the credentials' cleanup runs on each way out, a failed launch
    // included. On the normal path that is after the command has ended, which may need the
    // provisioned files until then.
    struct Cleanup {
        std::function<void()> action;
        ~Cleanup() {
            if (action) action();
        }
    } cleanup{std::move(credentials.cleanup)};

    // Only the exact value "zsh" has an effect; another shell name is treated as if none had been
    // given.
    const bool forceZsh = shell && *shell == "zsh";
    std::vector<std::string> argv =
        context.settings ? CommandInterceptor::hostShellArgv(command, forceZsh, *context.settings)
                         : std::vector<std::string>{"/bin/zsh", "-lc", command};
    // The shipped agent shell is not part of this build, so no report hooks are added: the
    // command runs in the user's zsh, which reports nothing.

    ProcessSpec spec;
    // Relies on an argument vector with at least one element.
    spec.executable = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.cwd = workdir;
    spec.env = std::move(credentials.env);
    spec.stdinMode = StdinMode::closed;
    spec.removeFromEnvironment = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY"};
    spec.inheritedCredentials = InheritedCredentials::withheld;
    spec.outputDrainAfterExitNanos = drainAfterExitNanos;

    std::shared_ptr<ProcessHandle> handle;
    // A failed launch becomes a reply here and is not left to handleHostExecCall's catch: runGated
    // then sees a normal return, counts the command down and reports its end to the coordinator.
    try {
        handle = co_await context.processHost->launch(std::move(spec));
    } catch (const std::exception& error) {
        co_return HostExecReply::ran(-1, "", std::string("Failed to launch host command: ") + error.what());
    }

    // From the launch to the construction of `running` nothing is awaited, so the call cannot be
    // cancelled at a point where the process is alive but has no guard. Keep suspension points out
    // of this stretch.
    const std::uint64_t seq = context.trackInFlight ? context.trackInFlight(handle) : 0;
    // Links the hang report, its later resolution and the user's answer to the same command.
    const std::string stallID = makeUUIDString();
    const std::string label = hostCommandLabel(command);
    const std::int32_t pid = handle->processID();

    // The callbacks hold weak references to this object and the process, so a late report does not
    // prolong the life of either.
    std::weak_ptr<ClaudeHostCommands> weak = weak_from_this();
    asio::any_io_executor strand = strand_;
    // Each callback runs its body on the actor's strand; the bodies hold copies of what they use.
    auto onStall = [weak, strand, stallID, label, process = std::weak_ptr<ProcessHandle>(handle),
                    context](std::int64_t idle) {
        return runOn(strand, reportStallOnStrand(weak, stallID, label, process, idle, context));
    };
    // Anything other than "resumed" is passed on as "exited"; resolveHostStallInternal picks its
    // text by comparing these strings.
    auto onResolve = [weak, strand, stallID](StallResolution resolution) {
        return runOn(strand,
                     resolveStallOnStrand(weak, stallID,
                                          resolution == StallResolution::resumed ? "resumed" : "exited"));
    };
    // The samplers capture the plain pid instead of the handle.
    auto monitor = ProcessStallMonitor::create(
        handle, context.stallConfig, [pid] { return hostProcessTreeCPUNanos(pid); },
        [pid] { return hostProcessTreeIOBytes(pid); }, !terminalStageBuffersOutput(command),
        std::move(onStall), std::move(onResolve));
    auto watch = std::make_shared<DeferredWatch>(strand_, context.stallConfig.sampleIntervalNanos);
    asio::co_spawn(strand_, startWatchAfterDelay(watch, monitor), asio::detached);
    // From here on, an early exit stops the watch, untracks the command and kills its tree.
    RunningCommand running{handle, watch, monitor, context.untrackInFlight, seq};

    // Both pipes must be read while the command runs: one that fills a pipe nobody empties blocks
    // on the write and would look like a timeout.
    auto out = std::make_shared<Capture>();
    auto err = std::make_shared<Capture>();
    asio::co_spawn(strand_, captureInto(handle, false, out), asio::detached);
    asio::co_spawn(strand_, captureInto(handle, true, err), asio::detached);

    // False means that the time limit passed with the command still running.
    const bool exited = co_await handle->waitForExit(context.timeoutNanos);
    std::int32_t exitCode = -1;
    if (exited) {
        exitCode = co_await handle->wait();
        // The process host reads the pipes a short while past the exit, for what the command's
        // descendants still write; whatever it left behind then goes with it, so nothing the
        // agent started on the host outlives the call.
        co_await capturesWithin(out, err, drainAfterExitNanos + treeGraceNanos);
        // Its descendants were handed to another parent when it exited, so the tree is now its
        // process group, which the child leads (and keeps, unreaped, until the handle goes).
        handle->signalGroup(SIGKILL);
    } else {
        // The shell is still alive here, so the tree can be walked from it, unlike after an exit.
        co_await handle->terminateTree(treeGraceNanos);
    }
    // A process that escaped the kill may still hold a pipe open, and its reader would then wait
    // for an end that does not come. Closing the streams ends the reads, so the unbounded wait
    // below can return.
    if (!co_await capturesWithin(out, err, treeGraceNanos)) handle->forceCloseStreams();
    co_await bothDone(out, err);
    // Cleared before finish(): otherwise the destructor would finish a second time and start a
    // kill of a command that is already done.
    running.abandoned = false;
    running.finish();

    if (exited) co_return HostExecReply::ran(exitCode, std::move(out->text), std::move(err->text));
    // What the command printed before the limit is kept, and the timeout message follows it on a
    // new line. The exit code is -1, as for a failed launch.
    std::string stderrText = err->text.empty() ? timeoutText(context.timeoutNanos)
                                               : err->text + "\n" + timeoutText(context.timeoutNanos);
    co_return HostExecReply::ran(-1, std::move(out->text), std::move(stderrText));
}

// ---------------------------------------------------------------------------------------------
// Hang reports.

asio::awaitable<void> ClaudeHostCommands::reportStallOnStrand(std::weak_ptr<ClaudeHostCommands> weak,
                                                              std::string stallID, std::string label,
                                                              std::weak_ptr<ProcessHandle> process,
                                                              std::int64_t idleSeconds,
                                                              ClaudeHostExecContext context) {
    // If the object or the process is gone, there is nothing left to kill or to dismiss, and the
    // report is dropped.
    auto self = weak.lock();
    auto handle = process.lock();
    if (self && handle) self->reportHostStall(stallID, label, std::move(handle), idleSeconds, context);
    co_return;
}

asio::awaitable<void> ClaudeHostCommands::resolveStallOnStrand(std::weak_ptr<ClaudeHostCommands> weak,
                                                               std::string stallID, std::string resolution) {
    if (auto self = weak.lock()) self->resolveHostStallInternal(stallID, resolution);
    co_return;
}

void ClaudeHostCommands::reportHostStall(const std::string& stallID, const std::string& label,
                                         std::shared_ptr<ProcessHandle> handle, std::int64_t idleSeconds,
                                         const ClaudeHostExecContext& context) {
    // A second report under the same id is ignored while the first is still open, so the user sees
    // one alert.
    if (stalled_.count(stallID)) return;
    // The command's own process is added to its descendants: three descendants give 4.
    const std::int64_t count = static_cast<std::int64_t>(hostDescendantPIDs(handle->processID()).size()) + 1;
    // The entry keeps the process handle alive until the alert is settled, so a kill still has its
    // target. The stored `emit` sends the follow-up the same way as the alert.
    stalled_[stallID] = Stalled{std::move(handle), context.emit};
    NoteEvent event;
    event.text = "Host command \u201c" + label + "\u201d looks hung \u2014 no output for " +
                 std::to_string(idleSeconds) +
                 "s and near-zero CPU. It may be wedged; kill it, or keep waiting.";
    event.icon = "exclamationmark.triangle";
    // No resolution marks the alert as open; later notes carry the same id with a resolution
    // filled in.
    event.processStall = ProcessStallNote{stallID, label, count, idleSeconds, std::nullopt};
    publish(context, kind::Note{std::move(event)});
}

void ClaudeHostCommands::resolveHostStallInternal(const std::string& stallID, const std::string& resolution) {
    auto found = stalled_.find(stallID);
    // No entry means that the alert was never raised or the user has already killed or dismissed
    // it, so no second outcome is published.
    if (found == stalled_.end()) return;
    // Moved out before the erase, which destroys the entry. The erase also comes before the call,
    // so the entry is already gone for whatever `emit` sets off.
    auto emit = std::move(found->second.emit);
    stalled_.erase(found);
    NoteEvent event;
    event.text = resolution == "resumed" ? "The host command started producing output again \u2014 no longer "
                                           "looks hung."
                                         : "The host command exited on its own.";
    event.icon = "checkmark.circle";
    event.processStall = ProcessStallNote{stallID, "", 0, 0, resolution};
    if (emit) emit(kind::Note{std::move(event)}, std::nullopt);
}

asio::awaitable<void> ClaudeHostCommands::resolveProcessStall(std::string stallID, bool kill) {
    auto found = stalled_.find(stallID);
    if (found == stalled_.end()) co_return;
    // The entry is taken out before anything else happens, so the exit that a kill brings about is
    // not announced again as "exited on its own".
    Stalled entry = std::move(found->second);
    stalled_.erase(found);
    NoteEvent event;
    if (kill) {
        std::shared_ptr<ProcessHandle> handle = entry.handle;
        // The kill runs detached and the note goes out without waiting for it. The runner notices
        // the exit through its own wait and replies from there.
        asio::co_spawn(handle->executor(), killTree(handle), asio::detached);
        event.text = "Killed the hung host command's process tree.";
        event.icon = "xmark.octagon";
        event.processStall = ProcessStallNote{stallID, "", 0, 0, std::string("killed")};
    } else {
        // The process is left untouched. With the entry gone, a later resolution from the monitor
        // stays silent, while a new report under this id would raise an alert again.
        event.text = "Dismissed the hang alert \u2014 the host command is still running.";
        event.icon = "bell.slash";
        event.processStall = ProcessStallNote{stallID, "", 0, 0, std::string("dismissed")};
    }
    if (entry.emit) entry.emit(kind::Note{std::move(event)}, std::nullopt);
}

} // namespace morvane
