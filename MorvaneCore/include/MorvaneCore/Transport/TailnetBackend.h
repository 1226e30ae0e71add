#pragma once

// What the tailnet node and its listeners need of a tailnet node library: a node made from a
// configuration, brought up, logged in through its local API, and, once running, TCP over the
// tailnet as plain descriptors. The calls that block (dial, listen, accept) and those that read
// into a caller's buffer keep the shape of a C library: they return zero on success and leave the
// failure's text to `lastErrorMessage`.
//
// `unavailableTailnetBackend()` is the backend of this build: no tailnet node library exists for
// this platform, so every operation reports `TailnetError::notBuiltIn`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvane {

struct TailnetAddresses {
    std::optional<std::string> ip4;
    std::optional<std::string> ip6;
    friend bool operator==(const TailnetAddresses&, const TailnetAddresses&) = default;
};

class TailnetBackend {
public:
    // The library's own node configuration, built from a TailnetConfig.
    struct NodeConfig {
        std::string hostName;
        std::string stateDirectory;
        std::optional<std::string> authKey;
        std::string controlURL;
        bool ephemeral = false;
    };

    // What the local API reports of the node: the backend state ("NeedsLogin", "Running", ...)
    // and the login page, empty when there is none.
    struct BackendStatus {
        std::string backendState;
        std::string authURL;
    };

    // Receives the node's log lines, on any thread.
    class LogSink {
    public:
        virtual ~LogSink() = default;
        // A descriptor the library may write its own log to.
        virtual std::optional<int> logFileDescriptor() const = 0;
        virtual void log(std::string_view line) = 0;
    };

    // The node's local API. Its operations may fail by throwing.
    class LocalClient {
    public:
        virtual ~LocalClient() = default;
        virtual boost::asio::awaitable<BackendStatus> status() = 0;
        virtual boost::asio::awaitable<void> startInteractiveLogin() = 0;
    };

    // One node. Its operations may fail by throwing; each may be called from any executor.
    class Node {
    public:
        virtual ~Node() = default;
        virtual boost::asio::awaitable<void> up() = 0;
        virtual boost::asio::awaitable<TailnetAddresses> addresses() = 0;
        // The key of dial, listen and the last error message.
        virtual boost::asio::awaitable<std::optional<std::int32_t>> handle() = 0;
        virtual boost::asio::awaitable<void> close() = 0;
        virtual std::unique_ptr<LocalClient> makeLocalClient() = 0;
    };

    virtual ~TailnetBackend() = default;

    // False for a backend that stands in for a library this build lacks: no node of it ever
    // runs, so nothing should offer the tailnet over it.
    virtual bool builtIn() const { return true; }
    virtual std::string defaultControlURL() const = 0;
    // Throws when the node cannot be made. `sink` may be null.
    virtual std::shared_ptr<Node> createNode(NodeConfig config, std::shared_ptr<LogSink> sink) = 0;

    // Blocking; on success `fd` is a connected stream socket the caller owns.
    virtual int dial(std::int32_t handle, std::string_view network, std::string_view address, int& fd) = 0;
    // On success `fd` is a listening descriptor the caller owns.
    virtual int listen(std::int32_t handle, std::string_view network, std::string_view address, int& fd) = 0;
    // Call only once `listenFD` is readable; on success `connectionFD` is the caller's.
    virtual int accept(int listenFD, int& connectionFD) = 0;
    // The peer's address as zero-terminated text in `buffer`.
    virtual int remoteAddress(int listenFD, int connectionFD, std::span<char> buffer) = 0;
    // The node's last error message as zero-terminated text in `buffer`.
    virtual int lastErrorMessage(std::int32_t handle, std::span<char> buffer) = 0;
};

std::shared_ptr<TailnetBackend> unavailableTailnetBackend();

} // namespace morvane
