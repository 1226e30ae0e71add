#include "MorvaneCore/MDM/MDMServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/MDM/MDMPKCS12.h"
#include "MorvaneCore/Platform/AcceptLoop.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using asio::ip::tcp;

// MARK: TLS identity

MDMTLSIdentity::TLSError::TLSError(Kind kind, std::string reason)
    : std::runtime_error(kind == Kind::importFailed ? "PKCS#12 import failed: " + reason
                                                    : std::string("PKCS#12 import returned no identity")),
      kind_(kind) {}

MDMIssuedCertificate MDMTLSIdentity::serverIdentity(const MDMCertificate& certificate,
                                                    const MDMPrivateKey& privateKey,
                                                    const std::string& password) {
    const auto container = MDMPKCS12::exportIdentity(certificate, privateKey, password, 2048);
    const unsigned char* cursor = container.data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> parsed(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(container.size())), &PKCS12_free);
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    if (!parsed || PKCS12_parse(parsed.get(), password.c_str(), &key, &leaf, nullptr) != 1) {
        char reason[256] = "unreadable container";
        if (const unsigned long code = ERR_get_error(); code != 0)
            ERR_error_string_n(code, reason, sizeof reason);
        ERR_clear_error();
        throw TLSError(TLSError::Kind::importFailed, reason);
    }
    if (!key || !leaf) {
        EVP_PKEY_free(key);
        X509_free(leaf);
        throw TLSError(TLSError::Kind::noIdentity, {});
    }
    return MDMIssuedCertificate{MDMCertificate::adopt(leaf), MDMPrivateKey::adopt(key)};
}

// MARK: HTTP framing

MorvaneMDMServer::ServerError MorvaneMDMServer::ServerError::bindFailed(const std::string& reason) {
    return ServerError("MDM server bind failed: " + reason);
}

namespace {

MorvaneMDMServer::ParseOutcome mdmServerRefuse(int status, std::string statusText) {
    MorvaneMDMServer::ParseOutcome outcome;
    outcome.kind = MorvaneMDMServer::ParseOutcome::Kind::refused;
    outcome.refusal.status = status;
    outcome.refusal.statusText = std::move(statusText);
    outcome.refusal.closeAfter = true;
    return outcome;
}

std::string_view mdmServerTrim(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string mdmServerLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::vector<std::string_view> mdmServerSplit(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + separator.size());
    }
}

} // namespace

MorvaneMDMServer::ParseOutcome MorvaneMDMServer::parseRequest(std::vector<std::uint8_t>& buffer) {
    static constexpr std::string_view blankLine = "\r\n\r\n";
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const auto headEnd = bytes.find(blankLine);
    if (headEnd == std::string_view::npos) {
        if (buffer.size() > maxHeadBytes + blankLine.size())
            return mdmServerRefuse(431, "Request Header Fields Too Large");
        return {};
    }
    if (headEnd > maxHeadBytes) return mdmServerRefuse(431, "Request Header Fields Too Large");
    const std::string_view head = bytes.substr(0, headEnd);
    if (!text::isValidUTF8(head)) return mdmServerRefuse(400, "Bad Request");
    const auto lines = mdmServerSplit(head, "\r\n");
    if (lines.size() - 1 > maxHeaderLines) return mdmServerRefuse(431, "Request Header Fields Too Large");

    std::vector<std::string_view> words;
    for (const auto word : mdmServerSplit(lines.front(), " ")) {
        if (!word.empty()) words.push_back(word);
    }
    if (words.size() < 2) return mdmServerRefuse(400, "Bad Request");

    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::request;
    outcome.request.method = std::string(words[0]);
    outcome.request.path = std::string(words[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        outcome.request.headers.insert_or_assign(mdmServerLower(mdmServerTrim(lines[i].substr(0, colon))),
                                                 std::string(mdmServerTrim(lines[i].substr(colon + 1))));
    }

    // A length that reads as no number counts as none; a negative one, or one past the body
    // bound, is refused before anything of it is buffered.
    std::size_t length = 0;
    if (const auto it = outcome.request.headers.find("content-length"); it != outcome.request.headers.end()) {
        std::string_view value = it->second;
        const bool negative = !value.empty() && value.front() == '-';
        if (!value.empty() && (value.front() == '+' || negative)) value.remove_prefix(1);
        const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            if (negative) {
                if (value.find_first_not_of('0') != std::string_view::npos)
                    return mdmServerRefuse(400, "Bad Request");
            } else {
                std::uint64_t parsed = 0;
                const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
                if (result.ec != std::errc() || parsed > maxBodyBytes)
                    return mdmServerRefuse(413, "Payload Too Large");
                length = static_cast<std::size_t>(parsed);
            }
        }
    }
    const std::size_t bodyStart = headEnd + blankLine.size();
    if (buffer.size() - bodyStart < length) return {};
    outcome.request.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                                buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart + length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart + length));
    return outcome;
}

