/*
 * Talks to a container registry over HTTPS to turn an image reference into a checked manifest and
 * blobs on disk. authorize comes first: it yields the Session, holding the reference and a bearer
 * that may be empty, which every later call takes. fetchManifest reads one manifest by tag or
 * digest, platformManifest follows indexes down to the image for one platform, and downloadBlob
 * streams a blob to a file. The answers of the first three are gathered in memory under a size
 * bound, while blob bytes are hashed and written in batches on the blocking executor. The client's
 * methods are const and keep no state between calls beyond the HTTP client and that executor.
 */
#include "MorvaneCore/Containers/OCIRegistryClient.h"

#include <map>
#include <stdexcept>

#include "MorvaneCore/Containers/OCIArtifact.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"
#include "OCIContent.h"

namespace morvane {

namespace asio = boost::asio;
using FetchError = OCIArtifact::FetchError;

namespace {

constexpr std::chrono::seconds requestTimeout{60};
// Lists single manifests and indexes in both the OCI and Docker forms, since a tag may name
// either; the two index types here are the ones isIndexMediaType knows.
constexpr std::string_view manifestAccept = "application/vnd.oci.image.manifest.v1+json,"
                                            "application/vnd.oci.image.index.v1+json,"
                                            "application/vnd.docker.distribution.manifest.v2+json,"
                                            "application/vnd.docker.distribution.manifest.list.v2+json";
// An index may point at further indexes (an attestation list, a per-variant list); deeper than
// this is a loop or a hostile registry.
constexpr int maxIndexDepth = 4;
// Blob bytes are handed to the file in pieces of about this size.
constexpr std::size_t writeBatch = 1 << 20;
// Counts redirects followed, not requests: downloadBlob sends at most six requests, the first and
// five more.
constexpr int maxRedirects = 5;
// Token answers and manifests are read into memory; the distribution API's own manifest limit
// keeps a hostile registry from filling it.
constexpr std::size_t maxDocumentBytes = 4 << 20;

// Header names compare without regard to case, as HTTP requires, and the first match wins. A
// missing header and an empty one both give an empty string, so callers test for emptiness only.
std::string headerValue(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char above 127 may be.
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value;
    }
    return {};
}

// The parameters of a `Bearer` challenge: `realm="…",service="…"`. Absent when the challenge is
// of another scheme or names no realm.
std::optional<std::map<std::string, std::string>> bearerChallenge(std::string_view header) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // The seven characters include the space, so a bare "Bearer" without parameters is no
    // challenge. Parameters are then read from index 7.
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
    std::map<std::string, std::string> params;
    std::size_t i = 7;
    // Each round ends by moving i past an equals sign, so the loop ends on malformed input too.
    // For realm="r",service="s" the first round stores realm as r and stops at the comma, which
    // the next round skips.
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ','))
            ++i;
        const auto eq = header.find('=', i);
        // Trailing text without an equals sign is dropped, and what was read before it is kept.
        if (eq == std::string_view::npos) break;
        auto key = lower(header.substr(i, eq - i));
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        i = eq + 1;
        std::string value;
        if (i < header.size() && header[i] == '"') {
            for (++i; i < header.size() && header[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. A backslash in last place is kept as it is.
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value += header[i];
            }
            // Steps over the closing quote; for an unterminated value i goes past the end, and the
            // loop conditions still hold with that.
            ++i;
        } else {
            while (i < header.size() && header[i] != ',')
                value += header[i++];
        }
        // emplace keeps the first of two parameters with the same name. Keys are in lower case by
        // now, so Realm and realm count as the same.
        params.emplace(std::move(key), std::move(value));
    }
    if (!params.count("realm") || params["realm"].empty()) return std::nullopt;
    return params;
}

