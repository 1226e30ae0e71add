#pragma once

// TLS for tests: a certificate authority of their own, made in-process into a temporary folder,
// server certificates it issues (for "localhost" and 127.0.0.1 unless told otherwise), and a
// small threaded loopback HTTP server, over TLS or plain, whose handler the test writes.
//
// The client side trusts the CA through SSL_CERT_FILE (`ScopedTrustedCA`), which OpenSSL's
// default verify paths read when a client context is made: set it before creating the client.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "Support/TempDir.h"

namespace morvane::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

class TestCA {
public:
    struct Subject {
        std::vector<std::string> dnsNames{"localhost"};
        std::vector<std::string> ipAddresses{"127.0.0.1"};
        bool expired = false; // valid until yesterday
    };
    struct Issued {
        std::filesystem::path certificateFile; // PEM, the leaf alone
        std::filesystem::path keyFile;         // PEM, unencrypted
    };

    explicit TestCA(const std::string& commonName = "Morvane Test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // The CA's certificate (PEM): what SSL_CERT_FILE points at.
    const std::filesystem::path& certificateFile() const { return certificateFile_; }
    Issued issue(const Subject& subject) const;
    Issued issue() const { return issue(Subject{}); }

private:
    struct Keys;
    TempDir dir_;
    std::unique_ptr<Keys> keys_;
    std::filesystem::path certificateFile_;
    mutable int issued_ = 0;
};

// A server context that presents `issued`.
std::shared_ptr<boost::asio::ssl::context> serverTLSContext(const TestCA::Issued& issued);

// Points SSL_CERT_FILE at a CA's certificate for its lifetime; the earlier value comes back after.
class ScopedTrustedCA {
public:
    explicit ScopedTrustedCA(const std::filesystem::path& certificateFile);
    ~ScopedTrustedCA();
    ScopedTrustedCA(const ScopedTrustedCA&) = delete;
    ScopedTrustedCA& operator=(const ScopedTrustedCA&) = delete;

private:
    std::optional<std::string> earlier_;
};

// One request as the server read it.
struct TestHTTPRequest {
    std::string method;
    std::string target;
    TestHeaders headers; // as received, in order
    std::string body;
    std::string serverName;     // the SNI the client sent; empty for none or plain HTTP
    std::size_t connection = 0; // which accepted connection carried it, from 1

    // The value of the first header of this name (any letter case), or empty.
    std::string header(std::string_view name) const;
    // How many headers of this name (any letter case) came.
    std::size_t count(std::string_view name) const;
};

class TestHTTPServer;

// What a handler answers with. Writes block while the client does not read, as a real server's
// would; every write is counted, in pieces of at most 64 KiB.
class TestHTTPExchange {
public:
    const TestHTTPRequest& request() const { return request_; }

    // A whole response framed by Content-Length.
    void respond(int status, const TestHeaders& headers = {}, std::string_view body = {});
    // A head announcing a chunked body; the chunks follow with `writeChunk`, the end with
    // `endChunks`.
    void startChunks(int status, const TestHeaders& headers = {});
    void writeChunk(std::string_view data);
    void endChunks();
    // Bytes exactly as given: a head of the test's own, a body cut short.
    void writeRaw(std::string_view bytes);
    // Ends the connection once the handler returns, whatever the response said.
    void closeAfter() { closeAfter_ = true; }
    // Ends it as a server that died would: over TLS without the close notice, so that the
    // client cannot tell a body ended by the close from one cut short.
    void dropAfter() { closeAfter_ = dropped_ = true; }

private:
    friend class TestHTTPServer;
    TestHTTPExchange(TestHTTPServer& server, std::function<bool(std::string_view)> write,
                     TestHTTPRequest request)
        : server_(server), write_(std::move(write)), request_(std::move(request)) {}

    TestHTTPServer& server_;
    std::function<bool(std::string_view)> write_;
    TestHTTPRequest request_;
    bool closeAfter_ = false;
    bool dropped_ = false;
};

// Listens on 127.0.0.1 (an ephemeral port), one thread per connection, requests on a
// connection handled one after another, the connection kept open after each response unless
// the request or the handler ends it. The destructor ends every connection and joins the
// threads; a handler that waits for the test must have been released by then.
class TestHTTPServer {
public:
    using Handler = std::function<void(TestHTTPExchange&)>;

    // Over TLS when a context is given, plain HTTP otherwise.
    explicit TestHTTPServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~TestHTTPServer();
    TestHTTPServer(const TestHTTPServer&) = delete;
    TestHTTPServer& operator=(const TestHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://<host>:<port><path>" (or http).
    std::string url(std::string_view path, std::string_view host = "localhost") const;

    std::vector<TestHTTPRequest> requests() const;
    std::size_t connectionsAccepted() const;
    std::size_t connectionsClosed() const;
    std::size_t failedHandshakes() const;
    std::uint64_t bytesWritten() const;

    // Waits until the condition on the server's state holds (it is checked after every change
    // of the counts above); false when `bound` passes first.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Waits until a write has made no progress for `stall` (the client stopped reading and the
    // socket buffers are full); false when none stalled that long within `bound`.
    bool waitForStalledWrite(std::chrono::milliseconds stall,
                             std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
    friend class TestHTTPExchange;
    struct Shared;
    void acceptLoop();
    bool countedWrite(const std::function<bool(std::string_view)>& write, std::string_view bytes);

    Handler handler_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

// A step of a server handler that waits until the test has seen what came before. The handler
// runs on the server's thread; `wait` gives up after a bound (false) when the test never opens
// it because it failed first.
class HandlerGate {
public:
    static constexpr auto bound = std::chrono::seconds(30);

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Opens gates when a test leaves early, so that the server's handler ends and its thread joins.
class OpenedOnExit {
public:
    explicit OpenedOnExit(HandlerGate& gate) : gates_(&gate, 1) {}
    explicit OpenedOnExit(std::vector<HandlerGate>& gates) : gates_(gates) {}
    ~OpenedOnExit() {
        for (auto& gate : gates_)
            gate.open();
    }
    OpenedOnExit(const OpenedOnExit&) = delete;
    OpenedOnExit& operator=(const OpenedOnExit&) = delete;

private:
    std::span<HandlerGate> gates_;
};

} // namespace morvane::testing
