#pragma once

// What the programs that boot the Linux guest machine share: where the machine's folder is,
// small file and process helpers, and a server on the host's loopback for the guest to fetch from.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/SourceTree.h"

namespace morvane::testing {

// How long a boot may take until the agent answers. Under the translator a guest boots in about 40 s
// on an idle machine, but several minutes on a two-core one that also runs the rest of the tests;
// the wait is for the agent, and only a guest that never answers should fail it.
inline constexpr int linuxGuestReadySeconds = 1200;

inline std::string linuxGuestReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string linuxGuestFirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The machine's folder: the one `tools/dev test` built and named, else where the recipe's script
// keeps it for this tree's agent (`agent`). Nothing when it is not built; `looked` says where.
inline std::optional<std::filesystem::path> linuxGuestImageFolder(const std::string& agent,
                                                                  std::string& looked) {
    std::filesystem::path folder;
    if (const char* named = std::getenv("MORVANE_LINUX_GUEST_MACHINE"); named && *named) {
        folder = named;
    } else {
        const std::string command =
            "'" + (sourceTree() / "guest/linux-vm/build.sh").string() + "' --path '" + agent + "'";
        if (FILE* out = ::popen(command.c_str(), "r")) {
            char line[4096];
            if (std::fgets(line, sizeof line, out)) folder = linuxGuestFirstLine(line);
            ::pclose(out);
        }
    }
    looked = folder.string();
    if (folder.empty() || !std::filesystem::exists(folder / "complete")) return std::nullopt;
    return folder;
}

// Runs a program to its end, without a shell; its exit status, -1 when it did not exit.
inline int linuxGuestRunProgram(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An address of the test program's own network namespace that is not a loopback address, where a
// server stands for one on the host's network that a guest let out reaches: put on the loopback
// interface (as "lo:guestnet"), so that it needs no other interface. Throws when it cannot be
// added; a program outside a namespace of its own would put it on the machine's own interface.
inline std::string linuxGuestNamespaceAddress() {
    static const std::string address = [] {
        const std::string text = "10.213.0.1";
        if (std::getenv("MORVANE_TEST_HELPER_IN_PARENT_NETWORK"))
            throw std::runtime_error("a helper in the parent's network adds no address to it");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo:guestnet", IFNAMSIZ - 1);
        auto* at = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        at->sin_family = AF_INET;
        ::inet_pton(AF_INET, text.c_str(), &at->sin_addr);
        const bool added = fd >= 0 && (::ioctl(fd, SIOCSIFADDR, &request) == 0 || errno == EEXIST);
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!added)
            throw std::runtime_error("cannot put " + text +
                                     " on the namespace's loopback interface: " + std::strerror(error));
        return text;
    }();
    return address;
}

// An HTTP server on `address` (the host's loopback unless told), on a port of its own, that
// answers every request with `body` as `contentType` and keeps the request lines it was sent.
// Each connection is served on its own, as a browser may open one it sends nothing on.
class LinuxGuestHTTPServer {
public:
    explicit LinuxGuestHTTPServer(std::string body, std::string contentType = "text/plain",
                                  const std::string& on = "127.0.0.1")
        : body_(std::move(body)), contentType_(std::move(contentType)), stopFd_(::eventfd(0, EFD_CLOEXEC)),
          listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (::inet_pton(AF_INET, on.c_str(), &address.sin_addr) != 1)
            throw std::runtime_error("not an address to listen on: " + on);
        socklen_t size = sizeof address;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listenFd_, 8) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on " + on);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LinuxGuestHTTPServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        for (std::thread& connection : connections_)
            connection.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Whether `fd` is readable before the server is stopped.
    bool readable(int fd) const {
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0)
            if (errno != EINTR) return false;
        return (watched[1].revents & POLLIN) == 0;
    }

    void serve() {
        while (readable(listenFd_)) {
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) connections_.emplace_back([this, connection] { answer(connection); });
        }
    }

    void answer(int connection) {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos && readable(connection)) {
            const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
            if (count <= 0) break;
            request.append(chunk, static_cast<std::size_t>(count));
        }
        if (!request.empty()) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ +
                                      "\r\nContent-Length: " + std::to_string(body_.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body_;
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    std::string body_;
    std::string contentType_;
    int stopFd_;
    int listenFd_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
    std::vector<std::thread> connections_; // the serving thread's own
};

// Makes `address` the name server that /etc/resolv.conf names for this thread and every thread
// and process it starts from now on, in a mount namespace of their own: the resolver of the host,
// as slirp4netns finds it, without touching the machine's own file. Call it before the threads
// that start the guests exist. Throws when it cannot.
inline void linuxGuestUseNameServer(const std::filesystem::path& file, const std::string& address) {
    {
        std::ofstream out(file);
        out << "nameserver " << address << "\n";
        if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    const auto failed = [](const std::string& what) {
        return std::runtime_error(what + ": " + std::strerror(errno));
    };
    if (::unshare(CLONE_NEWNS) != 0) throw failed("no mount namespace of the test's own");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw failed("cannot keep the test's mounts to itself");
    if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        throw failed("cannot put the test's resolver in /etc/resolv.conf");
}

// A name server on UDP port 53 of `address` that answers the A records it is given (names
// without the final dot, any case) and says that every other name does not exist; a known name
// has no record of another type. It keeps each name it was asked for, lower-cased.
class LinuxGuestNameServer {
public:
    LinuxGuestNameServer(const std::string& address, std::map<std::string, std::string> records)
        : records_(std::move(records)), stopFd_(::eventfd(0, EFD_CLOEXEC)),
          fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 || fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("cannot serve names on " + address + ": " + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~LinuxGuestNameServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stopFd_);
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    void serve() {
        for (;;) {
            pollfd watched[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents & POLLIN) return;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 0) continue;
            const std::string reply = answer(query, static_cast<std::size_t>(got));
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    // The reply to one query of one question; empty for anything else, which is dropped.
    std::string answer(const unsigned char* query, std::size_t size) {
        if (size < 12 || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) return {};
        std::string name;
        std::size_t at = 12;
        while (at < size && query[at] != 0) {
            const std::size_t length = query[at];
            if (length > 63 || at + 1 + length >= size) return {};
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < length; ++i)
                name += static_cast<char>(std::tolower(query[at + 1 + i]));
            at += 1 + length;
        }
        if (at + 5 > size) return {};
        const std::size_t questionEnd = at + 5;
        const unsigned type = (query[at + 1] << 8) | query[at + 2];
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(name);
        }
        const auto record = records_.find(name);
        const bool withAddress = record != records_.end() && type == 1;
        std::string reply(reinterpret_cast<const char*>(query), questionEnd);
        reply[2] = static_cast<char>(0x84 | (query[2] & 0x01)); // a reply, authoritative, RD kept
        // Recursion available; no such name, or no error.
        reply[3] = static_cast<char>(0x80 | (record == records_.end() ? 0x03 : 0x00));
        reply[6] = 0;
        reply[7] = withAddress ? 1 : 0;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (withAddress) {
            in_addr address{};
            ::inet_pton(AF_INET, record->second.c_str(), &address);
            // The question's name, type A, class IN, a minute, four octets.
            reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
            reply.append(reinterpret_cast<const char*>(&address), 4);
        }
        return reply;
    }

    std::map<std::string, std::string> records_;
    int stopFd_;
    int fd_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::thread thread_;
};

} // namespace morvane::testing
