// One device check-in ("POST /checkin", a signed TokenUpdate plist) on a kept-alive TLS
// connection to the guest MDM server, against a bare request on the same connection that the
// server refuses before any MDM work (an unsigned "GET", which the strict server answers 403
// without parsing a plist or checking a signature). The body is signed once, as a device signs
// it before sending. Goal: the check-in at most 2x the bare round trip. Beside the ratio: the
// server's own answer to a check-in, and of that the signature's check alone, both as the server
// makes it for the device it has seen before (device_verify_us) and whole, with nothing kept
// (verify_us).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CodingBenchSupport.h"
#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMCommandQueue.h"
#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneCore/MDM/MDMPlist.h"
#include "MorvaneCore/MDM/MDMProfileSigning.h"
#include "MorvaneCore/MDM/MDMServer.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/Date.h"

using namespace morvane;

namespace {

const std::string mdmBenchDNS = "mdm.morvane.test";

// A blocking TLS client on one connection, checking the server's leaf against the root.
class MDMBenchClient {
public:
    MDMBenchClient(const MDMCertificate& root, std::uint16_t port) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        const std::string pem = root.pem() + "\n";
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), cert);
        X509_free(cert);
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);

        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        SSL_set_tlsext_host_name(ssl_.get(), mdmBenchDNS.c_str());
        SSL_set1_host(ssl_.get(), mdmBenchDNS.c_str());
        connected_ = SSL_connect(ssl_.get()) == 1;
    }
    ~MDMBenchClient() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    // The status of the answer, or -1 when the exchange failed.
    int exchange(const std::string& request) {
        if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return -1;
        std::string head;
        char byte = 0;
        while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
            if (SSL_read(ssl_.get(), &byte, 1) != 1) return -1;
            head += byte;
        }
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        std::vector<char> body(length);
        for (std::size_t got = 0; got < length;) {
            const int n = SSL_read(ssl_.get(), body.data() + got, static_cast<int>(length - got));
            if (n <= 0) return -1;
            got += static_cast<std::size_t>(n);
        }
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
    }

private:
    struct ContextFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SSLFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL_CTX, ContextFree> ctx_;
    std::unique_ptr<SSL, SSLFree> ssl_;
    int fd_ = -1;
    bool connected_ = false;
};

void BM_MDMCheckInVersusBareTLSRequest(benchmark::State& state) {
    const MDMCertificateAuthority ca = MDMCertificateAuthority::generate("Morvane MDM Root CA", "Morvane", 10,
                                                                         Date::now(), {mdmBenchDNS, {}});
    const MDMDeviceIdentity device = MDMDeviceIdentity::issue(ca, "Morvane Guest", Date::now());
    const MDMConfiguration config = MDMConfiguration::generate(mdmBenchDNS, 0, "Morvane", "Morvane Guest",
                                                               "0f8a3c2e-1111-4222-8333-444455556666");
    MorvaneMDMServer server(config, ca, device, std::make_shared<MDMCommandQueue>(), true, nullptr, {});
    const std::uint16_t port = server.start("127.0.0.1", {});

    const std::vector<std::uint8_t> body =
        MDMPlist::serialize({{"MessageType", MDMPlistObject(std::string("TokenUpdate"))},
                             {"UDID", MDMPlistObject(std::string("UDID-1234567890"))},
                             {"Topic", MDMPlistObject(std::string("com.morvane.mdm"))}});
    const std::string signature = base64::encode(MDMSignatureVerifier::sign(body, device));
    const std::string host = "Host: " + mdmBenchDNS + ":" + std::to_string(port) + "\r\n";
    const std::string checkIn =
        "POST /checkin HTTP/1.1\r\n" + host +
        "Content-Type: application/x-apple-aspen-mdm-checkin\r\nMdm-Signature: " + signature +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        std::string(body.begin(), body.end());
    const std::string bare = "GET /checkin HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";

    MDMBenchClient client(ca.rootCertificate(), port);
    if (!client.connected() || client.exchange(checkIn) != 200 || client.exchange(bare) != 403) {
        state.SkipWithError("the MDM server did not answer as expected");
        server.stop();
        return;
    }
    double checkIns = 0, bares = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto bareStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client.exchange(bare));
        bares += bench::secondsSince(bareStart);

        const auto checkInStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client.exchange(checkIn));
        checkIns += bench::secondsSince(checkInStart);
        ++n;
    }
    {
        MorvaneMDMServer::HTTPRequest routed{"POST", "/checkin", {{"mdm-signature", signature}}, body};
        const auto routeStart = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(server.route(routed, 1));
        state.counters["route_us"] = bench::secondsSince(routeStart) / 200 * 1e6;
        const auto raw = MDMSignatureVerifier::sign(body, device);
        const auto verifyStart = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(MDMSignatureVerifier::verify(body, raw, ca, &device.certificate));
        state.counters["verify_us"] = bench::secondsSince(verifyStart) / 200 * 1e6;
        const MDMDeviceSignatureVerifier deviceVerifier(ca, device.certificate);
        benchmark::DoNotOptimize(deviceVerifier.verify(body, raw, Date::now()));
        const auto deviceVerifyStart = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(deviceVerifier.verify(body, raw, Date::now()));
        state.counters["device_verify_us"] = bench::secondsSince(deviceVerifyStart) / 200 * 1e6;
        const auto parseStart = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(MDMPlist::parse(body));
        state.counters["parse_us"] = bench::secondsSince(parseStart) / 200 * 1e6;
    }
    state.counters["checkin_us"] = checkIns / n * 1e6;
    state.counters["bare_tls_us"] = bares / n * 1e6;
    state.counters["checkin_over_bare"] = checkIns / bares;
    server.stop();
}
BENCHMARK(BM_MDMCheckInVersusBareTLSRequest)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