std::vector<std::uint8_t> MorvaneMDMServer::responseBytes(const HTTPResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.statusText + "\r\n";
    if (response.contentType) head += "Content-Type: " + *response.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += response.closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), response.body.begin(), response.body.end());
    return bytes;
}

std::string MorvaneMDMServer::bodyPreview(const std::vector<std::uint8_t>& data, std::size_t limit) {
    if (data.empty()) return "<empty>";
    const std::size_t taken = std::min(limit, data.size());
    const std::string_view text(reinterpret_cast<const char*>(data.data()), taken);
    std::string preview;
    if (text::isValidUTF8(text)) {
        // Line breaks: LF, VT, FF, CR, NEL (U+0085), LS (U+2028), PS (U+2029).
        std::string folded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                folded += '\n';
            } else if (text.compare(i, 2, "\xC2\x85") == 0) {
                folded += '\n';
                i += 1;
            } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
                folded += '\n';
                i += 2;
            } else {
                folded += c;
            }
        }
        for (const auto line : mdmServerSplit(folded, "\n")) {
            const auto trimmed = mdmServerTrim(line);
            if (trimmed.empty()) continue;
            if (!preview.empty()) preview += ' ';
            preview += trimmed;
        }
    }
    if (preview.empty()) {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < taken; ++i) {
            preview += digits[data[i] >> 4];
            preview += digits[data[i] & 0x0F];
        }
    }
    if (data.size() > limit) preview += "\xE2\x80\xA6 (" + std::to_string(data.size()) + " bytes)";
    return preview;
}

// MARK: The listener and connections

namespace {

using MDMServerClock = std::chrono::steady_clock;
constexpr auto mdmServerHandshakeTime = std::chrono::seconds(30);
constexpr auto mdmServerIdleTime = std::chrono::seconds(120);

struct MDMServerConnection {
    MDMServerConnection(tcp::socket socket, asio::ssl::context& tls, std::uint64_t number)
        : stream(std::move(socket), tls), timer(stream.get_executor()), id(number) {}

    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    MDMServerClock::time_point deadline = MDMServerClock::now() + mdmServerHandshakeTime;
    std::uint64_t id;
    bool open = true;

    void close() {
        if (!open) return;
        open = false;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        timer.cancel();
    }
    void allow(MDMServerClock::duration span) { deadline = MDMServerClock::now() + span; }
};

std::string mdmServerEndpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

} // namespace

struct MorvaneMDMServer::Runtime {
    asio::io_context io{1};
    std::optional<asio::ssl::context> tls;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::map<std::uint64_t, std::shared_ptr<MDMServerConnection>> open; // the server's thread only
    std::uint64_t connectionCounter = 0;
    std::thread thread;
    std::thread::id threadID;
    bool stopping = false; // the server's thread only

    bool adopt(MorvaneMDMServer& server, int fd);
    asio::awaitable<void> serve(MorvaneMDMServer& server, std::shared_ptr<MDMServerConnection> connection);
    asio::awaitable<void> watch(MorvaneMDMServer& server, std::shared_ptr<MDMServerConnection> connection);
    asio::awaitable<std::optional<HTTPRequest>> nextRequest(MorvaneMDMServer& server,
                                                            MDMServerConnection& connection,
                                                            std::vector<std::uint8_t>& buffer, bool& refused);
    asio::awaitable<bool> send(MDMServerConnection& connection, const HTTPResponse& response);
    asio::awaitable<void> drainBeforeClose(MDMServerConnection& connection);
};

