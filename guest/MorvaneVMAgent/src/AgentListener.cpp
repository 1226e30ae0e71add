#include "AgentListener.h"

#include <arpa/inet.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <semaphore>
#include <system_error>
#include <thread>

#include "ConnectionHandler.h"

namespace morvane::vmagent {

int morvane_vsock_listen(std::uint32_t port, int backlog) {
    const int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_port = port;
    address.svm_cid = VMADDR_CID_ANY;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

std::optional<AgentError> AgentListener::listenUnix(const std::string& path, int& fd) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return AgentError{"unix socket path (" + path + ") too long or empty; listen", ENAMETOOLONG};
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat info {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0)
        return AgentError{"stat(" + folder + ")", errno};
    // Anyone who can reach the socket can run commands as this user.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return AgentError{
            "unix listen(" + path + "): the folder must be the agent user's with mode 0700; check", EACCES};
    if (struct stat existing{}; ::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(path.c_str());

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AgentError{"unix socket()", errno};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        return AgentError{"unix listen(" + path + ")", error};
    }
    return std::nullopt;
}

std::optional<AgentError> AgentListener::listenTcp(const std::string& address, std::uint32_t port, int& fd) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (port == 0 || port > 65535)
        return AgentError{"tcp listen(" + address + ":" + std::to_string(port) + "): no such port; listen",
                          EINVAL};
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    // Listening on every address would serve the guest's other networks too.
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        local.sin_addr.s_addr == htonl(INADDR_ANY))
        return AgentError{"tcp listen(" + address + "): want one IPv4 address; listen", EINVAL};
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AgentError{"tcp socket()", errno};
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        return AgentError{"tcp listen(" + address + ":" + std::to_string(port) + ")", error};
    }
    return std::nullopt;
}

bool AgentListener::peerAllowed(int connection, const void* address) const {
    if (transport_ == Transport::tcp) {
        const auto* peer = static_cast<const sockaddr_in*>(address);
        if (peer->sin_family == AF_INET &&
            std::find(tcpPeers_.begin(), tcpPeers_.end(), peer->sin_addr.s_addr) != tcpPeers_.end())
            return true;
        char text[INET6_ADDRSTRLEN] = "?";
        if (peer->sin_family == AF_INET) ::inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
        agentLog("refused connection from " + std::string(text));
        return false;
    }
    if (transport_ == Transport::vsock) {
        const auto cid = static_cast<const sockaddr_vm*>(address)->svm_cid;
        if (cid == VMADDR_CID_HOST) return true;
        agentLog("refused connection from cid " + std::to_string(cid));
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        agentLog("refused connection: peer credentials unavailable (errno " + std::to_string(errno) + ")");
        return false;
    }
    if (peer.uid == ::geteuid()) return true;
    agentLog("refused connection from uid " + std::to_string(peer.uid));
    return false;
}

void AgentListener::run() {
    static std::counting_semaphore<maxConnections> slots(maxConnections);
    for (;;) {
        if (!slots.try_acquire()) {
            agentLog("connection limit (" + std::to_string(maxConnections) +
                     ") reached; waiting for a connection to end");
            slots.acquire();
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int connection = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (connection < 0) {
            const int error = errno;
            slots.release();
            if (error == EINTR) continue;
            agentLog("accept failed (errno " + std::to_string(error) + "); retrying");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (!peerAllowed(connection, &address)) {
            ::close(connection);
            slots.release();
            continue;
        }
        if (transport_ == Transport::tcp) {
            // Frames are small and written one at a time: held back for the ack of the one before,
            // an exit frame behind a last output frame would wait for the host's delayed ack.
            const int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        agentLog("host connected (fd " + std::to_string(connection) + ")");
        try {
            std::thread([connection, accessibilityOnly = accessibilityOnly_, keyFile = keyFile_] {
                ConnectionHandler(connection, accessibilityOnly, keyFile).run();
                slots.release();
            }).detach();
        } catch (const std::system_error& error) {
            agentLog("host connection refused: no thread (" + std::string(error.what()) + ")");
            ::close(connection);
            slots.release();
        }
    }
}

} // namespace morvane::vmagent