// The host (with its port) of an https URL, in lower case; empty when the URL names user
// information, which would let "https://registry@elsewhere/" pass for the registry.
std::string httpsURLHost(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return {};
    const std::string_view rest = url.substr(scheme.size());
    // The authority ends at the first slash, question mark or hash. With none of them
    // find_first_of gives npos and the whole rest is taken.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return {};
    std::string host(authority);
    for (auto& c : host)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// Colon and slash stay unescaped, which a query allows, so a scope such as repository:a/b:pull
// keeps its form.
std::string queryEscaped(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned so that the shift gives an index from 0 to 15 for bytes above 127 as well.
    // A space, 0x20, becomes %20: 0x20 >> 4 is 2 and 0x20 & 15 is 0.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '/') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isIndexMediaType(std::string_view type) {
    return type == "application/vnd.oci.image.index.v1+json" ||
           type == "application/vnd.docker.distribution.manifest.list.v2+json";
}

// Text that fails to parse and valid JSON that is not an object both give nullopt, so callers may
// look up members by name without a further check.
std::optional<JSONValue> parsedObject(std::string_view text) {
    try {
        auto value = JSONValue::parse(text);
        if (value.objectValue()) return value;
    } catch (const JSONError&) {
    }
    return std::nullopt;
}

std::string v2URL(const ImageReference& ref, std::string_view kind, std::string_view what) {
    return "https://" + ref.host + "/v2/" + ref.repository + "/" + std::string(kind) + "/" +
           std::string(what);
}

// The blob's bytes written to its temporary file and hashed, off the network executor.
struct BlobSink {
    // Both members see the same bytes in the same order. take has no lock: downloadBlob waits for
    // each batch before it hands over the next one.
    oci::TempFile file;
    oci::DigestHasher hasher;
    BlobSink(const std::string& destination, std::string_view algorithm)
        : file(destination), hasher(algorithm) {}
    void take(const std::string& bytes) {
        hasher.update(bytes.data(), bytes.size());
        file.write(bytes);
    }
};

// The whole response, its body at most `maxDocumentBytes`.
asio::awaitable<HTTPClientResponse> sendBounded(HTTPSClient& http, HTTPClientRequest request,
                                                const std::string& what) {
    // The body is read piece by piece instead of trusting an announced length. The check follows
    // each append, so memory exceeds the bound by at most one piece; a body of exactly 4194304
    // bytes still passes.
    auto opened = co_await http.open(std::move(request));
    HTTPClientResponse response{opened.status, std::move(opened.headers), {}};
    for (;;) {
        auto piece = co_await opened.body->next();
        if (!piece) break;
        response.body += *piece;
        if (response.body.size() > maxDocumentBytes)
            throw std::runtime_error(what + " is larger than " + std::to_string(maxDocumentBytes >> 20) +
                                     " MiB");
    }
    co_return response;
}

} // namespace

OCIPlatform OCIPlatform::host() {
#if defined(__aarch64__)
    return {"linux", "arm64"};
#else
    return {"linux", "amd64"};
#endif
}

// Decided by the body, an array under "manifests", and not by mediaType, which a registry may
// leave out or misstate.
bool OCIManifestBytes::isIndex() const {
    const auto json = parsedObject(bytes);
    const auto* manifests = json ? (*json)["manifests"] : nullptr;
    return manifests && manifests->arrayValue();
}

// The first entry whose os and architecture both match wins, and its digest is returned for the
// next fetch. Entries lacking a string digest are passed over instead of failing the whole index.
std::optional<std::string> matchIndexEntry(std::string_view indexJSON, const OCIPlatform& platform) {
    const auto json = parsedObject(indexJSON);
    const auto* manifests = json ? (*json)["manifests"] : nullptr;
    if (!manifests || !manifests->arrayValue()) return std::nullopt;
    for (const auto& entry : *manifests->arrayValue()) {
        const auto* digest = entry["digest"];
        const auto* entryPlatform = entry["platform"];
        if (!digest || !digest->stringValue() || !entryPlatform) continue;
        const auto* os = (*entryPlatform)["os"];
        const auto* architecture = (*entryPlatform)["architecture"];
        if (os && os->stringValue() && *os->stringValue() == platform.os && architecture &&
            architecture->stringValue() && *architecture->stringValue() == platform.architecture)
            return *digest->stringValue();
    }
    // No entry for the platform itself: an entry that is an index of its own, with no platform or
    // this one, may hold it.
    for (const auto& entry : *manifests->arrayValue()) {
        const auto* digest = entry["digest"];
        const auto* mediaType = entry["mediaType"];
        if (!digest || !digest->stringValue() || !mediaType || !mediaType->stringValue() ||
            !isIndexMediaType(*mediaType->stringValue()))
            continue;
        if (const auto* entryPlatform = entry["platform"]) {
            const auto* os = (*entryPlatform)["os"];
            const auto* architecture = (*entryPlatform)["architecture"];
            // Only a field that is present and different rules the entry out. A nested index with
            // os linux and no architecture is still followed for linux/arm64.
            const bool other = (os && os->stringValue() && *os->stringValue() != platform.os) ||
                               (architecture && architecture->stringValue() &&
                                *architecture->stringValue() != platform.architecture);
            if (other) continue;
        }
        return *digest->stringValue();
    }
    return std::nullopt;
}

