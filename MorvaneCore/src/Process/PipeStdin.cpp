#include "MorvaneCore/Process/PipeStdin.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/SIGPIPEBlock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessError.h"

namespace morvane {

namespace asio = boost::asio;
using StdinDescriptor = asio::posix::stream_descriptor;

namespace {

ssize_t writeWithoutSIGPIPE(int fd, const char* data, std::size_t size) {
    const SIGPIPEBlock block;
    return ::write(fd, data, size);
}

} // namespace

PipeStdin::PipeStdin(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

void PipeStdin::attach(UniqueFd writeEnd) {
    if (!writeEnd.valid()) return;
    const int fd = writeEnd.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard guard(lock_);
    pipe_.emplace(strand_, writeEnd.release());
    hasStdin_ = true;
}

// Removes the writer's ticket however its write ends, and hands the pipe on.
struct PipeStdin::WriteTurn {
    std::shared_ptr<PipeStdin> self;
    std::uint64_t ticket;
    ~WriteTurn() {
        std::lock_guard guard(self->lock_);
        auto& queue = self->queue_;
        const bool wasFront = !queue.empty() && queue.front() == ticket;
        queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        if (wasFront) self->writing_ = false;
        if (self->closed_ && !self->writing_ && self->pipe_) self->pipe_.reset();
        self->waiters_.notifyAll();
    }
};

asio::awaitable<void> PipeStdin::writeOnStrand(std::shared_ptr<PipeStdin> self, std::string bytes) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard guard(self->lock_);
        if (!self->hasStdin_ || self->closed_) throw ProcessError::notRunning();
        ticket = self->nextTicket_++;
        self->queue_.push_back(ticket);
    }
    WriteTurn turn{self, ticket};
    for (;;) {
        {
            std::lock_guard guard(self->lock_);
            if (self->closed_) throw ProcessError::notRunning();
            if (self->queue_.front() == ticket) {
                self->writing_ = true;
                break;
            }
        }
        co_await self->waiters_.wait(self->lock_,
                                     [&] { return self->closed_ || self->queue_.front() == ticket; });
    }
    bytes.push_back('\n');
    const int fd = self->pipe_->native_handle();
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = writeWithoutSIGPIPE(fd, bytes.data() + offset, bytes.size() - offset);
        if (n >= 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::system::system_category()));
        {
            std::lock_guard guard(self->lock_);
            if (self->closed_) throw ProcessError::notRunning();
        }
        auto [ec] = co_await self->pipe_->async_wait(StdinDescriptor::wait_write,
                                                     asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard guard(self->lock_);
            if (self->closed_) throw ProcessError::notRunning();
        }
        if (ec) throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> PipeStdin::writeLine(std::string bytes) {
    std::shared_ptr<PipeStdin> self = shared_from_this();
    {
        std::lock_guard guard(lock_);
        if (!hasStdin_ || closed_) throw ProcessError::notRunning();
    }
    co_await onStrand(strand_, &PipeStdin::writeOnStrand, self, std::move(bytes));
}

void PipeStdin::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    waiters_.notifyAll();
    if (!writing_) {
        // A failed close is ignored; the descriptor is gone either way.
        pipe_.reset();
        return;
    }
    // A write is under way on the strand: stop its wait; it hands the pipe back closed.
    asio::post(strand_, [self = shared_from_this()] {
        if (self->pipe_ && self->pipe_->is_open()) self->pipe_->cancel();
    });
}

} // namespace morvane
