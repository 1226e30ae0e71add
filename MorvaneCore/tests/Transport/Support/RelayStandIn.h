#pragma once

// The relay stand-in (peers/relay_standin.mjs) run for a test: the relay's connection tokens,
// room WebSocket, routing envelope, presence and ping/pong, and its control plane, on
// 127.0.0.1. The test steers it and reads what it saw through `command`; the script's header
// lists the commands. Destruction ends the process (SIGTERM, then SIGKILL after two seconds).
//
// With `tls` the stand-in speaks https and wss with a certificate for "localhost" and 127.0.0.1
// made for it; the certificate is its own authority, so a client made while `trustFile()` is
// what SSL_CERT_FILE names accepts it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// Worker threads for a relay test, and a bounded wait for one coroutine's result.
class RelayTestPool {
public:
    explicit RelayTestPool(std::size_t threads = 2) : pool_(threads) {}
    ~RelayTestPool() {
        pool_.stop();
        pool_.join();
    }

    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

    // The coroutine's result or its exception; std::runtime_error when `bound` passes first.
    template <class T>
    T run(boost::asio::awaitable<T> work, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        auto future = boost::asio::co_spawn(pool_, std::move(work), boost::asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

private:
    boost::asio::thread_pool pool_;
};

class RelayStandIn {
public:
    struct Options {
        bool tls = false;
        // The address to listen on; another than loopback serves the machines of a namespace
        // rig (start the stand-in on a machine's thread: it then runs in that namespace), and
        // over TLS the certificate names it too.
        std::string host = "127.0.0.1";
    };

    // Throws std::runtime_error when node or the ws package is missing or the stand-in does not
    // report its port in time.
    static std::unique_ptr<RelayStandIn> start(Options options);
    static std::unique_ptr<RelayStandIn> start() { return start(Options{}); }
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" over TLS; another listening
    // address than loopback stands in both forms.
    std::string baseURL() const;
    // The plain WebSocket echo on the same server.
    std::string echoURL() const;
    // The CA file to trust for the TLS stand-in; empty without TLS.
    std::filesystem::path trustFile() const;

    // Sends one command ({"cmd":…}) and returns the stand-in's answer object; throws
    // std::runtime_error when it answers {"ok":false} or not within ten seconds.
    JSONValue command(const JSONValue& request);

    // A membership token for a device in a room, minted directly (no enrolment).
    std::string membership(const std::string& roomId, const std::string& deviceId, const std::string& role,
                           const JSONValue& behaviour = JSONValue(JSONObject{}));
    // The next `count` requests to `path` are answered with this status and body.
    void respond(const std::string& path, int status, const std::string& body, int count = 1);
    // Requests the stand-in received (all, or those to `path`).
    std::vector<JSONValue> requests(const std::string& path = {});
    // A message to a device's sockets, as it stands.
    void sendText(const std::string& roomId, const std::string& deviceId, const std::string& text);
    void sendBinary(const std::string& roomId, const std::string& deviceId,
                    std::span<const std::uint8_t> bytes);
    // The sockets currently in a room, as (deviceId, role) objects.
    std::vector<JSONValue> sockets(const std::string& roomId);
    // The close codes the relay saw, as {roomId, deviceId, code} objects.
    std::vector<JSONValue> closes();

    // Polls `condition` every 20 ms until it holds or `bound` passes.
    template <class Condition>
    static bool waitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pause();
        }
        return true;
    }

private:
    RelayStandIn() = default;
    static void pause();
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    std::unique_ptr<TempDir> dir_;
    bool tls_ = false;
    std::string host_;
    pid_t pid_ = -1;
    int stdinFD_ = -1;
    int stdoutFD_ = -1;
    std::string buffered_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
};

} // namespace morvane::testing
