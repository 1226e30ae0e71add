#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

// The write end of a process's stdin pipe, shared by every writer of one handle. Lines go out
// whole and in the order their writers arrived; the pipe is used only on `strand`, by the
// writer at the front, and is closed by whoever leaves it last once `close` was called. A write
// to a pipe whose reader is gone reports EPIPE and never raises SIGPIPE. Safe from any thread.
class PipeStdin : public std::enable_shared_from_this<PipeStdin> {
public:
    explicit PipeStdin(boost::asio::strand<boost::asio::any_io_executor> strand);

    // Takes the write end (invalid for a process without stdin) and makes it non-blocking.
    void attach(UniqueFd writeEnd);

    // Writes `bytes` and a LF. Throws `ProcessError::notRunning` without stdin or once it is
    // closed (also when that happens while the write waits), and a failed write.
    boost::asio::awaitable<void> writeLine(std::string bytes);

    // Closes the pipe now, or, while a write is under way, stops it and lets it close the pipe
    // as it leaves. Closing twice changes nothing.
    void close();

private:
    static boost::asio::awaitable<void> writeOnStrand(std::shared_ptr<PipeStdin> self, std::string bytes);
    struct WriteTurn;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    // Serialises every stdin operation. Writers queue by ticket; the pipe is used by the writer
    // at the front (`writing_`) on the strand, or closed under the lock when nobody writes.
    std::mutex lock_;
    bool hasStdin_ = false;
    bool closed_ = false;
    bool writing_ = false;
    std::optional<boost::asio::posix::stream_descriptor> pipe_;
    std::deque<std::uint64_t> queue_;
    std::uint64_t nextTicket_ = 0;
    WaiterList waiters_;
};

} // namespace morvane