OCIRegistryClient::OCIRegistryClient(std::shared_ptr<HTTPSClient> http, asio::any_io_executor blocking)
    : http_(std::move(http)), blocking_(std::move(blocking)) {}

asio::awaitable<OCIRegistryClient::Session>
OCIRegistryClient::authorize(ImageReference ref, std::optional<RegistryAuth> auth) const {
    // Captures ref by reference, so it must not be called once ref has been moved into the
    // Session. The flag it passes on tells whether the caller gave credentials at all.
    const auto refused = [&] {
        return FetchError::authFailed(ref.host + "/" + ref.repository, auth.has_value());
    };
    const std::string scope = "repository:" + ref.repository + ":pull";
    // The registry's own answer to an unauthenticated request names where its tokens come from;
    // that is often another host (an auth service), not "/token" beside the registry.
    HTTPClientRequest ping;
    ping.url = "https://" + ref.host + "/v2/";
    ping.timeout = requestTimeout;
    auto pinged = co_await sendBounded(*http_, std::move(ping), "the answer of " + ref.host + "/v2/");
    // A registry that answers 200 here asks for no token. The empty bearer makes later requests go
    // out without an Authorization header.
    if (pinged.status == 200) co_return Session{std::move(ref), {}};

    HTTPClientRequest request;
    // The registry's credentials are for the registry: a realm elsewhere is asked without them.
    bool sendCredentials = true;
    std::string realmHost;
    if (const auto challenge = bearerChallenge(headerValue(pinged.headers, "WWW-Authenticate"))) {
        const auto& realm = challenge->at("realm");
        // Credentials travel to the realm, so it must be as private as the registry itself.
        if (!realm.starts_with("https://")) throw refused();
        std::string registryHost = ref.host;
        for (auto& c : registryHost)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        realmHost = httpsURLHost(realm);
        // Ports count in this comparison, as both sides hold the host with its port. A realm that
        // httpsURLHost rejects gives an empty host and so gets no credentials.
        sendCredentials = realmHost == registryHost;
        // A realm may carry a query of its own, in which case the parameters join it with an
        // ampersand: /token becomes /token?service=…, while /token?a=b becomes
        // /token?a=b&service=….
        request.url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
        if (const auto service = challenge->find("service"); service != challenge->end())
            request.url += "service=" + queryEscaped(service->second) + "&";
        request.url += "scope=" + queryEscaped(scope);
    } else {
        request.url = "https://" + ref.host + "/token?service=" + ref.host + "&scope=" + scope;
    }
    request.timeout = requestTimeout;
    const bool withheld = auth && !sendCredentials;
    if (auth && sendCredentials)
        request.headers.emplace_back("Authorization",
                                     "Basic " + base64::encode(auth->username + ":" + auth->password));
    const std::string what = "the token answer of " + ref.host;
    auto response = co_await sendBounded(*http_, std::move(request), what);
    // Credentials held back are reported apart from a plain refusal, with the realm's host, since
    // otherwise the user would look for the fault in a password that was never sent. A realm that
    // grants tokens anonymously still succeeds.
    if (response.status != 200 && withheld)
        throw FetchError::credentialsWithheld(ref.host + "/" + ref.repository, realmHost);
    if (response.status != 200) throw refused();
    const auto json = parsedObject(response.body);
    if (!json) throw refused();
    const auto* token = (*json)["token"];
    // The token protocol lets a server use either name; "token" is preferred and "access_token" is
    // read only when it is absent or not a string.
    if (!token || !token->stringValue()) token = (*json)["access_token"];
    if (!token || !token->stringValue()) throw refused();
    co_return Session{std::move(ref), *token->stringValue()};
}

