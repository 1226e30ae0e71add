#pragma once

// What the user's devices tell each other about the agent credentials they share, never the
// material itself (that travels sealed, SealedCredential.h): which kinds a device holds and how
// fresh, which device refreshes a shared sign-in, which kinds were deleted across the mesh, and
// what a device asks to be sent. Plain values and pure functions; the caller passes the time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// One kind of shared credential. Any text is a kind: one this version does not name decodes,
// compares and re-encodes unchanged.
class CredentialKind : public Identifier<CredentialKind> {
public:
    using Identifier::Identifier;
    static CredentialKind claudeOAuth() { return CredentialKind("claude-oauth"); }
    static CredentialKind anthropicAPIKey() { return CredentialKind("anthropic-api-key"); }
    static CredentialKind codexAuth() { return CredentialKind("codex-auth"); }
    static CredentialKind openAIAPIKey() { return CredentialKind("openai-api-key"); }
    static CredentialKind grokConfig() { return CredentialKind("grok-config"); }
    static CredentialKind xaiAPIKey() { return CredentialKind("xai-api-key"); }
    static CredentialKind githubToken() { return CredentialKind("github-token"); }
    static CredentialKind gitCredentialBundle() { return CredentialKind("git-credential-bundle"); }
};

// One credential a device holds, without its material.
struct CredentialRecordDescriptor {
    CredentialKind kind;
    Date updatedAt; // how fresh the held copy is
    std::string provenanceDeviceID;
};
BOOST_DESCRIBE_STRUCT(CredentialRecordDescriptor, (), (kind, updatedAt, provenanceDeviceID))

// One device's time-limited claim to be the one that refreshes a shared sign-in.
struct CredentialRefreshLease {
    CredentialKind kind;
    std::string holderDeviceID;
    Date acquiredAt;
    Date expiresAt;

    // In force strictly before `expiresAt`; `acquiredAt` plays no part.
    bool isLive(Date at) const { return at < expiresAt; }
    // The elected claim of two: only live ones count; the first claim holds (earlier
    // `acquiredAt`, a later expiry does not win), then the holder that sorts first, then `a`.
    static std::optional<CredentialRefreshLease> merged(const std::optional<CredentialRefreshLease>& a,
                                                        const std::optional<CredentialRefreshLease>& b,
                                                        Date at);
};
BOOST_DESCRIBE_STRUCT(CredentialRefreshLease, (), (kind, holderDeviceID, acquiredAt, expiresAt))

// A deletion of one kind across the whole mesh. It never expires; a later deletion of the kind
// replaces it.
struct CredentialTombstone {
    CredentialKind kind;
    Date deletedAt;
    std::string originDeviceID; // a missing key reads as ""; always written

    // Whether a copy of this kind with that freshness is hidden: at or before the deletion.
    bool suppresses(Date recordUpdatedAt) const { return recordUpdatedAt <= deletedAt; }
    // This tombstone moved one second past `freshness` when it does not already lie after it,
    // so that it hides a copy of that freshness.
    CredentialTombstone absorbing(Date freshness) const;
    // The one that stands of two tombstones of one kind (kinds are not compared): the later
    // deletion, then the origin that sorts first ("" before every other), then `a`.
    static std::optional<CredentialTombstone> merged(const std::optional<CredentialTombstone>& a,
                                                     const std::optional<CredentialTombstone>& b);
    // One tombstone per kind, in ascending order of the kind's text, however often and in
    // whatever order the kinds come.
    static std::vector<CredentialTombstone> merged(const std::vector<CredentialTombstone>& lhs,
                                                   const std::vector<CredentialTombstone>& rhs);

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "originDeviceID" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(CredentialTombstone, (), (kind, deletedAt, originDeviceID))

// What a connecting device reports about its credentials. Every key may be missing: the lists
// read empty, the key absent. The three lists are always written.
struct CredentialManifest {
    std::vector<CredentialRecordDescriptor> records;
    std::vector<CredentialRefreshLease> leases;
    std::optional<std::vector<std::uint8_t>> sealingPublicKey; // raw 32-byte X25519 key
    std::vector<CredentialTombstone> tombstones;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "sealingPublicKey" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(CredentialManifest, (), (records, leases, sealingPublicKey, tombstones))

// What a device asks to be sent (possibly nothing), with the key to seal it to.
struct WireCredentialNeed {
    std::vector<CredentialKind> kinds;
    std::vector<std::uint8_t> sealingPublicKey; // raw 32-byte X25519 key
};
BOOST_DESCRIBE_STRUCT(WireCredentialNeed, (), (kinds, sealingPublicKey))

// The order in which credential identifiers and kinds are compared: by Unicode scalar values
// of their canonical (NFC) forms, which for ASCII is plain byte order.
bool credentialTextLess(std::string_view a, std::string_view b);

} // namespace morvane
