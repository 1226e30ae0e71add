#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace morvane {

// A Unix socket that a container connects to, relaying each connection byte for byte to a host
// socket connected afresh for it: the host server may start, stop and start again while the
// relay listens. A connection the host refuses closes the container's side, nothing more.
class SocketRelay {
public:
    // Listens at `listenPath` (any file there is replaced), owned by `owner`:`group` with
    // `mode`, set before it accepts anyone. Throws `std::runtime_error` naming the path.
    SocketRelay(boost::asio::any_io_executor executor, std::string listenPath, std::string targetPath,
                uid_t owner, gid_t group, mode_t mode);
    // Closes the listener and every relayed connection, and removes the socket file.
    ~SocketRelay();

    SocketRelay(const SocketRelay&) = delete;
    SocketRelay& operator=(const SocketRelay&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