asio::awaitable<OCIManifestBytes> OCIRegistryClient::fetchManifest(const Session& session,
                                                                   std::string tagOrDigest) const {
    const auto& ref = session.ref;
    // A tag cannot contain a colon, while a digest has one between algorithm and hash, so the
    // colon alone tells them apart.
    const bool byDigest = tagOrDigest.find(':') != std::string::npos;
    const auto missing = [&](int status) {
        return FetchError::manifestMissing(ref.repository + ":" + tagOrDigest, status);
    };
    // Refused before a request is sent, because content under an unsupported algorithm could not
    // be checked against its digest.
    if (byDigest && !isSupportedDigest(tagOrDigest))
        throw std::runtime_error("unsupported manifest digest \"" + tagOrDigest + "\" in " + ref.fullName());
    const std::string what = "the manifest " + ref.repository + ":" + tagOrDigest;
    HTTPClientRequest request;
    request.url = v2URL(ref, "manifests", tagOrDigest);
    request.timeout = requestTimeout;
    request.headers = {{"Accept", std::string(manifestAccept)}};
    if (!session.bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + session.bearer);
    HTTPClientResponse response;
    try {
        response = co_await sendBounded(*http_, std::move(request), what);
    } catch (const HTTPClientError& error) {
        // Only protocol errors become a missing manifest, with -1 in place of an HTTP status.
        // Other kinds pass through unchanged so the caller can tell them apart.
        if (error.kind() != HTTPClientError::Kind::protocol) throw;
        throw missing(-1);
    }
    if (response.status != 200) throw missing(response.status);
    const auto json = parsedObject(response.body);
    if (!json) throw missing(response.status);

    OCIManifestBytes manifest;
    // The digest asked for decides, whatever the header says. By tag, a supported announced digest
    // is checked against the body; without one the digest is computed from the body, so
    // manifest.digest is set on every path.
    if (byDigest) {
        oci::requireDigest(response.body, tagOrDigest, what);
        manifest.digest = tagOrDigest;
    } else if (auto announced = headerValue(response.headers, "Docker-Content-Digest");
               isSupportedDigest(announced)) {
        oci::requireDigest(response.body, announced, what);
        manifest.digest = announced;
    } else {
        manifest.digest = oci::digestOf(response.body);
    }
    const auto* mediaType = (*json)["mediaType"];
    // The document's own mediaType wins over the Content-Type header.
    manifest.mediaType = mediaType && mediaType->stringValue()
                             ? *mediaType->stringValue()
                             : headerValue(response.headers, "Content-Type");
    // Moved last, since the digest steps above still read the body.
    manifest.bytes = std::move(response.body);
    co_return manifest;
}

asio::awaitable<OCIManifestBytes> OCIRegistryClient::platformManifest(const Session& session,
                                                                      const OCIManifestBytes& top,
                                                                      const OCIPlatform& platform) const {
    if (!top.isIndex()) co_return top;
    OCIManifestBytes current = top;
    // With a limit of 4, top may be followed by three nested indexes and then an image manifest.
    // If the fourth fetch is an index again, the loop ends and the error below is thrown.
    for (int depth = 0; depth < maxIndexDepth; ++depth) {
        const auto entry = matchIndexEntry(current.bytes, platform);
        if (!entry)
            throw std::runtime_error(session.ref.fullName() + " has no image for " + platform.os + "/" +
                                     platform.architecture);
        current = co_await fetchManifest(session, *entry);
        if (!current.isIndex()) co_return current;
    }
    throw std::runtime_error("the indexes of " + session.ref.fullName() + " nest deeper than " +
                             std::to_string(maxIndexDepth) + " levels");
}