// Closing with the peer's bytes still unread makes the kernel reset the connection, and a reset
// can destroy the refusal before the peer reads it (a client still sending an oversized body).
// So the sending side is shut and what still arrives is read and dropped, for a short while.
asio::awaitable<void> MorvaneMDMServer::Runtime::drainBeforeClose(MDMServerConnection& connection) {
    boost::system::error_code ignored;
    connection.stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    connection.allow(std::chrono::seconds(2));
    std::vector<std::uint8_t> sink(readChunkBytes);
    std::size_t dropped = 0;
    while (connection.open && dropped < 4 * maxBodyBytes) {
        auto [ec, n] = co_await connection.stream.next_layer().async_read_some(
            asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        dropped += n;
    }
}

bool MorvaneMDMServer::Runtime::adopt(MorvaneMDMServer& server, int fd) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    socket.assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return !stopping;
    }
    if (stopping) {
        server.trace("conn", "accepted after server teardown \xE2\x80\x94 cancelling");
        return false;
    }
    if (open.size() >= maxConnections) {
        server.trace("conn", "REFUSED: " + std::to_string(open.size()) + " connections already open");
        return true;
    }
    const auto id = ++connectionCounter;
    const auto remote = socket.remote_endpoint(ec);
    auto connection = std::make_shared<MDMServerConnection>(std::move(socket), *tls, id);
    open.emplace(id, connection);
    server.trace("conn", "id=" + std::to_string(id) +
                             " ACCEPTED from=" + (ec ? "?" : mdmServerEndpointText(remote)) +
                             " \xE2\x80\x94 awaiting TLS handshake");
    asio::co_spawn(io, watch(server, connection), asio::detached);
    asio::co_spawn(io, serve(server, connection), asio::detached);
    return true;
}

// Closes the connection once its deadline passes: a handshake or a silence that lasts too long.
asio::awaitable<void> MorvaneMDMServer::Runtime::watch(MorvaneMDMServer& server,
                                                       std::shared_ptr<MDMServerConnection> connection) {
    while (connection->open) {
        connection->timer.expires_at(connection->deadline);
        co_await connection->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!connection->open) break;
        if (MDMServerClock::now() >= connection->deadline) {
            server.trace("conn", "id=" + std::to_string(connection->id) + " TIMED OUT \xE2\x80\x94 closing");
            connection->close();
        }
    }
}

