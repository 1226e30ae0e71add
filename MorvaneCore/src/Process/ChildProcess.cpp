#include "MorvaneCore/Process/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "BuiltRunReaperPath.h"
#include "MorvaneCore/Platform/ChildExitWait.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ActivityClock.h"
#include "MorvaneCore/Process/CredentialVariables.h"
#include "MorvaneCore/Process/LineSplitter.h"
#include "MorvaneCore/Process/LoginShellEnv.h"
#include "MorvaneCore/Process/LoginShellPATH.h"
#include "MorvaneCore/Process/OutputPipes.h"
#include "MorvaneCore/Process/PipeStdin.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessTreeCgroup.h"
#include "MorvaneCore/Process/RunRecords.h"
#include "Pidfd.h"
#include "RunReaperProtocol.h"
#include "Spawn.h"

namespace morvane {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Above the standard streams, so that placing a pipe end on 0, 1 or 2 in the child is always a
// real dup2 (which clears close-on-exec) and never a no-op on the same number.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = UniqueFd(aboveStandardStreams(fds[0]));
    writeEnd = UniqueFd(aboveStandardStreams(fds[1]));
    return readEnd.valid() && writeEnd.valid();
}

// Above 3 as well, for the end the run reaper gets as its descriptor 3.
int aboveDescriptor3(int fd) {
    if (fd < 0 || fd > 3) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    ::close(fd);
    return moved;
}

ProcessError spawnFailed(const std::string& executable, int error) {
    return ProcessError::spawnFailed(executable + ": " + std::strerror(error));
}

ProcessTermination terminationOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ProcessTermination::exited(info.si_status);
    return ProcessTermination::killed(info.si_status);
}

// Lines of one stream, the activity clock stamped at every chunk read while the child may
// still be writing; a failed read ends the stream with the error.
class LineSink final : public OutputPipes::Sink {
public:
    LineSink(LineStream& stream, std::size_t maxLineBytes, ActivityClock& activity)
        : stream_(stream), splitter_(maxLineBytes), activity_(activity) {}

    void chunk(std::string_view bytes, bool afterCutOff) override {
        if (!afterCutOff) activity_.stamp();
        LineBatch lines;
        lines.reserve(bytes.size());
        splitter_.push(bytes, lines);
        stream_.yield(std::move(lines));
    }

    void end(boost::system::error_code ec) override {
        if (ec == asio::error::eof) {
            if (auto rest = splitter_.drain()) stream_.yield(std::move(*rest));
            stream_.finish();
        } else if (ec == asio::error::operation_aborted) {
            stream_.finish(); // the consumer ended the stream; nothing is left to deliver
        } else {
            stream_.finish(std::make_exception_ptr(boost::system::system_error(ec)));
        }
    }

private:
    LineStream& stream_;
    LineSplitter splitter_;
    ActivityClock& activity_;
};

} // namespace

struct ChildProcess::State {
    State(asio::any_io_executor ex, const OutputLimits& limits, std::uint64_t drainNanos)
        : drainAfterExitNanos(drainNanos), strand(asio::make_strand(ex)), stdoutLines(limits.maxUnreadBytes),
          stderrLines(limits.maxUnreadBytes), stdoutSink(stdoutLines, limits.maxLineBytes, activity),
          stderrSink(stderrLines, limits.maxLineBytes, activity),
          output(strand, {stdoutLines, stdoutSink}, {stderrLines, stderrSink}),
          stdinPipe(std::make_shared<PipeStdin>(strand)) {}
    ~State() {
        treeCgroup.reset();
        if (!pidfd.valid()) return;
        // The exit watch only looked; the child is reaped when nothing can signal its group
        // any more.
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    }

    std::uint64_t drainAfterExitNanos;
    asio::strand<asio::any_io_executor> strand;
    pid_t pid = 0;
    // Kept open for the handle's whole life, so signals go to this child or nowhere.
    UniqueFd pidfd;
    ActivityClock activity;

    LineStream stdoutLines;
    LineStream stderrLines;
    LineSink stdoutSink;
    LineSink stderrSink;
    OutputPipes output;

    std::mutex exitMutex;
    std::optional<ProcessTermination> ended;
    // Set once `ended` holds.
    OneShotEvent exited;

    std::shared_ptr<PipeStdin> stdinPipe;

    // Set when the child is the run reaper: signals go to it as requests.
    bool viaReaper = false;
    // The tree's cgroup, cleared and removed once the reaper has ended (or with this state).
    std::optional<ProcessTreeCgroup> treeCgroup;
    // The run's note on disk, for the next start should this engine die first; empty without.
    std::filesystem::path runNote;
};

