#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/HTTPTransport.h"

namespace morvane {

// How an approval server is reached: a TCP listener on a loopback host with a port the system
// picks, and/or a listening Unix-domain socket at a path (the host side of a container's
// control socket). Accepted connections go to the transport.
//
// An actor: its state lives on its own strand. Held by `std::shared_ptr`; its accept loops
// hold it weakly, so a listener that is released stops accepting.
class MCPListener : public std::enable_shared_from_this<MCPListener> {
public:
    // The longest socket path, in UTF-8 bytes, that every platform's socket address holds.
    static constexpr std::size_t maxUnixSocketPathBytes = 103;

    static std::shared_ptr<MCPListener> create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<HTTPTransport> transport);
    ~MCPListener();
    MCPListener(const MCPListener&) = delete;
    MCPListener& operator=(const MCPListener&) = delete;

    // Listens on `host` (a numeric address such as "127.0.0.1") and returns the port. A
    // listener already bound for the same host, or for "0.0.0.0", is reused; one bound for
    // another host is replaced (callers take the port from the value returned). Throws
    // `boost::system::system_error` when the host cannot be bound.
    boost::asio::awaitable<std::uint16_t> startTCP(std::string host);

    // Listens on a Unix socket at `path` and returns the path. A socket this listener still
    // serves there (same file) is kept. Otherwise the parent folder is created 0700 when
    // missing and must be a folder of this user that no one else can enter; a stale socket of
    // this user at the path is replaced, anything else there is refused; the new socket file is
    // 0600. Throws `UnixSocketError`.
    boost::asio::awaitable<std::string> startUnixSocket(std::string path);

    // Whether this listener serves `path`, and the file there is still the socket it made.
    boost::asio::awaitable<bool> isUnixSocketListening(std::string path);

    // Closes both listeners, removes the socket file when it is still the one made here, and
    // stops the transport (its connections end). Either start works again afterwards.
    boost::asio::awaitable<void> stop();

    // The port of the last successful TCP bind (0 before one); kept after `stop()`.
    boost::asio::awaitable<std::uint16_t> port();
    boost::asio::awaitable<std::optional<std::string>> boundUnixSocketPath();

private:
    struct State;
    MCPListener(boost::asio::any_io_executor executor, std::shared_ptr<HTTPTransport> transport);
    static boost::asio::awaitable<std::uint16_t> startTCPOnStrand(std::shared_ptr<MCPListener> self,
                                                                  std::string host);
    static boost::asio::awaitable<std::string> startUnixSocketOnStrand(std::shared_ptr<MCPListener> self,
                                                                       std::string path);
    static boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<MCPListener> self);
    static boost::asio::awaitable<std::uint16_t> portOnStrand(std::shared_ptr<MCPListener> self);
    static boost::asio::awaitable<std::optional<std::string>>
    boundUnixSocketPathOnStrand(std::shared_ptr<MCPListener> self);
    static boost::asio::awaitable<bool> isUnixSocketListeningOnStrand(std::shared_ptr<MCPListener> self,
                                                                      std::string path);

    // On the strand, which it checks: the one way to the listeners' state.
    State& state();

    boost::asio::any_io_executor strand_;
    std::shared_ptr<HTTPTransport> transport_;
    std::unique_ptr<State> state_;
};

} // namespace morvane
