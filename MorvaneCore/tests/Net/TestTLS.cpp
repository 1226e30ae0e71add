/*
 * Makes throwaway certificates and runs a small loopback HTTP server, with or without TLS, for
 * client tests. The CA signs itself on construction, then signs leaves that go to PEM files, and
 * the server's TLS context loads them from there. The server has one accepting thread plus one
 * thread per connection, which reads requests, records them and hands each to the test's handler.
 * Counters, requests and open descriptors sit in one structure behind one mutex. A change to them
 * raises a change count and wakes the waiters, which is what the waiting methods rely on.
 */
#include "TestTLS.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;

// ---- certificates ----

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Throws rather than returning a status, so the unique_ptr owners above release their OpenSSL
// objects as the stack unwinds.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key and "keyid" copies the issuer's key identifier. The public key must
// therefore be set on the certificate before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "an extension");
    // The certificate takes its own copy, appended at the end for -1, so the extension is still
    // ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` under `commonName`, valid from an hour ago for a month (or until
// yesterday when expired), signed by the issuer (itself when none).
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, bool expired) {
    // What this returns has no issuer, extensions or signature yet. The caller adds the issuer and
    // extensions first and signs last, because the signature covers them.
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // With the top bit cleared, a first byte of 0xff becomes 0x7f and the serial stays below 2^63,
    // so its DER form fits in eight bytes without a leading zero.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    const long day = 24 * 60 * 60;
    // The offsets are seconds from now. An expired certificate is valid from 48 to 24 hours ago,
    // so its window is well formed and merely past. The others start an hour back, which leaves
    // room for a clock slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), expired ? -2 * day : -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), expired ? -day : 30 * day);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return certificate;
}

void writePEM(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening a PEM file");
    // A non-null certificate decides what is written and the key is then ignored. The null cipher
    // and passphrase arguments leave a private key unencrypted.
    const bool ok = certificate ? PEM_write_X509(file, certificate) == 1
                                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the result is checked, since the throw would otherwise leak the file handle.
    std::fclose(file);
    check(ok, "writing a PEM file");
}

} // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestCA::Keys {
    Key key;
    Certificate certificate;
};

TestCA::TestCA(const std::string& commonName) : dir_("morvane-test-ca"), keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = newCertificate(keys_->key.get(), commonName, false);
    X509* ca = keys_->certificate.get();
    // Issuer and subject are the same name, which with the signature by its own key below makes
    // this a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaves' "keyid:always" copies this identifier from the CA, so without it building their
    // authority key identifier would fail.
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure, hence the comparison with zero.
    check(X509_sign(ca, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
    certificateFile_ = dir_.path / "ca.pem";
    writePEM(certificateFile_, ca, nullptr);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Keys
// type.
TestCA::~TestCA() = default;

TestCA::Issued TestCA::issue(const Subject& subject) const {
    const auto key = newKey();
    // A subject with only IP addresses has no DNS name to borrow, so it gets a fixed common name.
    const std::string commonName = subject.dnsNames.empty() ? "test server" : subject.dnsNames.front();
    auto certificate = newCertificate(key.get(), commonName, subject.expired);
    X509* ca = keys_->certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca));
    addExtension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), ca, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const auto& name : subject.dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : subject.ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    if (!names.empty()) addExtension(certificate.get(), ca, NID_subject_alt_name, names);
    check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a server certificate");
    // The counter rises before use, so the first pair is server-1.pem and server-1.key, and later
    // certificates from this CA do not overwrite earlier ones.
    const auto stem = dir_.path / ("server-" + std::to_string(++issued_));
    Issued issued{stem.string() + ".pem", stem.string() + ".key"};
    writePEM(issued.certificateFile, certificate.get(), nullptr);
    writePEM(issued.keyFile, nullptr, key.get());
    return issued;
}

// The certificate is loaded before the key, so that loading the key also checks that the two
// match. Either call throws on failure.
std::shared_ptr<ssl::context> serverTLSContext(const TestCA::Issued& issued) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain_file(issued.certificateFile.string());
    context->use_private_key_file(issued.keyFile.string(), ssl::context::pem);
    return context;
}

ScopedTrustedCA::ScopedTrustedCA(const std::filesystem::path& certificateFile) {
    // Copied into a string before setenv runs, as changing the variable may invalidate the pointer
    // getenv returned.
    if (const char* value = std::getenv("SSL_CERT_FILE")) earlier_ = value;
    ::setenv("SSL_CERT_FILE", certificateFile.c_str(), 1);
}

