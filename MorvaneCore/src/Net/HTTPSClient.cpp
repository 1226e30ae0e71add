#include "MorvaneCore/Net/HTTPSClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Connection.h"
#include "RequestTarget.h"

namespace morvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using ErrorKind = HTTPClientError::Kind;
using Clock = std::chrono::steady_clock;
using Message = http::request<http::string_body>;
using Parser = http::response_parser<http::buffer_body>;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Large enough for a vendor's response head; Beast's default of 8 KiB is not.
constexpr std::uint32_t headLimit = 64 * 1024;
// One read of the body at most; `next()` hands out no more than this at once.
constexpr std::size_t bodyPiece = 16 * 1024;
// The first read of a response, taken apart from the head.
constexpr std::size_t firstRead = 16 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isToken(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// A value with a line break or NUL would end the header early and start another the caller
// did not write.
bool isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isClientOwnHeader(std::string_view name) {
    for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection"})
        if (equalsIgnoringCase(name, own)) return true;
    return false;
}

// In order, a later header of a name replacing the value of the earlier one where it stands.
HTTPHeaders mergedHeaders(const HTTPHeaders& headers) {
    HTTPHeaders merged;
    for (const auto& [name, value] : headers) {
        if (!isToken(name) || !isFieldValue(value))
            throw HTTPClientError(ErrorKind::protocol,
                                  "A request header has a name or value that cannot be sent.");
        if (isClientOwnHeader(name)) continue;
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
        if (same == merged.end())
            merged.emplace_back(name, value);
        else
            same->second = value;
    }
    return merged;
}

Message messageFor(const HTTPClientRequest& request, const RequestTarget& target) {
    if (!isToken(request.method))
        throw HTTPClientError(ErrorKind::protocol, "The request method cannot be sent.");
    Message message;
    message.version(11);
    message.method_string(request.method);
    message.target(target.target);
    message.set(http::field::host, target.origin.hostHeader());
    for (const auto& [name, value] : mergedHeaders(request.headers))
        message.insert(name, value);
    message.body() = request.body;
    message.prepare_payload();
    return message;
}

// A time-out too long to count in the clock's ticks waits for as long as it takes.
// Methods whose request may go out twice without changing what it does.
bool isReplayable(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
           method == "DELETE";
}

// An idle connection the server has closed (or written to: a TLS close notice) since it was put
// back is of no further use; seeing that before a request goes out keeps a request that may not
// be replayed off a connection that is already gone.
bool isStillIdle(Connection& connection) {
    char byte = 0;
    const auto fd = connection.lowest().socket().native_handle();
    const auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout > std::chrono::hours(24 * 365 * 100)) return Deadline::max();
    return Clock::now() + timeout;
}

// `maxBody` bounds the announced length as well as the bytes read, so a body announced as too
// large fails at its head.
std::unique_ptr<Parser> parserFor(const std::string& method, std::optional<std::size_t> maxBody) {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(headLimit);
    if (maxBody)
        parser->body_limit(static_cast<std::uint64_t>(*maxBody));
    else
        parser->body_limit(boost::none);
    // A response to HEAD announces a body it does not send.
    parser->skip(equalsIgnoringCase(method, "HEAD"));
    return parser;
}

HTTPClientError failure(const boost::system::error_code& error, const Origin& origin) {
    if (error == beast::error::timeout)
        return HTTPClientError(ErrorKind::timeout, "The request to " + origin.hostHeader() + " timed out.");
    if (error == http::error::body_limit)
        return HTTPClientError(ErrorKind::tooLarge, "The response from " + origin.hostHeader() +
                                                        " is larger than the request takes.");
    if (error.category() == http::make_error_code(http::error::bad_version).category())
        return HTTPClientError(ErrorKind::protocol, "The response from " + origin.hostHeader() +
                                                        " is not valid HTTP: " + error.message() + ".");
    return HTTPClientError(ErrorKind::connect,
                           "The connection to " + origin.hostHeader() + " failed: " + error.message() + ".");
}

// How one try of a request on one connection ended before its body.
struct Attempt {
    boost::system::error_code error;
    bool responseStarted = false; // some byte of the response had arrived
};

class Client;

class BodyStream final : public HTTPBodyStream {
public:
    BodyStream(std::shared_ptr<Client> client, std::unique_ptr<Connection> connection,
               std::unique_ptr<Parser> parser)
        : client_(std::move(client)), connection_(std::move(connection)), parser_(std::move(parser)) {}
    asio::awaitable<std::optional<std::string>> next() override;

private:
    void finish();

    std::shared_ptr<Client> client_;
    std::unique_ptr<Connection> connection_; // none once the body ended or failed
    std::unique_ptr<Parser> parser_;
    std::array<char, bodyPiece> piece_{};
};

// Where the default trust store comes from, as it is when a client is made: the names the
// environment gives and the bundle file's identity, so that another file, or the same one
// rewritten, reads afresh.
struct TrustSource {
    std::string file;
    std::string dir;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modifiedNanos = 0;
    bool operator==(const TrustSource&) const = default;
};

