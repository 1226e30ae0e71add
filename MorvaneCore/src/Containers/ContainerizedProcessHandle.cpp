/*
 * Turns a running container process and its three pipe ends into a handle that offers lines of
 * output, a line-based stdin, signals and a termination result. Chunks read by OutputPipes pass
 * through a WriterSink to a StreamWriter, which splits them into lines and yields them to the
 * LineStream the consumer reads. All of this lives in one shared State, which the exit watcher
 * also holds, so the work outlasts the handle. The exit is published first, then the remaining
 * output is drained, and only then is the process removed.
 */
#include "MorvaneCore/Containers/ContainerizedProcessHandle.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/OutputPipes.h"
#include "MorvaneCore/Process/PipeStdin.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Hands a stream's chunks to its writer; the stream never ends with an error here: end of
// file, a forced close, a consumer that cancelled or a failed read all mean the pipe has
// nothing more for it.
class WriterSink final : public OutputPipes::Sink {
public:
    explicit WriterSink(StreamWriter& writer) : writer_(writer) {}
    void chunk(std::string_view bytes, bool) override { writer_.write(bytes); }
    void end(boost::system::error_code) override { writer_.close(); }

private:
    // Refers to a writer in the same State, which declares its writers before its sinks so that
    // they are destroyed after them.
    StreamWriter& writer_;
};

} // namespace

StreamWriter::StreamWriter(LineStream continuation, std::size_t maxLineBytes)
    : splitter_(maxLineBytes), continuation_(std::move(continuation)) {}

void StreamWriter::write(std::string_view bytes) {
    // Stamped before splitting, so output counts as activity even when it doesn't complete a line
    // yet.
    activity_.stamp();
    LineBatch lines;
    lines.reserve(bytes.size());
    splitter_.push(bytes, lines);
    if (!lines.empty()) continuation_.yield(std::move(lines));
}

// Can be reached both from the end of the pipe and from forceCloseStreams; the check makes a later
// call do nothing. A last line without a line break is still in the splitter and has to be yielded
// before finish.
void StreamWriter::close() {
    if (continuation_.isTerminated()) return;
    if (auto rest = splitter_.drain()) continuation_.yield(std::move(*rest));
    continuation_.finish();
}

// The members are built in the order they are declared, and each layer takes the one before:
// streams, writers, sinks, then output. Reordering them would hand a constructor something not
// built yet.
struct ContainerizedProcessHandle::State {
    State(asio::any_io_executor ex, std::shared_ptr<ContainerProcess> p, const OutputLimits& limits)
        : strand(asio::make_strand(ex)), process(std::move(p)), stdoutLines(limits.maxUnreadBytes),
          stderrLines(limits.maxUnreadBytes), stdoutWriter(stdoutLines, limits.maxLineBytes),
          stderrWriter(stderrLines, limits.maxLineBytes), stdoutSink(stdoutWriter), stderrSink(stderrWriter),
          output(strand, {stdoutLines, stdoutSink}, {stderrLines, stderrSink}),
          stdinPipe(std::make_shared<PipeStdin>(strand)) {}

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<ContainerProcess> process;
    std::int32_t pid = 0;

    LineStream stdoutLines;
    LineStream stderrLines;
    StreamWriter stdoutWriter;
    StreamWriter stderrWriter;

    WriterSink stdoutSink;
    WriterSink stderrSink;
    OutputPipes output;

    std::mutex exitMutex;
    // Guarded by exitMutex and empty until the process has ended; it is filled before exited is
    // set.
    std::optional<ProcessTermination> ended;
    OneShotEvent exited;

    std::shared_ptr<PipeStdin> stdinPipe;
};

namespace {

using State = ContainerizedProcessHandle::State;

void closeWriters(State& st) {
    st.stdoutWriter.close();
    st.stderrWriter.close();
}

asio::awaitable<void> watchExit(std::shared_ptr<State> st) {
    const std::optional<ProcessTermination> end = co_await st->process->exited();
    {
        std::lock_guard guard(st->exitMutex);
        // No result from the process, for instance because its connection was lost, still has to
        // release the waiters, so it becomes an unknown termination.
        st->ended = end.value_or(ProcessTermination::unknown());
    }
    // Set before the drain, so termination() returns without waiting for the rest of the output.
    st->exited.set();
    co_await st->output.drainAfterExit();
    st->process->remove();
}

} // namespace

std::shared_ptr<ContainerizedProcessHandle>
ContainerizedProcessHandle::make(asio::any_io_executor executor, std::shared_ptr<ContainerProcess> process,
                                 Streams streams, OutputLimits limits) {
    auto st = std::make_shared<State>(executor, std::move(process), limits);
    // The argument was moved into the State above, so the id has to be read through st.
    st->pid = st->process->id();
    st->stdinPipe->attach(std::move(streams.stdinWrite));
    // Nobody awaits the watcher; its own shared pointer keeps the State alive until the drain and
    // the removal are done.
    asio::co_spawn(st->strand, watchExit(st), asio::detached);
    st->output.start(st, std::move(streams.stdoutRead), std::move(streams.stderrRead));
    return std::make_shared<ContainerizedProcessHandle>(std::move(st));
}

ContainerizedProcessHandle::ContainerizedProcessHandle(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

// Closes only the input and sends no signal: a process that ignores the end of its stdin runs on,
// still watched.
ContainerizedProcessHandle::~ContainerizedProcessHandle() {
    closeStdin();
}

LineStream& ContainerizedProcessHandle::stdoutLines() {
    return state_->stdoutLines;
}
LineStream& ContainerizedProcessHandle::stderrLines() {
    return state_->stderrLines;
}
std::int32_t ContainerizedProcessHandle::processID() const {
    return state_->pid;
}
asio::any_io_executor ContainerizedProcessHandle::executor() const {
    return state_->strand;
}

std::uint64_t ContainerizedProcessHandle::lastActivityNanos() const {
    return std::max(state_->stdoutWriter.activityNanos(), state_->stderrWriter.activityNanos());
}

void ContainerizedProcessHandle::sendSignal(std::int32_t signal) {
    state_->process->signalGroupThenProcess(signal);
}

void ContainerizedProcessHandle::signalGroup(std::int32_t signal) {
    state_->process->signalGroupThenProcess(signal);
}

asio::awaitable<ProcessTermination> ContainerizedProcessHandle::termination() {
    // The local copy keeps the State alive across the wait even if the handle is destroyed
    // meanwhile. The coroutine starts only when awaited, so the handle must exist until then.
    const std::shared_ptr<State> st = state_;
    co_await st->exited.wait();
    std::lock_guard guard(st->exitMutex);
    co_return *st->ended;
}

// The line streams finish at once on the calling thread, while the pipes are cancelled on the
// strand that serves them. The posted lambda holds its own copy of the shared pointer. The watcher
// also calls remove() later, so a ContainerProcess must accept it twice.
void ContainerizedProcessHandle::forceCloseStreams() {
    const std::shared_ptr<State>& st = state_;
    closeWriters(*st);
    asio::post(st->strand, [st] {
        st->output.cancel();
        st->process->remove();
    });
}

asio::awaitable<void> ContainerizedProcessHandle::writeLine(std::string bytes) {
    const std::shared_ptr<State> st = state_;
    co_await st->stdinPipe->writeLine(std::move(bytes));
}

void ContainerizedProcessHandle::closeStdin() {
    state_->stdinPipe->close();
}

} // namespace morvane