asio::awaitable<bool> MorvaneMDMServer::Runtime::send(MDMServerConnection& connection,
                                                      const HTTPResponse& response) {
    const auto bytes = responseBytes(response);
    connection.allow(mdmServerIdleTime);
    auto [ec, written] = co_await asio::async_write(connection.stream, asio::buffer(bytes),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return !ec && written == bytes.size();
}

asio::awaitable<std::optional<MorvaneMDMServer::HTTPRequest>>
MorvaneMDMServer::Runtime::nextRequest(MorvaneMDMServer& server, MDMServerConnection& connection,
                                       std::vector<std::uint8_t>& buffer, bool& refused) {
    const std::string prefix = "id=" + std::to_string(connection.id);
    std::vector<std::uint8_t> chunk(readChunkBytes);
    for (;;) {
        auto parsed = parseRequest(buffer);
        if (parsed.kind == ParseOutcome::Kind::request) co_return std::move(parsed.request);
        if (parsed.kind == ParseOutcome::Kind::refused) {
            server.trace("http", prefix + " REFUSED " + std::to_string(parsed.refusal.status) + " " +
                                     parsed.refusal.statusText + " with " + std::to_string(buffer.size()) +
                                     " byte(s) buffered");
            refused = true;
            if (co_await send(connection, parsed.refusal)) co_await drainBeforeClose(connection);
            co_return std::nullopt;
        }
        connection.allow(mdmServerIdleTime);
        auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(chunk),
                                                                  asio::as_tuple(asio::use_awaitable));
        if (n == 0 && ec) {
            server.trace("conn", prefix + " receive ended (EOF/error) with " + std::to_string(buffer.size()) +
                                     " byte(s) buffered");
            if (!buffer.empty() && server.debug_)
                server.debug_->logBytes("conn", prefix + "   partial", buffer, 512);
            co_return std::nullopt;
        }
        if (n == 0) {
            server.trace("conn", prefix + " receive returned 0 bytes (keep-alive idle)");
            continue;
        }
        server.trace("conn", prefix + " received " + std::to_string(n) + " byte(s)");
        if (server.debug_)
            server.debug_->logBytes("conn", prefix + "   raw", std::span(chunk.data(), n), 256);
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

asio::awaitable<void> MorvaneMDMServer::Runtime::serve(MorvaneMDMServer& server,
                                                       std::shared_ptr<MDMServerConnection> connection) {
    const std::string prefix = "id=" + std::to_string(connection->id);
    auto [handshakeError] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server,
                                                                        asio::as_tuple(asio::use_awaitable));
    std::size_t count = 0;
    if (handshakeError) {
        server.trace("conn", prefix + " FAILED: " + handshakeError.message() +
                                 " \xE2\x80\x94 likely TLS/certificate");
    } else {
        server.trace("conn", prefix + " READY (TLS handshake complete)");
        std::vector<std::uint8_t> buffer;
        for (;;) {
            bool refused = false;
            auto request = co_await nextRequest(server, *connection, buffer, refused);
            if (!request) {
                server.trace("conn", prefix + " no further request (peer closed or parse gave up) after " +
                                         std::to_string(count) + " request(s); " +
                                         std::to_string(buffer.size()) + " unconsumed byte(s) buffered");
                break;
            }
            ++count;
            server.trace("http", prefix + " REQUEST #" + std::to_string(count) + " " + request->method + " " +
                                     request->path + " headers=" + std::to_string(request->headers.size()) +
                                     " bodyBytes=" + std::to_string(request->body.size()));
            for (const auto& [name, value] : request->headers) {
                server.trace(
                    "http",
                    prefix + "   header " + name + ": " +
                        (name == "mdm-signature" ? "<" + std::to_string(value.size()) + " chars>" : value));
            }
            if (server.debug_) server.debug_->logBytes("http", prefix + "   body", request->body, 512);
            const auto response = server.route(*request, connection->id);
            server.trace("http", prefix + " RESPONSE " + std::to_string(response.status) + " " +
                                     response.statusText +
                                     " contentType=" + response.contentType.value_or("-") +
                                     " bytes=" + std::to_string(response.body.size()));
            if (!co_await send(*connection, response)) {
                server.trace("conn", prefix + " send failed \xE2\x80\x94 closing");
                break;
            }
            if (response.closeAfter) break;
        }
    }
    server.trace("conn", prefix + " CLOSED after " + std::to_string(count) + " request(s)");
    connection->close();
    open.erase(connection->id);
}

// MARK: The server

MorvaneMDMServer::MorvaneMDMServer(MDMConfiguration config, MDMCertificateAuthority ca,
                                   MDMDeviceIdentity deviceIdentity, std::shared_ptr<MDMCommandQueue> queue,
                                   bool requireValidSignature, std::shared_ptr<MDMDebugLog> debug,
                                   LogSink log)
    : config_(std::move(config)), ca_(std::move(ca)), deviceIdentity_(std::move(deviceIdentity)),
      signatureVerifier_(ca_, deviceIdentity_.certificate), queue_(std::move(queue)),
      requireValidSignature_(requireValidSignature), debug_(std::move(debug)), log_(std::move(log)) {}

MorvaneMDMServer::~MorvaneMDMServer() {
    stop();
}

void MorvaneMDMServer::progress(const std::string& line) const {
    logInfo(LogCategory::platform, "[mdm] " + line);
    if (log_) log_(line);
}

void MorvaneMDMServer::trace(const char* category, const std::string& message) const {
    if (debug_) debug_->log(category, message);
}

std::uint16_t MorvaneMDMServer::start(const std::string& host, const std::vector<std::string>& ipSANs) {
    std::string sans;
    for (const auto& address : ipSANs)
        sans += (sans.empty() ? "\"" : ", \"") + address + "\"";
    trace("listener", "start requested host=" + host + " port=" + std::to_string(config_.port) + " dnsName=" +
                          config_.serverDNSName + " ipSANs=[" + sans + "] topic=" + config_.topic);
    if (runtime_) throw ServerError::bindFailed("the server was already started");
    if (config_.port < 0 || config_.port > 65535)
        throw ServerError::bindFailed("port " + std::to_string(config_.port) + " is outside 0-65535");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) throw ServerError::bindFailed("\"" + host + "\" is no IP address");

    std::optional<MDMIssuedCertificate> leaf;
    try {
        leaf = ca_.issueServerCertificate(config_.serverDNSName, ipSANs, 397, Date::now());
    } catch (const std::exception& error) {
        trace("tls", std::string("FAILED to issue server certificate: ") + error.what());
        throw;
    }
    const auto& root = ca_.rootCertificate();
    trace("tls", "server leaf subject: " + leaf->certificate.subjectText());
    trace("tls", "server leaf issuer: " + root.subjectText());
    trace("tls", "server leaf serial: " + leaf->certificate.serialNumberHex());
    trace("tls", "server leaf notBefore: " + leaf->certificate.notBefore().iso8601());
    trace("tls", "server leaf notAfter: " + leaf->certificate.notAfter().iso8601());
    trace("tls", "CA root subject: " + root.subjectText());
    trace("tls", "CA root serial: " + root.serialNumberHex());
    trace("tls", "CA root notAfter: " + root.notAfter().iso8601());

    auto runtime = std::make_unique<Runtime>();
    try {
        const auto identity = MDMTLSIdentity::serverIdentity(leaf->certificate, leaf->privateKey,
                                                             MDMDeviceIdentity::randomPassword());
        runtime->tls.emplace(asio::ssl::context::tls_server);
        runtime->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                  asio::ssl::context::no_tlsv1_1);
        SSL_CTX* context = runtime->tls->native_handle();
        if (SSL_CTX_use_certificate(context, identity.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context, identity.privateKey.get()) != 1 ||
            SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            throw MDMTLSIdentity::TLSError(MDMTLSIdentity::TLSError::Kind::noIdentity, {});
        }
    } catch (const std::exception& error) {
        trace("tls", std::string("FAILED to build TLS identity: ") + error.what());
        throw;
    }
    trace("tls", "TLS identity loaded (PKCS#12 round-trip ok)");

    const auto port = static_cast<std::uint16_t>(config_.port);
    auto acceptor = std::make_shared<tcp::acceptor>(runtime->io);
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    if (ec) {
        trace("listener",
              "BIND FAILED on " + host + ":" + std::to_string(config_.port) + ": " + ec.message());
        throw ServerError::bindFailed(ec.message());
    }
    trace("listener", "READY");
    boundPort_ = acceptor->local_endpoint(ec).port();
    if (ec || boundPort_ == 0) boundPort_ = port;
    runtime->acceptor = acceptor;

    Runtime* rt = runtime.get();
    asio::co_spawn(rt->io, acceptLoop(acceptor, [this, rt](int fd) { return rt->adopt(*this, fd); }),
                   asio::detached);
    runtime_ = std::move(runtime);
    rt->thread = std::thread([rt] { rt->io.run(); });
    rt->threadID = rt->thread.get_id();

    const std::string shownHost = address.is_v6() ? "[" + host + "]" : host;
    const std::string base = "https://" + config_.serverDNSName + ":" + std::to_string(config_.port);
    trace("listener", "LISTENING on " + shownHost + ":" + std::to_string(boundPort_) +
                          " \xE2\x80\x94 ServerURL=" + base + "/server CheckInURL=" + base +
                          "/checkin; awaiting guest connections");
    progress("MDM server listening on " + shownHost + ":" + std::to_string(boundPort_) +
             " (TLS, CN=" + config_.serverDNSName + ")");
    return boundPort_;
}

void MorvaneMDMServer::stop() {
    if (!runtime_ || !runtime_->thread.joinable()) return;
    Runtime* rt = runtime_.get();
    // Joining from the server's own thread would wait for itself.
    assert(std::this_thread::get_id() != rt->threadID && "stop() called on the MDM server's own thread");
    if (std::this_thread::get_id() == rt->threadID) return;
    asio::post(rt->io, [this, rt] {
        rt->stopping = true;
        boost::system::error_code ignored;
        rt->acceptor->close(ignored);
        trace("listener", "cancelled");
        // Copied first: a connection leaves the map as its loop ends.
        const auto open = rt->open;
        for (const auto& [id, connection] : open)
            connection->close();
    });
    rt->thread.join();
}

} // namespace morvane