TrustSource currentTrustSource() {
    TrustSource source;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    source.file = file ? file : X509_get_default_cert_file();
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    source.dir = dir ? dir : X509_get_default_cert_dir();
    struct stat st {};
    if (::stat(source.file.c_str(), &st) == 0) {
        source.device = st.st_dev;
        source.inode = st.st_ino;
        source.size = st.st_size;
        source.modifiedNanos = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    return source;
}

// The system's trust store, or the one SSL_CERT_FILE and SSL_CERT_DIR name, with a reference
// for the caller; none when it cannot be read. Reading it parses every certificate of the
// bundle, tens of milliseconds, and several clients are made at start-up: they share one
// store for as long as its source stays the same.
X509_STORE* sharedDefaultTrustStore() {
    static std::mutex mutex;
    static std::optional<TrustSource> source;
    static X509_STORE* store = nullptr;
    TrustSource now = currentTrustSource();
    std::lock_guard lock(mutex);
    if (!store || source != now) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh) return nullptr;
        if (X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            return nullptr;
        }
        if (store) X509_STORE_free(store);
        store = fresh;
        source = std::move(now);
    }
    X509_STORE_up_ref(store);
    return store;
}

class Client final : public HTTPSClient {
public:
    Client(asio::any_io_executor executor, Options options)
        : executor_(std::move(executor)), options_(options), context_(ssl::context::tls_client) {
        // The system's trust store, or the file SSL_CERT_FILE names.
        if (X509_STORE* trusted = sharedDefaultTrustStore()) {
            // The context takes the reference.
            SSL_CTX_set_cert_store(context_.native_handle(), trusted);
        } else {
            context_.set_default_verify_paths();
        }
        context_.set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    }

    asio::awaitable<HTTPClientResponse> send(HTTPClientRequest request) override {
        auto opened = co_await start(std::move(request), Reading::whole);
        HTTPClientResponse response{opened.status, std::move(opened.headers), {}};
        for (;;) {
            auto piece = co_await opened.body->next();
            if (!piece) break;
            response.body += *piece;
        }
        co_return response;
    }

    asio::awaitable<HTTPStreamingResponse> open(HTTPClientRequest request) override {
        co_return co_await start(std::move(request), Reading::stream);
    }

    std::uint64_t connectionsOpened() const override { return opened_.load(std::memory_order_relaxed); }

    // A connection whose response ended cleanly and may carry another request.
    void putIdle(std::unique_ptr<Connection> connection) {
        // What is left of the last request's deadline must not end the next one's wait.
        connection->lowest().expires_never();
        const auto key = connection->origin.key();
        std::vector<std::unique_ptr<Connection>> dropped; // closed once the lock is let go
        std::lock_guard lock(mutex_);
        dropExpired(dropped);
        if (options_.idlePerOrigin == 0) {
            dropped.push_back(std::move(connection));
            return;
        }
        auto& entries = idle_[key];
        if (entries.size() >= options_.idlePerOrigin) {
            dropped.push_back(std::move(entries.front().connection));
            entries.pop_front();
        }
        entries.push_back({std::move(connection), Clock::now()});
    }

private:
    // Whether the body is read whole under the request's deadline and size bound, or streamed.
    enum class Reading { whole, stream };

    asio::awaitable<HTTPStreamingResponse> start(HTTPClientRequest request, Reading reading) {
        // A caller may let go of the client while its request is under way.
        const auto self = shared_from_this();
        const auto target = parseRequestTarget(request.url, options_.allowLoopbackHTTP);
        auto message = messageFor(request, target);
        const auto deadline = deadlineAfter(request.timeout);
        const auto maxBody = reading == Reading::whole ? request.maxBodyBytes : std::nullopt;
        auto parser = parserFor(request.method, maxBody);
        auto connection = takeIdle(target.origin.key());
        if (connection) {
            const auto attempt =
                co_await exchange(*connection, message, parser, deadline, request.method, maxBody);
            if (!attempt.error)
                co_return streamingResponse(std::move(connection), std::move(parser), reading);
            // The server may have closed it while it sat idle: try once more on a fresh one,
            // unless the server had begun to answer this request, or the request may not be
            // sent twice (a refresh spends its token; a message would be answered twice).
            if (attempt.responseStarted || attempt.error == beast::error::timeout ||
                !isReplayable(request.method))
                throw failure(attempt.error, target.origin);
            parser = parserFor(request.method, maxBody);
        }
        auto fresh = co_await openConnection(executor_, context_, target.origin, deadline);
        opened_.fetch_add(1, std::memory_order_relaxed);
        const auto attempt = co_await exchange(*fresh, message, parser, deadline, request.method, maxBody);
        if (attempt.error) throw failure(attempt.error, target.origin);
        co_return streamingResponse(std::move(fresh), std::move(parser), reading);
    }

    struct IdleEntry {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };

