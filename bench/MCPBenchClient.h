/*
 * Sends JSON POST requests over a kept-open loopback connection and starts the Node server that
 * can answer them. A benchmark makes the server peer first, since its constructor returns only
 * once the script has printed its port, and then hands that port to the client. Each post writes a
 * whole request and blocks until a whole reply is parsed, so requests on one client go strictly
 * one after another. Failures in either constructor or in a request surface as std::runtime_error,
 * while an HTTP error status is returned like any other reply.
 */
#pragma once

// What the MCP benchmarks need to be a client: a blocking HTTP/1.1 client on one keep-alive
// loopback connection (reply head plus a Content-Length body; no chunked or streamed replies),
// and the SDK's own server as a Node peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/SourceTree.h"

extern char** environ;

namespace morvane::bench {

struct HTTPReply {
    int status = 0;
    // Look names up in lower case; a name the server repeats keeps its last value.
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

class LoopbackHTTPClient {
public:
    explicit LoopbackHTTPClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
        // acknowledged, and that delay would show up in the timings.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run when a constructor throws, so the failing path has to close
        // the descriptor itself.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
        }
        // A peer that stops answering fails the benchmark instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~LoopbackHTTPClient() { ::close(fd_); }
    // A copy would close the same descriptor a second time; deleting the copies also leaves the
    // class without moves.
    LoopbackHTTPClient(const LoopbackHTTPClient&) = delete;
    LoopbackHTTPClient& operator=(const LoopbackHTTPClient&) = delete;

    // `headers` are whole lines without their CR LF.
    HTTPReply post(const std::string& path, const std::vector<std::string>& headers,
                   const std::string& body) {
        std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        for (const auto& header : headers)
            request += header + "\r\n";
        // The length counts bytes, not characters: a body of {"a":1} gives Content-Length: 7. The
        // empty line after it ends the head.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < request.size();) {
            // send may take only part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL
            // turns a closed peer into an error return, where SIGPIPE would by default end the
            // benchmark process.
            const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        return readReply();
    }

private:
    // Appends at least one byte to buffer_ or throws, so callers can loop on it until they have
    // enough. An expired receive timeout also ends here, as "receive failed".
    void fill() {
        char chunk[16384];
        // A child's exit may interrupt the wait (the engine watches its children by signal).
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR)
            n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error(n == 0 ? "the server closed the connection" : "receive failed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    // Takes exactly one reply off the front of buffer_. Bytes read past its end stay there,
    // because the next reply on this connection starts with them.
    HTTPReply readReply() {
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            fill();
        HTTPReply reply;
        const std::string head = buffer_.substr(0, headEnd);
        const auto firstSpace = head.find(' ');
        if (firstSpace == std::string::npos) throw std::runtime_error("bad status line");
        // For "HTTP/1.1 202 Accepted" the first space is at index 8, so atoi starts at "202" and
        // stops at the next space.
        reply.status = std::atoi(head.c_str() + firstSpace + 1);
        std::size_t lineStart = head.find("\r\n");
        while (lineStart != std::string::npos) {
            lineStart += 2;
            const auto lineEnd = head.find("\r\n", lineStart);
            // The head was cut before its closing blank line, so the last header has no CR LF:
            // lineEnd is npos, the rest is taken and the loop ends.
            const auto line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                  : lineEnd - lineStart);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                // For a blank value find_last_not_of gives npos, and npos + 1 wraps to 0, which
                // leaves the value empty.
                value.erase(value.find_last_not_of(" \t") + 1);
                reply.headers[name] = value;
            }
            lineStart = lineEnd;
        }
        buffer_.erase(0, headEnd + 4);
        // Node's http server sends an empty reply (the 202 to a notification) chunked.
        if (const auto coding = reply.headers.find("transfer-encoding");
            coding != reply.headers.end() && coding->second == "chunked") {
            reply.body = readChunkedBody();
            return reply;
        }
        const auto length = reply.headers.find("content-length");
        if (length == reply.headers.end()) throw std::runtime_error("reply without Content-Length:\n" + head);
        const auto bodyLength = std::stoull(length->second);
        while (buffer_.size() < bodyLength)
            fill();
        reply.body = buffer_.substr(0, bodyLength);
        buffer_.erase(0, bodyLength);
        return reply;
    }

    // Joins chunks until the one of size zero. With "5\r\nhello\r\n0\r\n\r\n" it reads size 5,
    // waits for 7 bytes, keeps "hello", then reads size 0 and drops the final CR LF.
    std::string readChunkedBody() {
        std::string body;
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
                fill();
            // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first
            // character that is no hex digit, such as the semicolon before a chunk extension.
            const auto size = std::stoull(buffer_.substr(0, lineEnd), nullptr, 16);
            buffer_.erase(0, lineEnd + 2);
            while (buffer_.size() < size + 2)
                fill();
            body += buffer_.substr(0, size);
            buffer_.erase(0, size + 2); // the chunk and its CR LF; no trailers are expected
            if (size == 0) return body;
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

// sdk-server.mjs under node (from PATH), ended on destruction. Its stdin is a pipe held open
// for its life: the script ends when it closes, so a benchmark that dies leaves no server.
class SDKServerPeer {
public:
    SDKServerPeer() {
        const auto script = morvane::testing::nodeTestDirectory() / "sdk-server.mjs";
        // Checked before any pipe or process exists, so this throw leaves nothing to clean up.
        if (!std::filesystem::exists(script.parent_path() / "node_modules" / "@modelcontextprotocol" / "sdk"))
            throw std::runtime_error("the node packages are not installed; `tools/dev bench` installs them");
        int in[2], out[2];
        // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], it
        // would hold its own stdin open and never see it close.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made here lack the close-on-exec flag, so they survive into node as its
        // stdin and stdout; stderr stays the benchmark's own.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string node = "node", path = script.string();
        char* argv[] = {node.data(), path.data(), nullptr};
        // posix_spawnp returns the error number itself, which is why strerror below gets `failed`
        // and not errno.
        const int failed = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed in this process by now, so a read on stdout_ reports end of
        // file once no process holds the write end.
        stdin_ = in[1];
        stdout_ = out[0];
        if (failed != 0) throw std::runtime_error("cannot start node: " + std::string(std::strerror(failed)));
        port_ = readPort();
    }
    // The wait reaps the child so no zombie remains, and stdout_ closes only afterwards, so the
    // script's last writes still have a reader.
    ~SDKServerPeer() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(stdout_);
    }
    SDKServerPeer(const SDKServerPeer&) = delete;
    SDKServerPeer& operator=(const SDKServerPeer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    // Collects output until a full line is there, since one read may bring only part of the
    // number. Each wait for more lasts at most 20 seconds.
    std::uint16_t readPort() {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd waiting{stdout_, POLLIN, 0};
            if (::poll(&waiting, 1, 20000) <= 0) throw std::runtime_error("sdk-server.mjs reported no port");
            char chunk[256];
            const auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("sdk-server.mjs ended before reporting its port");
            line.append(chunk, static_cast<std::size_t>(n));
        }
        // "41873\n" gives 41873; a line that does not begin with a number gives 0 and is rejected
        // below, as is anything too large for a port.
        const int port = std::atoi(line.c_str());
        if (port <= 0 || port > 65535) throw std::runtime_error("sdk-server.mjs reported no port");
        return static_cast<std::uint16_t>(port);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace morvane::bench
