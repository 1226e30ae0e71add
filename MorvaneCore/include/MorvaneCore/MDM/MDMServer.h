#pragma once

// The HTTPS endpoint a guest's MDM client talks to while it is enrolled and while profiles are
// pushed to it: a TLS listener on one host address with a fresh leaf from the MDM's own CA at
// every start, serving keep-alive HTTP/1.1 requests framed by Content-Length to the check-in
// ("/checkin") and command ("/server") endpoints.
//
// An actor: the listener, every connection and every request run on the server's own thread,
// which `start` begins and `stop` (or the destructor) ends; connections interleave there one
// step at a time, the requests of one connection strictly in order. `config`, `queue`,
// `boundPort` and the signature mode may be read (and the mode set) from any thread.
//
// Bounded against whoever can reach the bound address: a request head of at most 64 KiB and 100
// header lines, a body of at most 8 MiB, at most 16 connections at once, a TLS handshake of at
// most 30 seconds and at most 120 seconds of silence on an open connection. A request beyond
// these bounds, or one that cannot be parsed, is answered with a 4xx status and its connection
// closed. `stop` closes every connection along with the listener.
//
// Progress goes to the creator's text sink (and the system log as "[mdm] ..."); the optional
// debug trace gets one line per protocol event under "listener", "tls", "conn", "http", "sig",
// "checkin", "command" and "queue". Neither ever sees a password, a key or a signature's bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMCommandQueue.h"
#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMDebugLog.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneCore/MDM/MDMProfileSigning.h"

namespace morvane {

// The TLS identity of the server: the leaf and its key after a PKCS#12 round trip (exported
// with the profile's exporter, read back with OpenSSL's importer), which proves the pair the
// guest's installer will be handed is one that a standard importer reads.
namespace MDMTLSIdentity {

class TLSError : public std::runtime_error {
public:
    enum class Kind {
        importFailed, // "PKCS#12 import failed: " + OpenSSL's reason
        noIdentity,   // "PKCS#12 import returned no identity"
    };
    TLSError(Kind kind, std::string reason);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Throws what the export throws, or TLSError.
MDMIssuedCertificate serverIdentity(const MDMCertificate& certificate, const MDMPrivateKey& privateKey,
                                    const std::string& password);

} // namespace MDMTLSIdentity

class MorvaneMDMServer {
public:
    struct HTTPRequest {
        std::string method; // as sent, never checked
        std::string path;   // as sent, query included
        // Names trimmed and lower-cased, values trimmed; a later duplicate replaces an earlier one.
        std::map<std::string, std::string> headers;
        std::vector<std::uint8_t> body;
    };

    struct HTTPResponse {
        int status = 200;
        std::string statusText = "OK";
        std::optional<std::string> contentType;
        std::vector<std::uint8_t> body;
        // Written with "Connection: close", and the connection closed after it.
        bool closeAfter = false;
    };

    // What the bytes received so far make.
    struct ParseOutcome {
        enum class Kind { incomplete, request, refused };
        Kind kind = Kind::incomplete;
        HTTPRequest request;  // for `request`
        HTTPResponse refusal; // for `refused`: the answer before the connection is closed
    };

    // "MDM server bind failed: " + the reason.
    class ServerError : public std::runtime_error {
    public:
        static ServerError bindFailed(const std::string& reason);

    private:
        using std::runtime_error::runtime_error;
    };

    using LogSink = std::function<void(const std::string&)>;

    static constexpr std::size_t maxBodyBytes = 8'388'608;
    static constexpr std::size_t maxHeadBytes = 65'536;
    static constexpr std::size_t maxHeaderLines = 100;
    static constexpr std::size_t maxConnections = 16;
    static constexpr std::size_t readChunkBytes = 65'536;

    // Nothing is bound yet. `log` may be empty; it is called on the server's thread.
    MorvaneMDMServer(MDMConfiguration config, MDMCertificateAuthority ca, MDMDeviceIdentity deviceIdentity,
                     std::shared_ptr<MDMCommandQueue> queue, bool requireValidSignature,
                     std::shared_ptr<MDMDebugLog> debug, LogSink log);
    ~MorvaneMDMServer();
    MorvaneMDMServer(const MorvaneMDMServer&) = delete;
    MorvaneMDMServer& operator=(const MorvaneMDMServer&) = delete;

    // Issues the TLS leaf (CN and first SAN the configured DNS name, then `ipSANs`), binds
    // `host` (an IPv4 or IPv6 address as text) on the configured port and starts serving;
    // returns the port bound (the system's choice for a configured port of 0). Blocks for the
    // key generation. Once per server. Throws the CA's error, the identity's, or
    // ServerError::bindFailed (a bad address, a port outside 0–65535, a second start, or the
    // bind itself).
    std::uint16_t start(const std::string& host, const std::vector<std::string>& ipSANs);
    // Closes the listener and every open connection and ends the server's thread; nothing when
    // not started. Must not be called from the server's own thread (the log sink).
    void stop();

    const MDMConfiguration& config() const { return config_; }
    const std::shared_ptr<MDMCommandQueue>& queue() const { return queue_; }
    std::uint16_t boundPort() const { return boundPort_.load(); }
    bool requireValidSignature() const { return requireValidSignature_.load(); }
    void setRequireValidSignature(bool strict) { requireValidSignature_.store(strict); }

    // The answer to one request: the signature check, then "/checkin" or "/server". Runs on the
    // server's thread; a test may call it directly on a server that is not started.
    HTTPResponse route(const HTTPRequest& request, std::uint64_t id);

    // Takes the first request off the front of `buffer` when it is complete; bytes after it
    // stay for the next. Nothing is consumed unless a request is returned.
    static ParseOutcome parseRequest(std::vector<std::uint8_t>& buffer);
    // The bytes of `response` as they go on the wire, head and body together.
    static std::vector<std::uint8_t> responseBytes(const HTTPResponse& response);
    // A one-line preview of a body for log lines: its text with line breaks folded to spaces,
    // or its bytes in hex; "… (N bytes)" appended when it is longer than `limit`.
    static std::string bodyPreview(const std::vector<std::uint8_t>& data, std::size_t limit);

private:
    struct Runtime;

    HTTPResponse handleCheckIn(const HTTPRequest& request, std::uint64_t id);
    HTTPResponse handleCommand(const HTTPRequest& request, std::uint64_t id);
    void progress(const std::string& line) const;
    void trace(const char* category, const std::string& message) const;

    const MDMConfiguration config_;
    const MDMCertificateAuthority ca_;
    const MDMDeviceIdentity deviceIdentity_;
    // Of this CA and device alone: a server of another enrolment starts from nothing.
    const MDMDeviceSignatureVerifier signatureVerifier_;
    const std::shared_ptr<MDMCommandQueue> queue_;
    std::atomic<bool> requireValidSignature_;
    std::atomic<std::uint16_t> boundPort_{0};
    const std::shared_ptr<MDMDebugLog> debug_;
    const LogSink log_;
    std::unique_ptr<Runtime> runtime_;
};

} // namespace morvane
