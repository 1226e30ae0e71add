// A run from the launch of the CLI to the end of its output.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ClaudeCodeBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/BackendDiagnostics.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeMonitors.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Process/OutputLimits.h"
#include "MorvaneCore/Process/ProcessHost.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view diagnosticsTool = "claude";
// How long the end of a run waits for the rest of the CLI's standard error after its exit, so
// that the explanation of an abnormal exit quotes its last words.
constexpr auto stderrDrainBound = std::chrono::seconds(1);

std::string validUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto replacement = "\xEF\xBF\xBD";
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values beyond U+10FFFF are no UTF-8 either.
            std::uint32_t cp = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= minimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            out += replacement;
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

// Whether a bare command name names an executable file on the PATH the child will get. The
// process layer runs such a name through env, which would report a missing CLI only as an exit
// status; finding it first lets the run fail with the launch error instead.
bool foundOnPath(const ProcessSpec& spec, const SettingsStore& settings) {
    const Environment env = ChildProcess::preparedEnvironment(spec, engineEnvironment(), settings);
    const auto path = env.find("PATH");
    if (path == env.end()) return false;
    std::string_view rest = path->second;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : folder) / spec.executable;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

asio::awaitable<bool> lookUpOffTheActor(ProcessSpec spec, const SettingsStore& settings) {
    co_return foundOnPath(spec, settings);
}

// A line the process layer cut at its length limit: the line's first bytes (fewer by a UTF-8
// sequence it would have split) and the limit's marker, which no line of the CLI's ends with.
bool wasCutAtOutputLimit(std::string_view line) {
    constexpr std::size_t limit = OutputLimits::defaultMaxLineBytes;
    constexpr std::string_view markerStart = "\xE2\x80\xA6[line truncated: ";
    if (line.size() < limit - 3 || line.back() != ']') return false;
    const std::size_t at = line.rfind(markerStart);
    if (at == std::string_view::npos || at + 3 < limit || at > limit) return false;
    std::size_t omitted = 0;
    std::size_t i = at + markerStart.size();
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        omitted = omitted * 10 + static_cast<std::size_t>(line[i++] - '0');
    return line.substr(at) == OutputLimits::truncatedLineMarker(omitted);
}

std::string oversizedLineMessage() {
    return "The agent sent a message longer than " + std::to_string(OutputLimits::defaultMaxLineBytes >> 20) +
           " MiB; it was dropped.";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Helpers.

ClaudeCaptureFile::ClaudeCaptureFile(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), path.string());
}

ClaudeCaptureFile::~ClaudeCaptureFile() {
    close();
}