ScopedTrustedCA::~ScopedTrustedCA() {
    // An absent variable and an empty one are kept apart: no saved value means it is removed
    // again, not set to "". The environment belongs to the whole process, so nested scopes must
    // end in reverse order.
    if (earlier_)
        ::setenv("SSL_CERT_FILE", earlier_->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

// ---- requests ----

namespace {

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has. The casts matter since tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A coarse phrase: 302 also gets "OK" and 404 gets "Error". Clients go by the number.
std::string reasonFor(int status) {
    return status < 400 ? "OK" : "Error";
}

// Stops short of the blank line that ends a head, so that the callers can still append their
// framing header.
std::string headText(int status, const TestHeaders& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    return head;
}

char hexDigit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

// Builds the digits from the lowest up, inserting each in front: 300 yields c, then 2, then 1,
// giving "12c". The loop tests at its end so that zero gives "0" and not an empty string.
std::string hex(std::size_t value) {
    std::string text;
    do {
        text.insert(text.begin(), hexDigit(static_cast<unsigned>(value)));
        value >>= 4;
    } while (value != 0);
    return text;
}

} // namespace

// A missing header and one with an empty value look alike here; count tells them apart.
std::string TestHTTPRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return {};
}

std::size_t TestHTTPRequest::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& header) { return sameName(header.first, name); }));
}

// ---- the server ----

struct TestHTTPServer::Shared {
    asio::io_context io;
    // Declared after the io_context it refers to, so it is destroyed before it.
    asio::ip::tcp::acceptor acceptor{io};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Set once by the destructor and read by the accept loop, both under the mutex.
    bool stopping = false;
    std::vector<TestHTTPRequest> requests;
    std::size_t accepted = 0;
    std::size_t closed = 0;
    std::size_t failedHandshakes = 0;
    std::uint64_t bytesWritten = 0;
    // Start of the piece being written, empty when none is. There is one slot for the whole
    // server, not one per connection.
    std::optional<std::chrono::steady_clock::time_point> writePendingSince;
    std::list<std::thread> connections;
    std::vector<int> sockets; // open connection descriptors, shut down to stop
    // Rises with each recorded change, so a waiter can tell that something happened even if it
    // missed the notification.
    std::uint64_t changes = 0;

    // The change runs with the mutex held, so it must not call note or the server's public
    // getters, which would lock the same mutex again.
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
            ++changes;
        }
        changed.notify_all();
    }
};

TestHTTPServer::TestHTTPServer(Handler handler, std::shared_ptr<ssl::context> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)), shared_(std::make_unique<Shared>()) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    shared_->acceptor.open(endpoint.protocol());
    shared_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    shared_->acceptor.bind(endpoint);
    shared_->acceptor.listen();
    // Port 0 let the system choose, so the real number is known only after bind.
    port_ = shared_->acceptor.local_endpoint().port();
    // Started last, because the loop uses the members set up above. The socket already listens, so
    // a client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHTTPServer::~TestHTTPServer() {
    {
        // Under the lock a new connection is either already listed, and shut down here, or finds
        // stopping set and is dropped by the accept loop.
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // Shutting the descriptors down wakes every blocked accept, read and write.
        ::shutdown(shared_->acceptor.native_handle(), SHUT_RDWR);
        for (int socket : shared_->sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    // The accepting thread goes first, as it alone adds to the connection list walked next. The
    // lock is released by now because each connection takes it once more to sign off.
    acceptor_.join();
    for (auto& connection : shared_->connections)
        connection.join();
}

std::string TestHTTPServer::url(std::string_view path, std::string_view host) const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
}

std::vector<TestHTTPRequest> TestHTTPServer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

std::size_t TestHTTPServer::connectionsAccepted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->accepted;
}

std::size_t TestHTTPServer::connectionsClosed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

// A connection whose handshake fails also counts as accepted and, once its thread has finished, as
// closed.
std::size_t TestHTTPServer::failedHandshakes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failedHandshakes;
}

std::uint64_t TestHTTPServer::bytesWritten() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->bytesWritten;
}

bool TestHTTPServer::waitUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // The condition reads the server through its own locking; a change made while it runs
        // shows in the count, so that it is looked at again rather than waited past.
        const auto seen = shared_->changes;
        lock.unlock();
        // Run without the mutex, since the getters a condition calls lock it themselves. It is
        // checked at least once, even with a bound of zero.
        const bool holds = condition();
        lock.lock();
        if (holds) return true;
        if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->changes != seen; }))
            return false;
    }
}

// A write that begins after the call can only count if the bound is longer than the stall.
bool TestHTTPServer::waitForStalledWrite(std::chrono::milliseconds stall,
                                         std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(shared_->mutex);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (shared_->writePendingSince && now - *shared_->writePendingSince >= stall) return true;
        // No change is announced while a write stays blocked, so the wait looks again at the
        // moment the pending write would count as stalled.
        const auto recheck = shared_->writePendingSince ? *shared_->writePendingSince + stall : now + stall;
        shared_->changed.wait_until(lock, std::min(recheck, deadline));
    }
    return false;
}

bool TestHTTPServer::countedWrite(const std::function<bool(std::string_view)>& write,
                                  std::string_view bytes) {
    // Small pieces let the byte count show progress within a large body: 150,000 bytes go out as
    // 65,536, 65,536 and 18,928.
    constexpr std::size_t piece = 64 * 1024;
    while (!bytes.empty()) {
        const auto part = bytes.substr(0, piece);
        shared_->note([&] { shared_->writePendingSince = std::chrono::steady_clock::now(); });
        // Done outside the lock: a blocked write would otherwise hold up the getters, the waiters
        // and the destructor that has to wake it.
        const bool ok = write(part);
        shared_->note([&] {
            // Cleared on failure too, so that a dead connection is not taken for a stalled one. A
            // failed piece adds nothing to the count, even if part of it was sent.
            shared_->writePendingSince.reset();
            if (ok) shared_->bytesWritten += part.size();
        });
        if (!ok) return false;
        bytes.remove_prefix(part.size());
    }
    return true;
}

