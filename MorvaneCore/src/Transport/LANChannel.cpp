#include "MorvaneCore/Transport/LANChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneProtocol/Frames.h"

namespace morvane {

namespace {

// "host:port" for an IP peer, the IPv4 form for an IPv4 peer reached over the dual-stack socket.
std::string lanChannelDescribePeer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown peer";
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
    }
    return "peer of address family " + std::to_string(address.ss_family);
}

} // namespace

// Everything the socket's handlers touch, confined to the strand. Handlers hold it weakly:
// dropping the channel destroys it, which closes the socket and ends the stream.
struct LANChannel::IO : std::enable_shared_from_this<LANChannel::IO> {
    using Buffer = std::vector<std::uint8_t>;
    using ReadBuffer = std::array<std::uint8_t, LANChannel::readSize>;

    IO(boost::asio::any_io_executor executor, std::shared_ptr<FrameStream> inbound)
        : strand(boost::asio::make_strand(std::move(executor))), socket(strand), stream(std::move(inbound)) {}
    ~IO() { stream->finish(); }

    boost::asio::any_io_executor strand;
    boost::asio::ip::tcp::socket socket;
    FrameAccumulator accumulator{WireFraming::maxFrameSize};
    std::shared_ptr<FrameStream> stream;
    std::deque<std::shared_ptr<const Buffer>> writes;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool ended = false;
    std::shared_ptr<ReadBuffer> readBuffer = std::make_shared<ReadBuffer>();

    // The remote end closing, a read or write error, an oversize header and a full queue all
    // end the channel alike.
    void end() {
        if (ended) return;
        ended = true;
        writes.clear();
        queuedBytes = 0;
        boost::system::error_code ignored;
        socket.close(ignored);
        stream->finish();
    }

    // Takes what one read brought; false once the channel has ended.
    bool received(boost::system::error_code ec, std::size_t n) {
        if (n > 0) {
            try {
                for (auto& frame : accumulator.push(std::span(readBuffer->data(), n)))
                    stream->push(std::move(frame));
            } catch (const FrameAccumulator::FramingError&) {
                end();
                return false;
            }
        }
        if (ec) {
            end();
            return false;
        }
        return true;
    }

    void readMore() {
        // The handler holds the buffer, so that it outlives the socket if the channel goes while
        // a read is in flight.
        socket.async_read_some(
            boost::asio::buffer(*readBuffer),
            boost::asio::bind_executor(strand, [weak = weak_from_this(), buffer = readBuffer](
                                                   boost::system::error_code ec, std::size_t n) {
                const auto io = weak.lock();
                if (!io || io->ended || !io->received(ec, n)) return;
                io->readMore();
            }));
    }

    void enqueue(std::shared_ptr<const Buffer> framed) {
        if (ended) return;
        if (!writes.empty() && queuedBytes + framed->size() > LANChannel::maxQueuedBytes) {
            end();
            return;
        }
        queuedBytes += framed->size();
        writes.push_back(std::move(framed));
        if (!writing) writeNext();
    }

    void writeNext() {
        writing = true;
        auto front = writes.front();
        boost::asio::async_write(
            socket, boost::asio::buffer(*front),
            boost::asio::bind_executor(
                strand, [weak = weak_from_this(), front](boost::system::error_code ec, std::size_t) {
                    const auto io = weak.lock();
                    if (!io || io->ended) return;
                    if (ec) {
                        io->end();
                        return;
                    }
                    io->queuedBytes -= front->size();
                    io->writes.pop_front();
                    if (io->writes.empty())
                        io->writing = false;
                    else
                        io->writeNext();
                }));
    }
};

LANChannel::LANChannel(boost::asio::any_io_executor executor, int fd)
    : peerDescription_(lanChannelDescribePeer(fd)), stream_(std::make_shared<FrameStream>()),
      io_(std::make_shared<IO>(std::move(executor), stream_)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    boost::system::error_code ec;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    else if (address.ss_family == AF_INET)
        io_->socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
    else if (address.ss_family == AF_INET6)
        io_->socket.assign(boost::asio::ip::tcp::v6(), fd, ec);
    else
        ec = boost::asio::error::address_family_not_supported;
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

LANChannel::~LANChannel() {
    // The socket belongs to the strand: the last handler, or this post, releases it there.
    auto strand = io_->strand;
    boost::asio::post(strand, [io = std::move(io_)]() mutable { io->end(); });
}

void LANChannel::send(std::span<const std::uint8_t> payload) {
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

void LANChannel::close() {
    stream_->finish();
    boost::asio::post(io_->strand, [weak = std::weak_ptr<IO>(io_)] {
        if (const auto io = weak.lock()) io->end();
    });
}

} // namespace morvane