void ClaudeCaptureFile::append(std::string_view line) {
    std::lock_guard guard(mutex_);
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void ClaudeCaptureFile::close() {
    std::lock_guard guard(mutex_);
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The run loop.

asio::awaitable<std::shared_ptr<ProcessHandle>> ClaudeCodeBackend::launch(ClaudeLaunchInputs& inputs) {
    std::shared_ptr<ProcessHandle> handle;
    if (ClaudeCommandLine::road(inputs) == ClaudeLaunchRoad::container) {
        ClaudeContainerExec exec = *ClaudeCommandLine::containerExec(inputs);
        const std::string command = exec.argv.front();
        try {
            handle = co_await containerManager_->exec(std::move(exec.name), std::move(exec.workdir),
                                                      std::move(exec.env), std::move(exec.argv), exec.uid,
                                                      exec.gid);
        } catch (const std::exception& error) {
            if (auto missing = BackendError::missingFromImage(error, command, inputs.run.container->image(),
                                                              "Claude Code"))
                throw *missing;
            throw;
        }
    } else {
        ProcessSpec spec = ClaudeCommandLine::hostProcessSpec(inputs);
        // Its tool commands, servers and background jobs leave its group and session; a run in
        // a container ends with the container instead.
        spec.endTreeWithProcess = true;
        if (spec.executable.find('/') == std::string::npos) {
            // The first look-up may run the login shell for its PATH: not on the actor's strand.
            ProcessSpec probe = spec;
            const bool found = co_await onStrand(asio::make_strand(executor_), &lookUpOffTheActor,
                                                 std::move(probe), settings_);
            if (!found) throw BackendError::spawnFailed(spec.executable + ": " + std::strerror(ENOENT));
        }
        handle = co_await processHost_.launch(std::move(spec));
    }
    co_return handle;
}

asio::awaitable<void> ClaudeCodeBackend::launchAndRead(RunSpec& run, ClaudeLaunchInputs& inputs,
                                                       RunState& state) {
    // A resumed session the CLI never saved (it was killed right after it started) would fail
    // every resume the same way: the run goes on in a fresh session of the CLI at once, with
    // the same prompt and settings, and says so.
    for (;;) {
        const bool lostResume = co_await launchAndReadOnce(run, inputs, state);
        if (!lostResume) break;
        inputs.resumeArgs.clear();
        state.resumedSessionID.reset();
        state.sawFirstOutput = false;
        NoteEvent note;
        note.text = std::string(lostClaudeSessionNote);
        emit(state, kind::Note{std::move(note)});
    }
    // No answer can reach the CLI any more: what still waits for the user is answered now, so
    // that an answer given meanwhile is not taken (and recorded) as if the tool had run.
    co_await approvals_->cancelOutstanding(std::string(orphanedApprovalReason));
    co_await endOfOutput(run, state);
}

asio::awaitable<bool> ClaudeCodeBackend::launchAndReadOnce(RunSpec& run, ClaudeLaunchInputs& inputs,
                                                           RunState& state) {
    std::shared_ptr<ProcessHandle> handle = co_await launch(inputs);
    state.launched = handle;

    // 1 to 3. The process and its one prompt line.
    state.handle = handle;
    if (terminating_) {
        // A shutdown that came while the process was starting found none to end: it ends here,
        // and the reads below see it go.
        handle->closeStdin();
        co_await handle->terminate(shutdownGraceNanos);
    } else if (!run.prompt.parts.empty()) {
        std::string line = userMessageLine(run.prompt);
        try {
            co_await handle->writeLine(std::move(line));
        } catch (const boost::system::system_error& error) {
            // A CLI that ended before reading its prompt: its exit, read below, says why, which
            // a bare "Broken pipe" would not.
            if (error.code() != boost::system::errc::broken_pipe) throw;
        }
    }
    if (configuration_.closeStdinAfterPrompt) handle->closeStdin();

    // 4 and 5. The standard-error reader, off the actor.
    state.tail = std::make_shared<AgentStderrTail>();
    state.stderrLines = handle->stderrLines();
    state.stderrDone = std::make_shared<OneShotEvent>();
    asio::co_spawn(asio::make_strand(executor_),
                   readStderr(weak_from_this(), state.weak_from_this(), *state.stderrLines, state.tail,
                              state.stderrDone),
                   asio::detached);

    // 6. The capture file, one for all the processes of the run.
    if (configuration_.captureDirectory && !state.capture) {
        std::filesystem::create_directories(*configuration_.captureDirectory);
        state.capture = std::make_shared<ClaudeCaptureFile>(*configuration_.captureDirectory /
                                                            std::string(ClaudeCaptureFile::fileName));
    }

    // 7. The silence watchdog of a container run.
    if (run.container) {
        state.watchdog = std::make_shared<ClaudeSpawnWatchdog>(strand_);
        state.watchdog->timer.expires_after(std::chrono::nanoseconds(silentSpawnDelay_));
        asio::co_spawn(strand_,
                       watchSpawn(weak_from_this(), state.weak_from_this(), state.watchdog, state.tail),
                       asio::detached);
    }

    // 8 and 9. The output. Host-command tool calls record where they ran.
    const std::string toolWorkdir = run.container ? run.container->workdir() : run.worktree;
    ClaudeStreamDecoder decoder;
    LineStream stdoutLines = handle->stdoutLines();
    while (std::optional<LineBatch> batch = co_await stdoutLines.nextBatch()) {
        for (std::size_t at = 0; at < batch->size(); ++at) {
            const std::string_view line = batch->line(at);
            if (!state.sawFirstOutput) {
                state.sawFirstOutput = true;
                if (state.watchdog) state.watchdog->cancel();
            }
            if (state.capture) state.capture->append(line);
            if (wasCutAtOutputLimit(line)) {
                // Its first bytes are no message of the CLI's, and reading them as one would hide
                // that the run lost part of its output.
                state.resultMayBeLost = true;
                emit(state, kind::Error{AgentError{.recoverable = true, .message = oversizedLineMessage()}});
                continue;
            }
            std::vector<ClaudeStreamDecoder::Decoded> decodedLine = decoder.decode(line);
            // The CLI's refusal to resume a session it does not know is no end of the run: it goes
            // on in a fresh session.
            const bool refusedResume = decoder.reportedUnknownSession() && state.resumedSessionID &&
                                       !state.interruptRequested && !terminating_;
            for (auto& decoded : decodedLine) {
                AgentEvent::Kind event = std::move(decoded.kind);
                if (refusedResume && (event.is<kind::Error>() || event.is<kind::RunFinished>())) continue;
                // The reasons an interrupted CLI gives for its end echo the interrupt; they are no
                // failure to report.
                if (state.interruptRequested && event.is<kind::Error>() && decoded.nativeType == "result")
                    continue;
                if (const auto* started = event.payloadIf<kind::SessionStarted>())
                    backendSessionID_ = started->backendSessionID;
                if (event.is<kind::TurnCompleted>()) state.resultMayBeLost = false;
                if (!toolWorkdir.empty())
                    event = ClaudeHostCommands::recordingHostExecCwd(std::move(event), toolWorkdir);
                if (auto* finished = std::get_if<kind::RunFinished>(&event.value)) {
                    state.sawRunFinished = true;
                    if (state.interruptRequested &&
                        finished->payload.outcome == RunFinished::Outcome::errored)
                        finished->payload.outcome = RunFinished::Outcome::interrupted;
                    finished->payload.waitingOnBackground = monitors_->hasActiveMonitors();
                }
                emit(state, std::move(event), std::move(decoded.nativeType));
            }
        }
    }
    if (!decoder.reportedUnknownSession() || !state.resumedSessionID) co_return false;
    unknownBackendSessionID_ = state.resumedSessionID;
    if (state.sawRunFinished || state.interruptRequested || terminating_) co_return false;
    // The refusing CLI ends before the fresh one starts, its standard error read within the
    // same bound as at the run's end.
    if (state.watchdog) state.watchdog->cancel();
    co_await handle->termination();
    asio::steady_timer bound(strand_, stderrDrainBound);
    std::shared_ptr<OneShotEvent> done = state.stderrDone;
    auto drained = done->wait() || bound.async_wait(asio::use_awaitable);
    co_await std::move(drained);
    state.stderrLines->cancel();
    co_return true;
}

asio::awaitable<void> ClaudeCodeBackend::endOfOutput(const RunSpec& run, RunState& state) {
    if (state.watchdog) state.watchdog->cancel();
    std::shared_ptr<ProcessHandle> handle = state.launched;
    const ProcessTermination ended = co_await handle->termination();

    // The rest of the standard error, within a bound: a grandchild may hold the pipe open.
    asio::steady_timer bound(strand_, stderrDrainBound);
    std::shared_ptr<OneShotEvent> done = state.stderrDone;
    auto drained = done->wait() || bound.async_wait(asio::use_awaitable);
    co_await std::move(drained);
    state.stderrLines->cancel();
    if (state.capture) state.capture->close();

    if (!state.sawRunFinished) {
        // A signal is reported as a shell reports it (128 + the signal), so SIGKILL reads 137.
        const std::int32_t status = ended.wasKilledBySignal() ? 128 + *ended.terminationSignal : ended.status;
        const bool succeeded = status == 0;
        if (!succeeded && !state.interruptRequested && !terminating_ && !state.spawnStalled) {
            const std::string tail = state.tail->joined();
            std::string message;
            if (BackendDiagnostics::isSIGKILL(status) && state.activeContainerName && containerManager_) {
                std::string physical = containerManager_->physical(*state.activeContainerName);
                const ContainerKillDiagnosis diagnosis =
                    co_await containerManager_->diagnoseKill(std::move(physical));
                message = BackendDiagnostics::containerKillMessage(diagnosticsTool, diagnosis, tail);
            } else {
                message = BackendDiagnostics::abnormalExitMessage(diagnosticsTool, status, tail,
                                                                  run.container.has_value());
            }
            emit(state, kind::Error{AgentError{.recoverable = false, .message = std::move(message)}});
        }
        // A run that a shutdown cut short did not complete, even though its end was expected;
        // nor did one whose output lost a line, which may have been its result.
        RunFinished::Outcome outcome = RunFinished::Outcome::errored;
        if (state.spawnStalled)
            outcome = RunFinished::Outcome::errored;
        else if (state.interruptRequested)
            outcome = RunFinished::Outcome::interrupted;
        else if (succeeded)
            outcome = state.resultMayBeLost ? RunFinished::Outcome::errored : RunFinished::Outcome::completed;
        else if (terminating_)
            outcome = RunFinished::Outcome::interrupted;
        emit(state, kind::RunFinished{RunFinished{.outcome = outcome,
                                                  .waitingOnBackground = monitors_->hasActiveMonitors()}});
    }
    co_await endRun("Run ended", nullptr, state);
}

asio::awaitable<void> ClaudeCodeBackend::readStderr(std::weak_ptr<ClaudeCodeBackend> weak,
                                                    std::weak_ptr<RunState> weakState, LineStream lines,
                                                    std::shared_ptr<AgentStderrTail> tail,
                                                    std::shared_ptr<OneShotEvent> done) {
    // Read once: the variable belongs to the application's environment, and its echo goes to
    // the application's own standard error only, never to a log that is kept.
    const bool echo = std::getenv("MORVANE_DEBUG_STDERR") != nullptr;
    try {
        for (;;) {
            std::optional<std::string> line = co_await lines.next();
            if (!line) break;
            std::string text = validUTF8(*line);
            tail->append(text);
            if (text.find("Background tasks still running") != std::string::npos &&
                text.find("terminating") != std::string::npos) {
                if (auto self = weak.lock())
                    asio::post(self->strand_, [self, weakState] {
                        if (auto state = weakState.lock()) self->noteBackgroundWaitCutoff(*state);
                    });
            }
            if (echo) {
                std::string out = "claude-stderr: " + text + "\n";
                std::fwrite(out.data(), 1, out.size(), stderr);
            }
        }
    } catch (...) {
        // A failing standard error ends the reader; the run goes on.
        logDroppedError(LogCategory::backend, "Stopped reading the agent's standard error");
    }
    done->set();
}

void ClaudeCodeBackend::noteBackgroundWaitCutoff(RunState& state) {
    if (state.reportedBackgroundWaitCutoff) return;
    state.reportedBackgroundWaitCutoff = true;
    emit(
        state,
        kind::Error{AgentError{
            .recoverable = true,
            .message =
                "A background subagent or task was still running when this turn ended, and Claude stopped "
                "waiting for it — so its work was not incorporated into this turn. Re-run the turn (or raise "
                "CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS) to let long-running subagents finish."}});
}

} // namespace morvane
