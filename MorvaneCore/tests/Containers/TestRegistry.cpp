/*
 * Builds small OCI images on disk and serves them to tests through a real docker-registry process,
 * behind a TLS front that demands bearer tokens. TestImageLayout stores blobs under their own
 * SHA-256 and lists named ones in index.json; push copies a listed image straight into the
 * registry with skopeo, past the front. A client request arrives in handle, which issues tokens at
 * the realm path, answers 401 to /v2/ calls without a known token, offers the others to an
 * optional intercept and lets proxy fetch what remains. Settings and tokens are shared under
 * mutex_, so a test can change them between requests.
 */
#include "TestRegistry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SecureRandom.h"

namespace morvane::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The result is the 7-character prefix and 64 lowercase hex digits, high nibble first, so a byte
// 0xa3 adds "a3". blobFile relies on the length of that prefix.
std::string sha256(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "sha256:";
    for (unsigned i = 0; i < length; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

// Each random byte supplies one hex digit from its low four bits: 0x5c adds 'c'. A token is thus
// "tok-" and 16 digits.
std::string randomToken() {
    std::array<std::byte, 16> bytes;
    secureRandomBytes(bytes);
    std::string text;
    for (auto b : bytes)
        text += "0123456789abcdef"[std::to_integer<unsigned>(b) & 15];
    return "tok-" + text;
}

void writeFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // One check covers a failed open too, since writing to a stream that did not open leaves it
    // failed.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A tar archive of regular files (ustar), owned by root, dated at the epoch.
std::string tarOf(const std::map<std::string, std::string>& files) {
    // The map yields names in sorted order and the metadata is fixed, so equal files give equal
    // bytes and therefore the same layer digest.
    std::string archive;
    for (const auto& [name, content] : files) {
        std::array<char, 512> header{};
        // The name field holds 100 bytes and snprintf keeps one for the terminator, so names must
        // be at most 99 bytes long.
        std::snprintf(header.data(), 100, "%s", name.c_str());
        std::snprintf(header.data() + 100, 8, "%07o", 0644);
        std::snprintf(header.data() + 108, 8, "%07o", 0);
        std::snprintf(header.data() + 116, 8, "%07o", 0);
        // Numbers in the header are octal text. A 700-byte file is written as "00000001274",
        // eleven digits and a terminator.
        std::snprintf(header.data() + 124, 12, "%011zo", content.size());
        std::snprintf(header.data() + 136, 12, "%011o", 0);
        // The checksum is defined over the header with its own field read as eight spaces, so the
        // spaces must be in place before the sum. The final value then overwrites them with six
        // digits and a NUL, leaving the last space.
        std::memset(header.data() + 148, ' ', 8);
        header[156] = '0';
        std::memcpy(header.data() + 257, "ustar", 6);
        std::memcpy(header.data() + 263, "00", 2);
        unsigned sum = 0;
        for (char c : header)
            sum += static_cast<unsigned char>(c);
        std::snprintf(header.data() + 148, 8, "%06o", sum);
        archive.append(header.data(), header.size());
        archive += content;
        // Content is padded to whole 512-byte blocks: 700 bytes get 324 zeros, while 1024 bytes or
        // an empty file get none because of the outer modulo.
        archive.append((512 - content.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of the archive.
    archive.append(1024, '\0');
    return archive;
}

// Binding with sin_port left at zero makes the kernel choose a port, which getsockname then reads
// back. The socket is closed again so that the registry process can bind the port itself.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Starts argv[0], looked up in PATH, with stdout and stderr both sent to output. The caller keeps
// its own copy of output to close and must wait for the returned pid. A program that cannot be
// executed shows up as exit status 127, not as an exception here.
pid_t spawn(const std::vector<std::string>& argv, int output) {
    // The argument array is built before the fork, because a child forked from a threaded process
    // should not allocate memory before exec. It borrows the strings in argv.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::setpgid(0, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

} // namespace

// Returns the exit status with stdout and stderr merged in one string, or -1 as the status when a
// signal ended the program.
std::pair<int, std::string> runProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag, so output still arrives.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(argv, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    // Reading goes on to end of file before waitpid, since a program that fills the pipe would
    // otherwise block and never exit. End of file needs the parent's write end closed first.
    for (;;) {
        const auto got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, std::size_t(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// ---- the layout ----

TestImageLayout::TestImageLayout(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "blobs" / "sha256");
    writeFileBytes(dir_ / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    // An existing index is kept, so opening the same directory again preserves the images listed
    // in it.
    if (!fs::exists(dir_ / "index.json"))
        writeFileBytes(dir_ / "index.json", R"({"schemaVersion":2,"manifests":[]})");
}

// Blobs are addressed by content: writing the same bytes twice rewrites the same file and returns
// the same digest.
std::string TestImageLayout::writeBlob(const std::string& bytes) {
    const auto digest = sha256(bytes);
    writeFileBytes(blobFile(digest), bytes);
    return digest;
}

fs::path TestImageLayout::blobFile(const std::string& digest) const {
    // Drops the 7 characters of "sha256:" to get the bare hex file name.
    return dir_ / "blobs" / "sha256" / digest.substr(7);
}

void TestImageLayout::list(const std::string& name, const std::string& mediaType, const std::string& digest,
                           std::size_t size) {
    auto index = JSONValue::parse(contentOf(dir_ / "index.json"));
    JSONArray manifests = *index["manifests"]->arrayValue();
    manifests.push_back(JSONValue::object(
        {{"mediaType", mediaType},
         {"digest", digest},
         {"size", std::int64_t(size)},
         {"annotations", JSONValue::object({{"org.opencontainers.image.ref.name", name}})}}));
    index.mutableObject()->set("manifests", std::move(manifests));
    writeFileBytes(dir_ / "index.json", index.canonicalString());
}

// Blobs are written from the inside out, layer, config, manifest, because each one records the
// digest of the one before it.
TestImageLayout::Image TestImageLayout::addImage(const std::string& name,
                                                 const std::map<std::string, std::string>& files,
                                                 const std::string& architecture,
                                                 const std::vector<std::string>& env) {
    Image image;
    const auto layer = tarOf(files);
    image.layerDigest = writeBlob(layer);
    JSONArray envJSON;
    for (const auto& item : env)
        envJSON.emplace_back(item);
    // The layer is an uncompressed tar, so its diff_id, the digest of the unpacked layer, equals
    // its blob digest. Compressing the layer would make the two differ.
    const auto config =
        JSONValue::object(
            {{"architecture", architecture},
             {"os", "linux"},
             {"config", JSONValue::object({{"Env", JSONValue(envJSON)}})},
             {"rootfs",
              JSONValue::object({{"type", "layers"}, {"diff_ids", JSONValue::array({image.layerDigest})}})}})
            .canonicalString();
    image.configDigest = writeBlob(config);
    image.manifestBytes =
        JSONValue::object(
            {{"schemaVersion", 2},
             {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
             {"config", JSONValue::object({{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                           {"digest", image.configDigest},
                                           {"size", std::int64_t(config.size())}})},
             {"layers",
              JSONValue::array({JSONValue::object({{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                                   {"digest", image.layerDigest},
                                                   {"size", std::int64_t(layer.size())}})})}})
            .canonicalString();
    image.manifestDigest = writeBlob(image.manifestBytes);
    image.manifestSize = std::int64_t(image.manifestBytes.size());
    // An image without a name stays out of index.json but its blobs exist, so addIndex can still
    // refer to it by digest.
    if (!name.empty())
        list(name, "application/vnd.oci.image.manifest.v1+json", image.manifestDigest,
             image.manifestBytes.size());
    return image;
}

// Writes a multi-platform index over manifests already stored in this layout. The architecture
// comes from each pair and is not compared with the one in the image's config.
std::string TestImageLayout::addIndex(const std::string& name,
                                      const std::vector<std::pair<Image, std::string>>& images) {
    JSONArray entries;
    for (const auto& [image, architecture] : images)
        entries.push_back(JSONValue::object(
            {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
             {"digest", image.manifestDigest},
             {"size", image.manifestSize},
             {"platform", JSONValue::object({{"architecture", architecture}, {"os", "linux"}})}}));
    const auto index = JSONValue::object({{"schemaVersion", 2},
                                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                          {"manifests", JSONValue(entries)}})
                           .canonicalString();
    const auto digest = writeBlob(index);
    list(name, "application/vnd.oci.image.index.v1+json", digest, index.size());
    return digest;
}

// ---- the registry ----

TestRegistry::TestRegistry() : issued_(ca_.issue()) {
    registryPort_ = freePort();
    const auto config = dir_.path / "config.yml";
    // The registry listens on loopback only, with TLS and no authentication of its own; handle
    // does the token checks. The log level matters, as the wait below looks for "listening on",
    // which is logged at info.
    writeFileBytes(config, "version: 0.1\n"
                           "log:\n  level: info\n  accesslog:\n    disabled: true\n"
                           "storage:\n  filesystem:\n    rootdirectory: " +
                               (dir_.path / "storage").string() +
                               "\n  delete:\n    enabled: true\n"
                               "http:\n  addr: 127.0.0.1:" +
                               std::to_string(registryPort_) +
                               "\n  tls:\n    certificate: " + issued_.certificateFile.string() +
                               "\n    key: " + issued_.keyFile.string() + "\n");
    fs::create_directories(dir_.path / "certs");
    // skopeo takes files ending in .crt in its certificate directory as CAs to trust, so the
    // extension must stay.
    fs::copy_file(ca_.certificateFile(), dir_.path / "certs" / "ca.crt");

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    registry_ = spawn({"docker-registry", "serve", config.string()}, pipeFds[1]);
    ::close(pipeFds[1]);
    // The registry says when it listens; its output is drained until it ends.
    auto ready = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    // The buffer, flag and lock are shared pointers copied into the thread, which keeps using them
    // after the constructor has returned.
    auto output = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    registryOutput_ = std::thread([fd = pipeFds[0], ready, output, done] {
        char buffer[4096];
        for (;;) {
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // The lock is taken after the read, so a quiet registry does not keep the waiting
            // constructor out.
            std::lock_guard lock(ready->first);
            if (got <= 0) {
                *done = true;
                ready->second.notify_all();
                break;
            }
            output->append(buffer, std::size_t(got));
            ready->second.notify_all();
        }
        ::close(fd);
    });
    {
        std::unique_lock lock(ready->first);
        // The search covers all output so far, so a message split across two reads is still found.
        // The done flag ends the wait early when the process exits.
        const bool listening = ready->second.wait_for(lock, std::chrono::seconds(30), [&] {
            return *done || output->find("listening on") != std::string::npos;
        });
        if (!listening || *done) {
            const auto text = *output;
            lock.unlock();
            throw std::runtime_error("docker-registry did not start: " + text);
        }
    }
    // The front starts last, so a request cannot reach proxy before the registry listens.
    front_ = std::make_unique<TestHTTPServer>([this](TestHTTPExchange& exchange) { handle(exchange); },
                                              serverTLSContext(issued_));
}

TestRegistry::~TestRegistry() {
    // The order matters: the front's handler uses this object and the registry, so it goes first.
    // Ending the registry then closes its side of the pipe, which lets the draining thread finish
    // and be joined.
    front_.reset();
    // kill with zero or a negative pid would signal whole groups of processes.
    if (registry_ > 0) {
        ::kill(registry_, SIGTERM);
        int status = 0;
        ::waitpid(registry_, &status, 0);
    }
    if (registryOutput_.joinable()) registryOutput_.join();
}

// Applies to token requests from now on; tokens already issued stay accepted. allowAnonymous
// counts only for requests that carry no Authorization header.
void TestRegistry::setCredentials(std::string user, std::string password, bool allowAnonymous) {
    std::lock_guard lock(mutex_);
    credentials_ = std::make_pair(std::move(user), std::move(password));
    allowAnonymous_ = allowAnonymous;
}

// Sets the JSON member that carries the token in the reply, for example "access_token".
void TestRegistry::setTokenKey(std::string key) {
    std::lock_guard lock(mutex_);
    tokenKey_ = std::move(key);
}

// An empty realm restores the address derived from the request's Host header. Any other value
// needs a path after the host, because handle matches token requests by that path.
void TestRegistry::setRealm(std::string realm) {
    std::lock_guard lock(mutex_);
    realm_ = std::move(realm);
}

// The intercept returns true once it has answered the exchange, and false to let normal handling
// continue. It sees /v2/ requests only after their token was accepted, but other paths without a
// token check.
void TestRegistry::setIntercept(std::function<bool(TestHTTPExchange&)> intercept) {
    std::lock_guard lock(mutex_);
    intercept_ = std::move(intercept);
}

// Talks to the registry's own port, so no token is needed. With --all every image of an index is
// copied, and --preserve-digests makes the copy fail rather than change a manifest, so digests
// from the layout stay valid in the registry.
void TestRegistry::push(const TestImageLayout& layout, const std::string& name,
                        const std::string& repositoryAndTag) {
    const auto [status, output] = runProgram(
        {"skopeo", "--insecure-policy", "copy", "--quiet", "--all", "--preserve-digests", "--dest-cert-dir",
         (dir_.path / "certs").string(), "oci:" + layout.dir().string() + ":" + name,
         "docker://127.0.0.1:" + std::to_string(registryPort_) + "/" + repositoryAndTag});
    if (status != 0) throw std::runtime_error("skopeo copy failed: " + output);
}

void TestRegistry::handle(TestHTTPExchange& exchange) {
    const auto& request = exchange.request();
    const auto authorization = request.header("Authorization");
    std::string realm;
    {
        std::lock_guard lock(mutex_);
        // Like a real registry, it names itself as the client reached it.
        const auto asked = request.header("Host").empty() ? host() : request.header("Host");
        realm = realm_.empty() ? "https://" + asked + "/token" : realm_;
    }
    auto realmPath = realm.substr(realm.find('/', std::string_view("https://").size()));
    realmPath = realmPath.substr(0, realmPath.find('?'));
    // Requiring a '?' or an exact match keeps a path such as "/tokens" from being taken for
    // "/token".
    if (request.target.starts_with(realmPath + "?") || request.target == realmPath) {
        std::unique_lock lock(mutex_);
        // A request that sends credentials is judged by them alone: a wrong password is refused
        // even when anonymous access is allowed, and so is any header when no credentials are set.
        bool allowed = authorization.empty() ? allowAnonymous_ : false;
        if (!authorization.empty() && credentials_)
            allowed =
                authorization == "Basic " + base64::encode(credentials_->first + ":" + credentials_->second);
        if (!allowed) {
            lock.unlock();
            exchange.respond(401, {{"Content-Type", "application/json"}},
                             R"({"errors":[{"code":"UNAUTHORIZED"}]})");
            return;
        }
        const auto token = randomToken();
        tokens_.insert(token);
        // The lifetime is only told to the client; later requests are checked for membership in
        // tokens_. A token is not tied to a user or repository either.
        const auto body = JSONValue::object({{tokenKey_, token}, {"expires_in", 300}}).canonicalString();
        lock.unlock();
        exchange.respond(200, {{"Content-Type", "application/json"}}, body);
        return;
    }
    std::function<bool(TestHTTPExchange&)> intercept;
    if (!request.target.starts_with("/v2/")) {
        {
            std::lock_guard lock(mutex_);
            intercept = intercept_;
        }
        // Outside /v2/ there is nothing to proxy, so a request the intercept declines ends in 404.
        if (!intercept || !intercept(exchange)) exchange.respond(404);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // "Bearer " has 7 characters. The challenge sends the client to the realm worked out
        // above, where it can fetch a token and try again.
        if (!authorization.starts_with("Bearer ") || !tokens_.count(authorization.substr(7))) {
            exchange.respond(
                401, {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"" + host() + "\""}});
            return;
        }
        // A copy is taken so that the intercept runs without the mutex and may call the setters
        // itself.
        intercept = intercept_;
    }
    if (intercept && intercept(exchange)) return;
    proxy(exchange);
}

// Opens a new TLS connection for each request and blocks until the whole response is in memory.
// Connection and read errors leave as exceptions.
void TestRegistry::proxy(TestHTTPExchange& exchange) {
    const auto& request = exchange.request();
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_.certificateFile().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), registryPort_});
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> forwarded{request.method == "HEAD" ? http::verb::head : http::verb::get,
                                               request.target, 11};
    forwarded.set(http::field::host, "localhost:" + std::to_string(registryPort_));
    // Accept is passed on because the registry uses it to choose the manifest type. The client's
    // token is not, as the registry asks for none.
    if (const auto accept = request.header("Accept"); !accept.empty())
        forwarded.set(http::field::accept, accept);
    http::write(stream, forwarded);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default response limit to 256 MiB so that larger layers pass; a bigger body
    // makes the read throw.
    parser.body_limit(256 << 20);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    TestHeaders headers;
    // Only these two headers go back to the client. Beast has no constant for
    // Docker-Content-Digest, so it is compared as text, with exact case.
    for (const auto& field : response)
        if (field.name() == http::field::content_type || field.name_string() == "Docker-Content-Digest")
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    exchange.respond(int(response.result_int()), headers, response.body());
}

} // namespace morvane::testing