namespace {

using State = ChildProcess::State;

// What the reaper left in the tree's cgroup (it was killed itself, say) is killed and waited
// for a little, so that the end is reported with the tree gone; a process that takes longer
// (in an uninterruptible wait) is left to the cgroup's holder.
asio::awaitable<void> clearTreeCgroup(State& st) {
    if (!st.treeCgroup) co_return;
    st.treeCgroup->kill();
    asio::steady_timer timer(st.strand);
    for (int round = 0; round < 400 && st.treeCgroup->populated(); ++round) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (st.treeCgroup->remove()) st.treeCgroup.reset();
}

asio::awaitable<void> watchExit(std::shared_ptr<State> st) {
    ProcessTermination ended = ProcessTermination::unknown();
    const int watchFD = ::fcntl(st->pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (watchFD >= 0) {
        Descriptor watch(st->strand, watchFD);
        for (;;) {
            auto waiting = awaitChildExit(watch);
            if (co_await std::move(waiting)) break;
            siginfo_t info{};
            // Left unreaped, so the pid, which is also the group's id, stays this child's.
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(st->pidfd.get()), &info,
                         WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                break; // reaped elsewhere: the status is lost
            }
            if (info.si_pid == 0) continue;
            ended = terminationOf(info);
            break;
        }
    }
    co_await clearTreeCgroup(*st);
    // A cgroup still busy keeps its note: the next start clears it.
    if (!st->treeCgroup) run_records::forget(st->runNote);
    {
        std::lock_guard guard(st->exitMutex);
        st->ended = ended;
    }
    st->exited.set();
    co_await st->output.drainAfterExit(st->drainAfterExitNanos);
}

struct Program {
    std::string path;
    std::vector<std::string> argv;
};

std::string runReaperPath() {
    // An installed application keeps the reaper beside its executable.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "morvane-run-reaper";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return process_detail::builtRunReaperPath();
}

// The reaper's command line that runs `program`.
Program underReaper(Program program, const std::optional<ProcessTreeCgroup>& cgroup) {
    Program reaper{runReaperPath(), {}};
    reaper.argv = {reaper.path};
    if (cgroup) reaper.argv.insert(reaper.argv.end(), {"--cgroup", cgroup->folder()});
    // The process, not the thread that starts it: the tree ends once the whole engine has gone.
    reaper.argv.insert(reaper.argv.end(), {"--report-fd", "3", "--parent", std::to_string(::getpid()),
                                           "--exec", program.path, "--"});
    reaper.argv.insert(reaper.argv.end(), program.argv.begin(), program.argv.end());
    return reaper;
}

// The program's exec error that the reaper reports, or 0 once the program runs (or the reaper
// ended without a word, which its exit then tells).
int reportedExecError(const UniqueFd& report) {
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += static_cast<std::size_t>(n);
    }
    return error;
}

// A request to the reaper, carried by one queued real-time signal so that it arrives once and
// SIGKILL, which the reaper could not catch, is still a request it acts on.
void requestOfReaper(int pidfd, int signal, bool group) {
    siginfo_t info{};
    info.si_signo = runreaper::requestSignal();
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = runreaper::encodeRequest(signal, group);
    detail::pidfdSendQueuedSignal(pidfd, runreaper::requestSignal(), info);
}

Program programFor(const ProcessSpec& spec) {
    if (spec.executable.find('/') != std::string::npos) {
        // The child changes to `cwd` before it executes, so a relative path is made absolute
        // here, against the engine's own working directory.
        std::string path = spec.executable;
        if (!path.starts_with('/')) {
            std::error_code ec;
            const auto here = std::filesystem::current_path(ec);
            if (!ec) path = (here / path).string();
        }
        Program p{std::move(path), {spec.executable}};
        p.argv.insert(p.argv.end(), spec.args.begin(), spec.args.end());
        return p;
    }
    // env looks the name up on the PATH of the environment it is given, not on the engine's.
    Program p{"/usr/bin/env", {"/usr/bin/env", spec.executable}};
    p.argv.insert(p.argv.end(), spec.args.begin(), spec.args.end());
    return p;
}

} // namespace

Environment ChildProcess::preparedEnvironment(const ProcessSpec& spec, Environment engine,
                                              const SettingsStore& settings) {
    Environment env = std::move(engine);
    for (const auto& [name, value] : spec.env)
        env.insert_or_assign(name, value);
    env = LoginShellEnv::inject(std::move(env), settings);
    if (spec.inheritedCredentials == InheritedCredentials::withheld)
        for (const auto& name : CredentialVariables::names())
            if (!spec.env.contains(name)) env.erase(name);
    for (const auto& name : spec.removeFromEnvironment)
        env.erase(name);
    return LoginShellPATH::augment(std::move(env));
}