asio::awaitable<void> OCIRegistryClient::downloadBlob(const Session& session, std::string digest,
                                                      std::string destination, BlobProgress progress) const {
    const auto& ref = session.ref;
    const std::string refText = ref.repository + ":" + ref.tag;
    if (!isSupportedDigest(digest))
        throw std::runtime_error("unsupported blob digest \"" + digest + "\" in " + ref.fullName());
    HTTPClientRequest request;
    request.url = v2URL(ref, "blobs", digest);
    request.timeout = requestTimeout;
    request.headers = {{"Accept", "application/octet-stream"}};
    if (!session.bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + session.bearer);
    HTTPStreamingResponse response;
    // Registries hand blobs to a storage host by redirect; the registry's token stays with the
    // registry.
    for (int hops = 0;; ++hops) {
        try {
            // Passes a copy of the request, because the next hop changes its URL and sends it
            // again.
            response = co_await http_->open(request);
        } catch (const HTTPClientError& error) {
            if (error.kind() != HTTPClientError::Kind::protocol) throw;
            throw FetchError::blobFailed(refText, -1);
        }
        const bool redirected = response.status == 301 || response.status == 302 || response.status == 303 ||
                                response.status == 307 || response.status == 308;
        const auto location = redirected ? headerValue(response.headers, "Location") : std::string();
        // A redirect without a Location, or one past the limit, leaves the loop with its 3xx
        // status and is reported as a failed blob below.
        if (location.empty() || hops == maxRedirects) break;
        request.url = location.starts_with("/") ? "https://" + ref.host + location : location;
        if (!request.url.starts_with("https://")) throw FetchError::blobFailed(refText, response.status);
        // The closing slash makes the host match whole: for the host reg, a URL on reg2 does not
        // pass. Once the headers are replaced the bearer stays off for the remaining hops, even if
        // one leads back to the registry.
        if (!request.url.starts_with("https://" + ref.host + "/"))
            request.headers = {{"Accept", "application/octet-stream"}};
    }
    if (response.status != 200) throw FetchError::blobFailed(refText, response.status);

    const std::string algorithm(oci::algorithmOf(digest));
    // g++ 12 mishandles temporaries inside a co_await: every job and its operation is a named
    // local.
    auto open = [destination, algorithm] { return std::make_shared<BlobSink>(destination, algorithm); };
    auto opening = oci::runBlocking(blocking_, std::move(open));
    std::shared_ptr<BlobSink> sink = co_await std::move(opening);
    std::string batch;
    for (;;) {
        auto piece = co_await response.body->next();
        if (piece) {
            // Reports the size of this piece, not a running total, and does so before the bytes
            // reach the file.
            if (progress) progress(std::int64_t(piece->size()));
            batch += *piece;
        }
        // Writes once the batch reaches 1 MiB, or at the end for what is left. An empty blob skips
        // this and goes straight to the digest check.
        if (batch.size() >= writeBatch || (!piece && !batch.empty())) {
            // The shared pointer lets the job own the bytes while batch is filled anew. clear
            // follows because a moved-from string has an unspecified value.
            auto bytes = std::make_shared<std::string>(std::move(batch));
            batch.clear();
            auto write = [sink, bytes] { sink->take(*bytes); };
            auto writing = oci::runBlocking(blocking_, std::move(write));
            co_await std::move(writing);
        }
        if (!piece) break;
    }
    auto finish = [sink, digest, refText] {
        // The comparison comes before commit, so bytes that do not match the digest are not
        // committed to the destination. It runs after the last batch has been awaited, when the
        // hash covers the whole blob.
        const auto actual = sink->hasher.finish();
        if (actual != digest) throw OCIDigestMismatch("the blob downloaded for " + refText, digest, actual);
        sink->file.commit();
    };
    auto finishing = oci::runBlocking(blocking_, std::move(finish));
    co_await std::move(finishing);
}

asio::awaitable<std::string> OCIRegistryClient::resolveDigest(const Session& session) const {
    // For a multi-platform tag this is the digest of the index, not of one platform's manifest.
    // The body is fetched in full so that the digest is checked or computed from it.
    auto manifest = co_await fetchManifest(session, session.ref.tag);
    co_return manifest.digest;
}

} // namespace morvane