    // The most recently used connection of the origin that has not outlived the idle time.
    std::unique_ptr<Connection> takeIdle(const std::string& key) {
        std::vector<std::unique_ptr<Connection>> dropped;
        std::lock_guard lock(mutex_);
        dropExpired(dropped);
        auto found = idle_.find(key);
        if (found == idle_.end()) return nullptr;
        std::unique_ptr<Connection> connection;
        while (!found->second.empty() && !connection) {
            auto candidate = std::move(found->second.back().connection);
            found->second.pop_back();
            if (isStillIdle(*candidate))
                connection = std::move(candidate);
            else
                dropped.push_back(std::move(candidate));
        }
        if (found->second.empty()) idle_.erase(found);
        return connection;
    }

    // Idle connections are closed when the pool is next touched rather than by a timer of their
    // own: a pending timer would keep the executor's context busy for the whole idle time.
    void dropExpired(std::vector<std::unique_ptr<Connection>>& dropped) {
        const auto now = Clock::now();
        for (auto origin = idle_.begin(); origin != idle_.end();) {
            auto& entries = origin->second;
            while (!entries.empty() && now - entries.front().since >= options_.idleTimeout) {
                dropped.push_back(std::move(entries.front().connection));
                entries.pop_front();
            }
            origin = entries.empty() ? idle_.erase(origin) : std::next(origin);
        }
    }

    HTTPStreamingResponse streamingResponse(std::unique_ptr<Connection> connection,
                                            std::unique_ptr<Parser> parser, Reading reading) {
        HTTPStreamingResponse response;
        const auto& head = parser->get();
        response.status = static_cast<int>(head.result_int());
        for (const auto& field : head)
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // A streamed body has no deadline: a stream of events may run for as long as the server
        // sends. A whole one keeps the request's.
        if (reading == Reading::stream) connection->lowest().expires_never();
        response.body = std::make_unique<BodyStream>(std::static_pointer_cast<Client>(shared_from_this()),
                                                     std::move(connection), std::move(parser));
        return response;
    }

    // Writes the request and reads the response head, skipping interim (1xx) answers.
    static asio::awaitable<Attempt> exchange(Connection& connection, Message& message,
                                             std::unique_ptr<Parser>& parser, Deadline deadline,
                                             const std::string& method, std::optional<std::size_t> maxBody) {
        connection.lowest().expires_at(deadline);
        auto written = co_await connection.withStream(
            [&](auto& stream) { return http::async_write(stream, message, asTuple); });
        if (const auto error = std::get<0>(written)) co_return Attempt{error, false};
        if (connection.buffer.size() == 0) {
            // The first bytes are read apart from the head so that a connection that died while
            // idle (nothing comes back) is told from a response that broke off.
            auto space = connection.buffer.prepare(firstRead);
            auto first = co_await connection.withStream(
                [&](auto& stream) { return stream.async_read_some(space, asTuple); });
            const auto [error, count] = first;
            connection.buffer.commit(count);
            if (error) co_return Attempt{error, count > 0};
        }
        for (;;) {
            auto head = co_await connection.withStream([&](auto& stream) {
                return http::async_read_header(stream, connection.buffer, *parser, asTuple);
            });
            if (const auto error = std::get<0>(head)) co_return Attempt{error, true};
            const auto status = parser->get().result_int();
            if (status < 100 || status >= 200 || status == 101) co_return Attempt{{}, true};
            parser = parserFor(method, maxBody);
        }
    }

    asio::any_io_executor executor_;
    Options options_;
    ssl::context context_;
    std::atomic<std::uint64_t> opened_{0};
    std::mutex mutex_;
    std::map<std::string, std::deque<IdleEntry>> idle_;
};

asio::awaitable<std::optional<std::string>> BodyStream::next() {
    while (connection_) {
        if (parser_->is_done()) {
            finish();
            break;
        }
        auto& body = parser_->get().body();
        body.data = piece_.data();
        body.size = piece_.size();
        auto read = co_await connection_->withStream([&](auto& stream) {
            return http::async_read_some(stream, connection_->buffer, *parser_, asTuple);
        });
        auto error = std::get<0>(read);
        if (error == http::error::need_buffer) error = {};
        const std::size_t count = piece_.size() - body.size;
        body.data = nullptr;
        if (error) {
            const Origin origin = connection_->origin;
            connection_.reset();
            throw failure(error, origin);
        }
        if (count > 0) co_return std::string(piece_.data(), count);
    }
    co_return std::nullopt;
}

void BodyStream::finish() {
    // Bytes past the end of the body would be read as the next response's head.
    if (parser_->keep_alive() && connection_->buffer.size() == 0) client_->putIdle(std::move(connection_));
    connection_.reset();
}

} // namespace
} // namespace morvane::net

namespace morvane {

std::shared_ptr<HTTPSClient> HTTPSClient::create(boost::asio::any_io_executor executor, Options options) {
    return std::make_shared<net::Client>(std::move(executor), options);
}

} // namespace morvane