std::shared_ptr<ChildProcess> ChildProcess::launch(const ProcessSpec& spec, asio::any_io_executor executor,
                                                   const SettingsStore& settings) {
    auto st = std::make_shared<State>(executor, spec.outputLimits, spec.outputDrainAfterExitNanos);

    // env would read a bare name that looks like an option or an assignment as one, and then
    // run something else, or nothing and report success.
    if (spec.executable.find('/') == std::string::npos &&
        (spec.executable.starts_with('-') || spec.executable.find('=') != std::string::npos))
        throw spawnFailed(spec.executable, EINVAL);

    Program program = programFor(spec);
    UniqueFd reportRead, reportWrite;
    if (spec.endTreeWithProcess) {
        st->viaReaper = true;
        st->treeCgroup = ProcessTreeCgroup::create();
        program = underReaper(std::move(program), st->treeCgroup);
        if (::access(program.path.c_str(), X_OK) != 0)
            throw spawnFailed(spec.executable + ": morvane-run-reaper", errno);
        if (!makePipe(reportRead, reportWrite)) throw spawnFailed(spec.executable, errno);
        reportWrite = UniqueFd(aboveDescriptor3(reportWrite.release()));
        if (!reportWrite.valid()) throw spawnFailed(spec.executable, errno);
    }
    std::vector<std::string> envEntries =
        environmentEntries(preparedEnvironment(spec, engineEnvironment(), settings));

    UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite, stdinRead, stdinWrite, devNull;
    if (!makePipe(stdoutRead, stdoutWrite) || !makePipe(stderrRead, stderrWrite))
        throw spawnFailed(spec.executable, errno);
    if (spec.stdinMode == StdinMode::pipe) {
        if (!makePipe(stdinRead, stdinWrite)) throw spawnFailed(spec.executable, errno);
    } else {
        devNull = UniqueFd(aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (!devNull.valid()) throw spawnFailed(spec.executable, errno);
    }

    pid_t pid = 0;
    const int spawnError =
        process_detail::spawnInOwnGroup(program.path, program.argv, envEntries, spec.cwd,
                                        {spec.stdinMode == StdinMode::pipe ? stdinRead.get() : devNull.get(),
                                         stdoutWrite.get(), stderrWrite.get(), reportWrite.get()},
                                        pid);
    if (spawnError != 0) throw spawnFailed(spec.executable, spawnError);
    if (spec.endTreeWithProcess) {
        reportWrite.reset();
        // The program's own exec failure is a failed launch, as it is without the reaper.
        if (const int execError = reportedExecError(reportRead); execError != 0) {
            ::waitpid(pid, nullptr, 0);
            throw spawnFailed(spec.executable, execError);
        }
    }

    const int pidfd = detail::pidfdOpen(pid);
    if (pidfd < 0) {
        const int error = errno;
        // Not reaped yet, so the id is still this child's.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw spawnFailed(spec.executable, error);
    }
    st->pid = pid;
    st->pidfd.reset(pidfd);
    if (st->viaReaper)
        if (const auto reaper = processIdentity(pid))
            st->runNote =
                run_records::note(*reaper, st->treeCgroup ? st->treeCgroup->folder() : std::string());

    stdoutWrite.reset();
    stderrWrite.reset();
    stdinRead.reset();
    devNull.reset();
    st->stdinPipe->attach(std::move(stdinWrite));

    asio::co_spawn(st->strand, watchExit(st), asio::detached);
    st->output.start(st, std::move(stdoutRead), std::move(stderrRead));
    return std::make_shared<ChildProcess>(std::move(st));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
    closeStdin();
}

LineStream& ChildProcess::stdoutLines() {
    return state_->stdoutLines;
}
LineStream& ChildProcess::stderrLines() {
    return state_->stderrLines;
}
std::int32_t ChildProcess::processID() const {
    return state_->pid;
}
std::uint64_t ChildProcess::lastActivityNanos() const {
    return state_->activity.nanos();
}
asio::any_io_executor ChildProcess::executor() const {
    return state_->strand;
}

void ChildProcess::sendSignal(std::int32_t signal) {
    if (state_->pid <= 0 || !state_->pidfd.valid()) return;
    if (state_->viaReaper) {
        requestOfReaper(state_->pidfd.get(), signal, false);
        return;
    }
    detail::pidfdSendSignal(state_->pidfd.get(), signal);
}

void ChildProcess::signalGroup(std::int32_t signal) {
    const pid_t pid = state_->pid;
    if (pid <= 0 || !state_->pidfd.valid()) return;
    if (state_->viaReaper) {
        // The reaper is alone in its group; the program's group is the reaper's to signal.
        requestOfReaper(state_->pidfd.get(), signal, true);
        return;
    }
    // The child is reaped only when this state goes, so its pid, the group's id, is reserved
    // until then: the group is this child's, or gone, never a stranger's.
    const bool groupReached = ::kill(-pid, signal) == 0;
    // A child that moved to another group is still reached, exactly once.
    if (!groupReached || ::getpgid(pid) != pid) detail::pidfdSendSignal(state_->pidfd.get(), signal);
}

asio::awaitable<ProcessTermination> ChildProcess::termination() {
    const std::shared_ptr<State> st = state_;
    co_await st->exited.wait();
    std::lock_guard guard(st->exitMutex);
    co_return *st->ended;
}

asio::awaitable<void> ChildProcess::writeLine(std::string bytes) {
    // The state, and so the child unreaped, outlives the write.
    const std::shared_ptr<State> st = state_;
    co_await st->stdinPipe->writeLine(std::move(bytes));
}

void ChildProcess::closeStdin() {
    state_->stdinPipe->close();
}

} // namespace morvane
