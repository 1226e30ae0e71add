#include "MorvaneCore/Guests/MacVMGuestChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
// After sys/socket.h, which it needs.
#include <linux/vm_sockets.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Guests/MacVMAgentError.h"

namespace morvane {

namespace asio = boost::asio;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;

namespace {

[[noreturn]] void guestChannelFail(int error, const std::string& what) {
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                      what);
}

asio::awaitable<MacVMGuestChannel::Stream> guestChannelConnect(asio::any_io_executor executor,
                                                               GenericEndpoint endpoint) {
    MacVMGuestChannel::Stream stream(executor);
    auto connecting = stream.async_connect(endpoint, asio::use_awaitable);
    co_await std::move(connecting);
    co_return stream;
}

// The folder holds the guest's end of every port: only this user may make sockets in it.
void guestChannelCheckFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        guestChannelFail(errno, "the guest's socket folder " + folder.string());
    if (!S_ISDIR(info.st_mode)) guestChannelFail(ENOTDIR, "the guest's socket folder " + folder.string());
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        guestChannelFail(EACCES, "the guest's socket folder is open to others: " + folder.string());
}

} // namespace

std::filesystem::path MacVMUnixSocketChannel::socketPath(std::uint32_t port) const {
    return folder_ / (std::to_string(port) + ".sock");
}

asio::awaitable<MacVMGuestChannel::Stream>
MacVMUnixSocketChannel::connect(std::uint32_t port, asio::any_io_executor executor) const {
    guestChannelCheckFolder(folder_);
    const std::string path = socketPath(port).string();
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        guestChannelFail(ENAMETOOLONG, "the guest's socket path is too long: " + path);
    auto connecting = guestChannelConnect(std::move(executor),
                                          GenericEndpoint(asio::local::stream_protocol::endpoint(path)));
    co_return co_await std::move(connecting);
}

asio::awaitable<MacVMGuestChannel::Stream>
MacVMLoopbackForwardChannel::connect(std::uint32_t port, asio::any_io_executor executor) const {
    const auto forward = forwards_.find(port);
    if (forward == forwards_.end())
        guestChannelFail(ECONNREFUSED, "no forward to guest port " + std::to_string(port));
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), forward->second);
    auto connecting = guestChannelConnect(std::move(executor), GenericEndpoint(endpoint));
    Stream stream = co_await std::move(connecting);
    // Requests and input frames are small and written one at a time: none may wait for the ack
    // of the one before.
    const int one = 1;
    ::setsockopt(stream.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!key_.empty()) {
        // The agent answers nothing to the hello; the caller's first request follows it.
        const std::string hello =
            boost::json::serialize(boost::json::object{{"op", "hello"}, {"key", key_}}) + '\n';
        auto writing = asio::async_write(stream, asio::buffer(hello), asio::use_awaitable);
        co_await std::move(writing);
    }
    co_return stream;
}

bool MacVMVsockChannel::hostSupported() {
    std::error_code ignored;
    return std::filesystem::exists("/dev/vhost-vsock", ignored);
}

asio::awaitable<MacVMGuestChannel::Stream> MacVMVsockChannel::connect(std::uint32_t port,
                                                                      asio::any_io_executor executor) const {
    const asio::generic::stream_protocol protocol(AF_VSOCK, 0);
    Stream stream(executor);
    boost::system::error_code opened;
    stream.open(protocol, opened);
    // A kernel without the family cannot reach any guest this way.
    if (opened == boost::system::errc::address_family_not_supported) throw MacVMAgentError::noSocketDevice();
    if (opened) throw boost::system::system_error(opened, "a virtual socket");
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = contextID_;
    address.svm_port = port;
    const GenericEndpoint endpoint(&address, sizeof(address), 0);
    auto connecting = stream.async_connect(endpoint, asio::use_awaitable);
    co_await std::move(connecting);
    co_return stream;
}

} // namespace morvane