void TestHTTPExchange::respond(int status, const TestHeaders& headers, std::string_view body) {
    writeRaw(headText(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             std::string(body));
}

void TestHTTPExchange::startChunks(int status, const TestHeaders& headers) {
    writeRaw(headText(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

void TestHTTPExchange::writeChunk(std::string_view data) {
    if (data.empty()) return; // an empty chunk would end the body
    writeRaw(hex(data.size()) + "\r\n" + std::string(data) + "\r\n");
}

void TestHTTPExchange::endChunks() {
    writeRaw("0\r\n\r\n");
}

void TestHTTPExchange::writeRaw(std::string_view bytes) {
    // The handler is not told of a failed write; the connection simply ends once it returns.
    if (!server_.countedWrite(write_, bytes)) closeAfter_ = true;
}

void TestHTTPServer::acceptLoop() {
    for (;;) {
        boost::system::error_code error;
        asio::ip::tcp::socket socket(shared_->io);
        // Blocks without the lock; the mutex is taken only once accept has returned.
        shared_->acceptor.accept(socket, error);
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        if (error) continue;
        // Without it a head and a body written apart wait out the client's delayed ACK.
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        const std::size_t number = ++shared_->accepted;
        shared_->sockets.push_back(socket.native_handle());
        ++shared_->changes;
        // Announced directly and not through note, which would lock the mutex already held here.
        shared_->changed.notify_all();
        shared_->connections.emplace_back([this, number, socket = std::move(socket)]() mutable {
            const int descriptor = socket.native_handle();
            // Whether the connection ends without TLS's close notice.
            auto serve = [&](auto& stream, std::string serverName) -> bool {
                // Lives across requests, because a read may take in the start of the next one and
                // those bytes must not be lost.
                boost::beast::flat_buffer buffer;
                for (;;) {
                    // A parser handles a single message, so each turn needs a new one.
                    http::request_parser<http::string_body> parser;
                    // Raised to 1 GiB, with 64 KiB for the head, so that large test uploads are
                    // not refused by Beast's smaller defaults.
                    parser.body_limit(std::uint64_t(1) << 30);
                    parser.header_limit(64 * 1024);
                    boost::system::error_code readError;
                    http::read(stream, buffer, parser, readError);
                    // The ordinary end as well: the client closed, or the destructor shut the
                    // socket down.
                    if (readError) return false;
                    const auto& message = parser.get();
                    TestHTTPRequest request;
                    request.method = std::string(message.method_string());
                    request.target = std::string(message.target());
                    for (const auto& field : message)
                        request.headers.emplace_back(std::string(field.name_string()),
                                                     std::string(field.value()));
                    request.body = message.body();
                    request.serverName = serverName;
                    request.connection = number;
                    // Recorded before the handler runs, so a test can see the request while its
                    // handler is still waiting.
                    shared_->note([&] { shared_->requests.push_back(request); });
                    TestHTTPExchange exchange(
                        *this,
                        [&stream](std::string_view bytes) {
                            boost::system::error_code writeError;
                            asio::write(stream, asio::buffer(bytes.data(), bytes.size()), writeError);
                            return !writeError;
                        },
                        std::move(request));
                    handler_(exchange);
                    if (exchange.closeAfter_ || !message.keep_alive()) return exchange.dropped_;
                }
            };
            if (tls_) {
                // Only borrows the socket, which stays with this thread's lambda for the closing
                // steps below.
                ssl::stream<asio::ip::tcp::socket&> stream(socket, *tls_);
                boost::system::error_code handshakeError;
                stream.handshake(ssl::stream_base::server, handshakeError);
                if (handshakeError) {
                    shared_->note([&] { ++shared_->failedHandshakes; });
                } else {
                    // Null when the client sent no name, which is recorded as an empty string.
                    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                    // A TLS server says it closes, so that a body ended by the close is not
                    // taken for one cut short. The notice is sent without waiting for the
                    // client's: a non-blocking socket ends the wait for it at once.
                    if (!serve(stream, name ? name : "")) {
                        boost::system::error_code ignored;
                        socket.non_blocking(true, ignored);
                        stream.shutdown(ignored);
                    }
                }
            } else {
                serve(socket, "");
            }
            shared_->note([&] {
                // Removed from the list in the same locked step that closes it. Once closed, the
                // system may reuse the number, and the destructor could then shut down an
                // unrelated descriptor.
                std::erase(shared_->sockets, descriptor);
                ++shared_->closed;
                boost::system::error_code ignored;
                socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            });
        });
    }
}

} // namespace morvane::testing
