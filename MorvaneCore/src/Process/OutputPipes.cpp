#include "MorvaneCore/Process/OutputPipes.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

namespace asio = boost::asio;
using PipeDescriptor = asio::posix::stream_descriptor;

namespace {

// Below the allocator's mmap threshold: each chunk's line batch is one ordinary heap block.
constexpr std::size_t readChunkBytes = 64 * 1024;
// Fewer, larger reads when a process writes a lot; the default pipe holds 64 KiB.
constexpr int outputPipeBytes = 1 << 20;
} // namespace

OutputPipes::OutputPipes(asio::strand<asio::any_io_executor> strand, Stream out, Stream err)
    : strand_(std::move(strand)), readers_{{out, std::nullopt}, {err, std::nullopt}} {}

void OutputPipes::start(std::shared_ptr<void> owner, UniqueFd stdoutRead, UniqueFd stderrRead) {
    UniqueFd* ends[2] = {&stdoutRead, &stderrRead};
    for (int i = 0; i < 2; ++i) {
        ::fcntl(ends[i]->get(), F_SETPIPE_SZ, outputPipeBytes);
        readers_[i].pipe.emplace(strand_, ends[i]->release());
    }
    for (auto& reader : readers_)
        stopOnTermination(owner, reader);
    for (auto& reader : readers_)
        asio::co_spawn(strand_, read(owner, this, &reader), asio::detached);
}

// What the process wrote is in the pipes by the time it ended, but a process it left running
// may hold them open for ever.
asio::awaitable<void> OutputPipes::drainAfterExit(std::uint64_t nanos) {
    if (openReaders_ == 0) co_return;
    asio::steady_timer drainWait(strand_, std::chrono::nanoseconds(nanos));
    drainWait_ = &drainWait;
    co_await drainWait.async_wait(asio::as_tuple(asio::use_awaitable));
    drainWait_ = nullptr;
    if (openReaders_ == 0) co_return;
    cutOff_ = true;
    cancel();
}

void OutputPipes::cancel() {
    for (auto& reader : readers_)
        if (reader.pipe && reader.pipe->is_open()) reader.pipe->cancel();
}

// After the cut-off: what the pipe holds now, and nothing written later, still within the
// stream's cap.
asio::awaitable<void> OutputPipes::takeWhatIsLeft(Reader& reader, char* buffer) {
    PipeDescriptor& pipe = *reader.pipe;
    LineStream& stream = reader.stream.lines;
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
        reader.stream.sink.chunk(std::string_view(buffer, n), true);
    }
}

asio::awaitable<void> OutputPipes::read(std::shared_ptr<void> owner, OutputPipes* self, Reader* reader) {
    PipeDescriptor& pipe = *reader->pipe;
    LineStream& stream = reader->stream.lines;
    std::unique_ptr<char[]> buffer(new char[readChunkBytes]);
    boost::system::error_code ec;
    for (;;) {
        // Past the cap the pipe is left unread, so the writer waits in its write and nothing it
        // writes is lost; reading goes on once the consumer has caught up.
        if (!stream.hasRoom()) co_await stream.waitForRoom();
        // A consumer that cancelled before a read was pending stopped nothing yet.
        if (stream.isTerminated()) {
            ec = asio::error::operation_aborted;
            break;
        }
        std::size_t n = 0;
        if (self->cutOff_) {
            co_await takeWhatIsLeft(*reader, buffer.get());
            if (stream.isTerminated())
                ec = asio::error::operation_aborted;
            else
                ec = asio::error::eof;
            break;
        }
        std::tie(ec, n) = co_await pipe.async_read_some(asio::buffer(buffer.get(), readChunkBytes),
                                                        asio::as_tuple(asio::use_awaitable));
        if (n > 0) reader->stream.sink.chunk(std::string_view(buffer.get(), n), false);
        // The cut-off stopped this read; the loop takes what is left.
        if (ec == asio::error::operation_aborted && self->cutOff_ && !stream.isTerminated()) continue;
        if (ec) break;
    }
    reader->stream.sink.end(ec);
    pipe.close();
    if (--self->openReaders_ == 0 && self->drainWait_) self->drainWait_->cancel();
}

// Stops the reader of a stream its consumer cancelled.
void OutputPipes::stopOnTermination(const std::shared_ptr<void>& owner, Reader& reader) {
    std::weak_ptr<void> weak = owner;
    Reader* target = &reader;
    asio::strand<asio::any_io_executor> strand = strand_;
    reader.stream.lines.onTermination([weak, target, strand] {
        auto alive = weak.lock();
        if (!alive) return;
        asio::post(strand, [alive, target] {
            if (target->pipe && target->pipe->is_open()) target->pipe->cancel();
        });
    });
}

} // namespace morvane
