#include "MorvaneCore/Containers/ContainerizedProcessHandle.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/PipeStdin.h"

namespace morvane {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;
constexpr int outputPipeBytes = 1 << 20;
// Once the process has ended, what it wrote is in the pipes; something it left running in the
// container may hold them open for ever, so output is awaited only this long more.
constexpr auto outputDrainAfterExit = std::chrono::milliseconds(300);

} // namespace

StreamWriter::StreamWriter(LineStream continuation, std::size_t maxLineBytes)
    : splitter_(maxLineBytes), continuation_(std::move(continuation)) {}

void StreamWriter::write(std::string_view bytes) {
    activity_.stamp();
    LineBatch lines;
    lines.reserve(bytes.size());
    splitter_.push(bytes, lines);
    if (!lines.empty()) continuation_.yield(std::move(lines));
}

void StreamWriter::close() {
    if (continuation_.isTerminated()) return;
    if (auto rest = splitter_.drain()) continuation_.yield(std::move(*rest));
    continuation_.finish();
}

struct ContainerizedProcessHandle::State {
    State(asio::any_io_executor ex, std::shared_ptr<ContainerProcess> p, const OutputLimits& limits)
        : strand(asio::make_strand(ex)), process(std::move(p)), stdoutLines(limits.maxUnreadBytes),
          stderrLines(limits.maxUnreadBytes), stdoutWriter(stdoutLines, limits.maxLineBytes),
          stderrWriter(stderrLines, limits.maxLineBytes), stdinPipe(std::make_shared<PipeStdin>(strand)) {}

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<ContainerProcess> process;
    std::int32_t pid = 0;

    LineStream stdoutLines;
    LineStream stderrLines;
    StreamWriter stdoutWriter;
    StreamWriter stderrWriter;

    // Touched only on the strand.
    std::optional<Descriptor> stdoutPipe;
    std::optional<Descriptor> stderrPipe;
    int openReaders = 2;
    asio::steady_timer* drainWait = nullptr;
    bool outputCutOff = false;

    std::mutex exitMutex;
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

void cancelReaders(State& st) {
    for (auto* pipe : {&st.stdoutPipe, &st.stderrPipe})
        if (*pipe && (*pipe)->is_open()) (*pipe)->cancel();
}

asio::awaitable<void> watchExit(std::shared_ptr<State> st) {
    const std::optional<ProcessTermination> end = co_await st->process->exited();
    {
        std::lock_guard guard(st->exitMutex);
        st->ended = end.value_or(ProcessTermination::unknown());
    }
    st->exited.set();
    if (st->openReaders > 0) {
        asio::steady_timer drainWait(st->strand, outputDrainAfterExit);
        st->drainWait = &drainWait;
        co_await drainWait.async_wait(asio::as_tuple(asio::use_awaitable));
        st->drainWait = nullptr;
        if (st->openReaders > 0) {
            st->outputCutOff = true;
            cancelReaders(*st);
        }
    }
    st->process->remove();
}

// After the cut-off: what the pipe holds now, still within the stream's cap.
asio::awaitable<void> takeWhatIsLeft(Descriptor& pipe, LineStream& stream, StreamWriter& writer,
                                     char* buffer) {
    int pending = 0;
    if (::ioctl(pipe.native_handle(), FIONREAD, &pending) != 0) co_return;
    auto left = static_cast<std::size_t>(pending);
    boost::system::error_code ec;
    pipe.non_blocking(true, ec);
    while (left > 0 && !ec) {
        if (!stream.hasRoom()) co_await stream.waitForRoom();
        if (stream.isTerminated()) co_return;
        const std::size_t n = pipe.read_some(asio::buffer(buffer, std::min(left, readChunkBytes)), ec);
        if (n == 0) continue;
        left -= n;
        writer.write(std::string_view(buffer, n));
    }
}

asio::awaitable<void> readOutput(std::shared_ptr<State> st, bool isStderr) {
    Descriptor& pipe = isStderr ? *st->stderrPipe : *st->stdoutPipe;
    LineStream& stream = isStderr ? st->stderrLines : st->stdoutLines;
    StreamWriter& writer = isStderr ? st->stderrWriter : st->stdoutWriter;
    std::unique_ptr<char[]> buffer(new char[readChunkBytes]);
    for (;;) {
        // Past the cap the pipe is left unread: the process waits in its write, nothing lost.
        if (!stream.hasRoom()) co_await stream.waitForRoom();
        if (stream.isTerminated()) break;
        if (st->outputCutOff) {
            co_await takeWhatIsLeft(pipe, stream, writer, buffer.get());
            break;
        }
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.get(), readChunkBytes),
                                                     asio::as_tuple(asio::use_awaitable));
        if (n > 0) writer.write(std::string_view(buffer.get(), n));
        if (ec == asio::error::operation_aborted && st->outputCutOff && !stream.isTerminated()) continue;
        // End of file, a forced close, a consumer that cancelled, or a failed read: the pipe
        // has nothing more for the stream. The streams never end with an error here.
        if (ec) break;
    }
    writer.close();
    pipe.close();
    if (--st->openReaders == 0 && st->drainWait) st->drainWait->cancel();
}

void stopReaderOnTermination(const std::shared_ptr<State>& st, bool isStderr) {
    std::weak_ptr<State> weak = st;
    LineStream& stream = isStderr ? st->stderrLines : st->stdoutLines;
    stream.onTermination([weak, isStderr] {
        auto st = weak.lock();
        if (!st) return;
        asio::post(st->strand, [st, isStderr] {
            auto& pipe = isStderr ? st->stderrPipe : st->stdoutPipe;
            if (pipe && pipe->is_open()) pipe->cancel();
        });
    });
}

} // namespace

std::shared_ptr<ContainerizedProcessHandle>
ContainerizedProcessHandle::make(asio::any_io_executor executor, std::shared_ptr<ContainerProcess> process,
                                 Streams streams, OutputLimits limits) {
    auto st = std::make_shared<State>(executor, std::move(process), limits);
    st->pid = st->process->id();
    for (const UniqueFd* fd : {&streams.stdoutRead, &streams.stderrRead})
        ::fcntl(fd->get(), F_SETPIPE_SZ, outputPipeBytes);
    st->stdoutPipe.emplace(st->strand, streams.stdoutRead.release());
    st->stderrPipe.emplace(st->strand, streams.stderrRead.release());
    st->stdinPipe->attach(std::move(streams.stdinWrite));
    stopReaderOnTermination(st, false);
    stopReaderOnTermination(st, true);
    asio::co_spawn(st->strand, watchExit(st), asio::detached);
    asio::co_spawn(st->strand, readOutput(st, false), asio::detached);
    asio::co_spawn(st->strand, readOutput(st, true), asio::detached);
    return std::make_shared<ContainerizedProcessHandle>(std::move(st));
}

ContainerizedProcessHandle::ContainerizedProcessHandle(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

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
    const std::shared_ptr<State> st = state_;
    co_await st->exited.wait();
    std::lock_guard guard(st->exitMutex);
    co_return *st->ended;
}

void ContainerizedProcessHandle::forceCloseStreams() {
    const std::shared_ptr<State>& st = state_;
    closeWriters(*st);
    asio::post(st->strand, [st] {
        cancelReaders(*st);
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
