#pragma once

// How the host reaches a port of a guest: "open a stream connection to guest port N". Whoever
// makes the guest chooses the way (a local-process guest's Unix sockets, an emulator's loopback
// forwards, or the virtual-socket family where the host has it); the agent client and the exec
// channel see only the connected stream.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

namespace morvane {

class MacVMGuestChannel {
public:
    using Stream = boost::asio::generic::stream_protocol::socket;

    virtual ~MacVMGuestChannel() = default;

    // A stream connected to `port` of the guest, its socket on `executor`. It does not time out
    // by itself (callers bound it with `withAgentTimeout`). Throws boost::system::system_error
    // when the connection is refused or fails (ECONNREFUSED for a port the guest cannot be
    // reached on), MacVMAgentError::noSocketDevice when the host has no way to the guest at all.
    virtual boost::asio::awaitable<Stream> connect(std::uint32_t port,
                                                   boost::asio::any_io_executor executor) const = 0;
};

// A guest that serves each port on the Unix socket "<port>.sock" in `folder`. The folder must be
// a directory of this user that no one else may enter (mode 0700), or nothing is connected to:
// anyone who could place a socket there could pose as the guest's agent.
class MacVMUnixSocketChannel final : public MacVMGuestChannel {
public:
    explicit MacVMUnixSocketChannel(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socketPath(std::uint32_t port) const;
    boost::asio::awaitable<Stream> connect(std::uint32_t port,
                                           boost::asio::any_io_executor executor) const override;

private:
    std::filesystem::path folder_;
};

// An emulator's user network forwarding host loopback ports to guest ports: guest port N is
// 127.0.0.1:<forwards[N]>. A port without a forward is refused. Every local user can reach a
// loopback port, and the guest sees them all come from the emulator: with `key`, each connection
// opens with the hello line carrying it, which the guest's agent asks of every connection.
class MacVMLoopbackForwardChannel final : public MacVMGuestChannel {
public:
    explicit MacVMLoopbackForwardChannel(std::map<std::uint32_t, std::uint16_t> forwards,
                                         std::string key = {})
        : forwards_(std::move(forwards)), key_(std::move(key)) {}
    boost::asio::awaitable<Stream> connect(std::uint32_t port,
                                           boost::asio::any_io_executor executor) const override;

private:
    std::map<std::uint32_t, std::uint16_t> forwards_;
    std::string key_;
};

// The virtual-socket family (AF_VSOCK) to the guest's context identifier.
class MacVMVsockChannel final : public MacVMGuestChannel {
public:
    explicit MacVMVsockChannel(std::uint32_t contextID) : contextID_(contextID) {}
    // Whether this host can give guests a virtual socket device (/dev/vhost-vsock exists).
    static bool hostSupported();
    boost::asio::awaitable<Stream> connect(std::uint32_t port,
                                           boost::asio::any_io_executor executor) const override;

private:
    std::uint32_t contextID_;
};

} // namespace morvane
