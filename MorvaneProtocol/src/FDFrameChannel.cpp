#include "MorvaneProtocol/FDFrameChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneProtocol/Frames.h"

namespace morvane {

static_assert(FDFrameChannel::maxInboundFrameSize == WireFraming::maxFrameSize);

// Everything the descriptor's handlers touch, confined to one strand. Reads hold it weakly:
// dropping the channel destroys it, which closes the descriptor and ends the stream. A write
// holds it strongly: a large frame goes out in several writes, each started on the descriptor
// by the one before, so the descriptor must outlive the last of them; closing it ends them.
//
// The descriptor is driven as a socket rather than as a plain file descriptor: Asio writes
// sockets with MSG_NOSIGNAL, whereas a write(2) to a peer that has gone raises SIGPIPE and
// would end the whole application instead of this one channel.
struct FDFrameChannel::IO : std::enable_shared_from_this<FDFrameChannel::IO> {
    using Buffer = std::vector<std::uint8_t>;

    IO(boost::asio::any_io_executor executor, std::shared_ptr<FrameStream> inbound)
        : strand(boost::asio::make_strand(std::move(executor))), descriptor(strand),
          stream(std::move(inbound)) {}
    // The descriptor is closed before the accumulator goes, whose payload a read may be filling.
    ~IO() {
        boost::system::error_code ignored;
        descriptor.close(ignored);
        stream->finish();
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::generic::stream_protocol::socket descriptor;
    FrameAccumulator accumulator{WireFraming::maxFrameSize};
    std::shared_ptr<FrameStream> stream;
    std::deque<std::shared_ptr<const Buffer>> writes;
    std::size_t queuedBytes = 0;
    // `queuedBytes` for readers off the strand.
    std::atomic<std::size_t> queuedSeen{0};
    bool writing = false;
    bool ended = false;

    // End of stream, a read or write error, an oversize frame and a full queue all end the
    // channel alike.
    void end() {
        if (ended) return;
        ended = true;
        writes.clear();
        queuedBytes = 0;
        queuedSeen = 0;
        boost::system::error_code ignored;
        descriptor.close(ignored);
        stream->finish();
    }

    void readMore() {
        // The rest of a large frame is read straight into its payload, in reads as large as
        // the socket gives, rather than copied in from the read buffer 64 KiB at a time: a
        // frame of megabytes would otherwise take a read and a copy for every 64 KiB of it.
        const std::span<std::uint8_t> room = accumulator.payloadRoom();
        if (room.size() >= FDFrameChannel::readSize) {
            descriptor.async_read_some(
                boost::asio::buffer(room.data(), room.size()),
                boost::asio::bind_executor(
                    strand, [weak = weak_from_this()](boost::system::error_code ec, std::size_t n) {
                        const auto io = weak.lock();
                        if (!io || io->ended) return;
                        io->afterRead(ec, n, [&] {
                            if (std::optional<Buffer> frame = io->accumulator.received(n))
                                io->stream->push(std::move(*frame));
                        });
                    }));
            return;
        }
        // One buffer for the life of the channel, held by the handler so that it outlives the
        // descriptor if the channel goes while a read is in flight.
        if (!readBuffer) readBuffer = std::make_shared<std::array<std::uint8_t, FDFrameChannel::readSize>>();
        descriptor.async_read_some(
            boost::asio::buffer(*readBuffer),
            boost::asio::bind_executor(strand, [weak = weak_from_this(), buffer = readBuffer](
                                                   boost::system::error_code ec, std::size_t n) {
                const auto io = weak.lock();
                if (!io || io->ended) return;
                io->afterRead(ec, n, [&] {
                    for (auto& frame : io->accumulator.push(std::span(buffer->data(), n)))
                        io->stream->push(std::move(frame));
                });
            }));
    }

    // What every read ends with: the `n` bytes it took handed on by `take`, then the next read,
    // or the end of the channel on an error or a frame the accumulator refuses.
    template <class Take> void afterRead(boost::system::error_code ec, std::size_t n, Take&& take) {
        if (n > 0) {
            try {
                take();
            } catch (const FrameAccumulator::FramingError&) {
                end();
                return;
            }
        }
        if (ec) {
            end();
            return;
        }
        readMore();
    }

    void enqueue(std::shared_ptr<const Buffer> framed) {
        if (ended) return;
        if (!writes.empty() && queuedBytes + framed->size() > FDFrameChannel::maxQueuedBytes) {
            end();
            return;
        }
        queuedBytes += framed->size();
        queuedSeen = queuedBytes;
        writes.push_back(std::move(framed));
        if (!writing) writeNext();
    }

    void writeNext() {
        writing = true;
        auto front = writes.front();
        // Each write offers the socket all that is left of the frame: Asio's own condition
        // would write at most 64 KiB at a time, a system call and a push of the connection for
        // every 64 KiB of a frame of megabytes.
        const std::size_t size = front->size();
        const auto rest = [size](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
            return ec ? 0 : size - written;
        };
        boost::asio::async_write(
            descriptor, boost::asio::buffer(*front), rest,
            boost::asio::bind_executor(
                strand, [io = shared_from_this(), front](boost::system::error_code ec, std::size_t) {
                    if (io->ended) return;
                    if (ec) {
                        io->end();
                        return;
                    }
                    io->queuedBytes -= front->size();
                    io->queuedSeen = io->queuedBytes;
                    io->writes.pop_front();
                    if (io->writes.empty())
                        io->writing = false;
                    else
                        io->writeNext();
                }));
    }

    std::shared_ptr<std::array<std::uint8_t, FDFrameChannel::readSize>> readBuffer;
};

FDFrameChannel::FDFrameChannel(boost::asio::any_io_executor executor, int fd, std::string peerDescription,
                               SyncTransportHint transport, std::size_t inboundFrameLimit)
    : peerDescription_(std::move(peerDescription)), transport_(transport),
      stream_(std::make_shared<FrameStream>()), io_(std::make_shared<IO>(std::move(executor), stream_)) {
    // Set before the first read is posted, so that no byte is taken under another limit.
    io_->accumulator.setMaxFrameSize(
        static_cast<std::int64_t>(std::min(inboundFrameLimit, maxInboundFrameSize)));
    boost::system::error_code ec;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    int protocol = 0;
    socklen_t protocolLength = sizeof protocol;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLength) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    else
        io_->descriptor.assign(boost::asio::generic::stream_protocol(address.ss_family, protocol), fd, ec);
    if (ec) {
        // The channel owns the descriptor whatever happens to it.
        ::close(fd);
        io_->ended = true;
        stream_->finish();
        return;
    }
    boost::asio::post(io_->strand, [weak = std::weak_ptr<IO>(io_)] {
        if (const auto io = weak.lock(); io && !io->ended) io->readMore();
    });
}

FDFrameChannel::~FDFrameChannel() {
    // The descriptor belongs to the strand: the last handler, or this post, releases it there.
    auto strand = io_->strand;
    boost::asio::post(strand, [io = std::move(io_)]() mutable { io->end(); });
}

void FDFrameChannel::send(std::span<const std::uint8_t> payload) {
    std::shared_ptr<const IO::Buffer> framed;
    try {
        framed = std::make_shared<const IO::Buffer>(WireFraming::frame(payload));
    } catch (const std::length_error&) {
        // A payload the length prefix cannot describe never leaves; like any failed write it
        // ends the channel.
        close();
        return;
    }
    boost::asio::post(io_->strand, [weak = std::weak_ptr<IO>(io_), framed = std::move(framed)]() mutable {
        if (const auto io = weak.lock()) io->enqueue(std::move(framed));
    });
}

void FDFrameChannel::setInboundFrameLimit(std::size_t maxBytes) {
    const auto limit = static_cast<std::int64_t>(std::min(maxBytes, maxInboundFrameSize));
    boost::asio::post(io_->strand, [weak = std::weak_ptr<IO>(io_), limit] {
        const auto io = weak.lock();
        if (!io || io->ended) return;
        io->accumulator.setMaxFrameSize(limit);
        // A header already in that the new limit refuses ends the channel now, not at the next
        // bytes, which its sender need never send.
        try {
            for (auto& frame : io->accumulator.push({}))
                io->stream->push(std::move(frame));
        } catch (const FrameAccumulator::FramingError&) {
            io->end();
        }
    });
}

std::size_t FDFrameChannel::queuedOutboundBytes() const {
    return io_->queuedSeen.load(std::memory_order_relaxed);
}

void FDFrameChannel::close() {
    stream_->finish();
    boost::asio::post(io_->strand, [weak = std::weak_ptr<IO>(io_)] {
        if (const auto io = weak.lock()) io->end();
    });
}

} // namespace morvane
