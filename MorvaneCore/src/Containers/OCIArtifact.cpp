/*
 * Turns an image reference into the digest of its first layer and, on request, downloads that
 * blob. Both public coroutines run through resolveSession, which picks a token, authorizes,
 * fetches the manifest and steps through an index if it meets one. The session it opened travels
 * back with the result, so the download can go on with it. The FetchError factories pair each
 * failure case with a readable text.
 */
#include "MorvaneCore/Containers/OCIArtifact.h"

#include "MorvaneCore/Containers/ImageReference.h"
#include "MorvaneCore/Containers/OCIRegistryClient.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The text "digest" of the first entry of a non-empty array `key`.
const std::string* firstDigest(const JSONValue& json, std::string_view key) {
    // A missing key, a value that is no array, an empty array and an entry without a text digest
    // all end in null, so callers need a single test. The string belongs to `json` and is gone
    // once that is overwritten.
    const auto* items = json[key];
    if (!items || !items->arrayValue() || items->arrayValue()->empty()) return nullptr;
    const auto* digest = items->arrayValue()->front()["digest"];
    return digest ? digest->stringValue() : nullptr;
}

// An explicit token wins for whatever host the reference names; an empty one counts as not given.
// Without a result, resolveSession authorizes with no credentials.
std::optional<std::string> tokenFor(const OCIArtifact::Context& context, const ImageReference& ref,
                                    const std::optional<std::string>& explicitToken) {
    if (explicitToken && !explicitToken->empty()) return explicitToken;
    // Stored and environment tokens are the default registry's: no other host sees them.
    if (context.credentials.isDefaultHost(ref.host)) return context.credentials.defaultHostToken();
    return std::nullopt;
}

struct Resolution {
    OCIArtifact::Resolved resolved;
    OCIRegistryClient::Session session;
};

// The reference parameters survive the suspensions because both callers await this at once and
// hold the arguments in their own frames.
asio::awaitable<Resolution> resolveSession(const OCIArtifact::Context& context, const std::string& imageRef,
                                           const std::optional<std::string>& explicitToken) {
    auto ref = parseImageRef(imageRef);
    std::optional<RegistryAuth> auth;
    if (auto token = tokenFor(context, ref, explicitToken))
        auth = RegistryAuth{context.credentials.userName(ref.account()), *token};
    const OCIRegistryClient client(context.http, context.blocking);
    auto session = co_await client.authorize(ref, auth);
    auto top = co_await client.fetchManifest(session, ref.tag);
    auto json = JSONValue::parse(top.bytes);
    // An index's first entry is the artifact: these are published for one platform.
    if (const auto* entry = firstDigest(json, "manifests")) {
        auto inner = co_await client.fetchManifest(session, *entry);
        // `entry` points into the old `json`, so this assignment has to come after the fetch that
        // uses it.
        json = JSONValue::parse(inner.bytes);
    }
    // Just one index level is followed: an inner document that is itself an index has no `layers`
    // and ends in noLayer.
    const auto* layer = firstDigest(json, "layers");
    if (!layer) throw OCIArtifact::FetchError::noLayer(ref.repository + ":" + ref.tag);
    // Copies the bearer and the digest, since the session is moved away on the next line and
    // `layer` points into a local.
    OCIArtifact::Resolved resolved{ref.host, ref.repository, ref.tag, session.bearer, *layer};
    co_return Resolution{std::move(resolved), std::move(session)};
}

} // namespace

OCIArtifact::FetchError OCIArtifact::FetchError::authFailed(std::string ref, bool hadToken) {
    std::string text = hadToken
                           ? "could not authenticate to " + ref + " — check the token's `read:packages` scope"
                           : ref + " appears to be a private package and no registry token is configured " +
                                 "(make the package public, or add a GitHub token with `read:packages`)";
    return FetchError(Case::authFailed, std::move(ref), hadToken, 0, text);
}

// Shares the authFailed case, with hadToken set, so code that looks at the case alone can't tell
// the two apart; the text can.
OCIArtifact::FetchError OCIArtifact::FetchError::credentialsWithheld(std::string ref, std::string realmHost) {
    const std::string text =
        "could not authenticate to " + ref + ": its registry sends the sign-in to " +
        (realmHost.empty() ? std::string("another host") : realmHost) +
        ", which is not the registry's host, so the registry's credentials were not sent";
    return FetchError(Case::authFailed, std::move(ref), true, 0, text);
}

// The text is built before `ref` is moved into the error, here as in the other factories. The
// status is also kept as a number; factories without an HTTP answer store 0.
OCIArtifact::FetchError OCIArtifact::FetchError::manifestMissing(std::string ref, int status) {
    const std::string text = "manifest for " + ref + " not found (HTTP " + std::to_string(status) + ")";
    return FetchError(Case::manifestMissing, std::move(ref), false, status, text);
}

OCIArtifact::FetchError OCIArtifact::FetchError::noLayer(std::string ref) {
    const std::string text = ref + " has no layer blob to download";
    return FetchError(Case::noLayer, std::move(ref), false, 0, text);
}

OCIArtifact::FetchError OCIArtifact::FetchError::blobFailed(std::string ref, int status) {
    const std::string text = "blob download for " + ref + " failed (HTTP " + std::to_string(status) + ")";
    return FetchError(Case::blobFailed, std::move(ref), false, status, text);
}

// Parameters are taken by value so that they live in the coroutine frame, even if the caller's own
// objects are gone when it resumes.
asio::awaitable<OCIArtifact::Resolved> OCIArtifact::resolve(Context context, std::string imageRef,
                                                            std::optional<std::string> explicitToken) {
    auto resolution = co_await resolveSession(context, imageRef, explicitToken);
    co_return std::move(resolution.resolved);
}

asio::awaitable<std::string> OCIArtifact::fetchSingleBlob(Context context, std::string imageRef,
                                                          std::string destination,
                                                          std::optional<std::string> explicitToken) {
    auto resolution = co_await resolveSession(context, imageRef, explicitToken);
    const OCIRegistryClient client(context.http, context.blocking);
    // Needs the whole Resolution, not just the public part: the session authorizes the download
    // and the digest names the blob.
    co_await client.downloadBlob(resolution.session, resolution.resolved.digest, destination, {});
    co_return resolution.resolved.digest;
}

} // namespace morvane
