/*
 * Merges refresh leases and deletion tombstones held by different devices. The earlier live lease
 * wins, but the later deletion does; equal times go to the lower device identifier, so the choice
 * doesn't depend on argument order. Text is compared in normalised form, which also decides when
 * two tombstones are of one kind.
 */
#include "MorvaneProtocol/CredentialManifest.h"

#include <unicode/normalizer2.h>

#include <map>

#include "MorvaneProtocol/ICUSupport.h"

namespace morvane {
namespace {

std::string credentialNFC(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU fails, the raw bytes are compared instead.
    if (U_FAILURE(status) || !nfc) return std::string(s);
    const icu::UnicodeString normalized = nfc->normalize(text::unicodeFromUTF8(s), status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

} // namespace

bool credentialTextLess(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order.
    if (text::isASCII(a) && text::isASCII(b)) return a < b;
    // NFC leaves ASCII unchanged, so the shortcut above gives the same order as this path.
    return credentialNFC(a) < credentialNFC(b);
}

std::optional<CredentialRefreshLease>
CredentialRefreshLease::merged(const std::optional<CredentialRefreshLease>& a,
                               const std::optional<CredentialRefreshLease>& b, Date at) {
    const bool aLive = a && a->isLive(at);
    const bool bLive = b && b->isLive(at);
    // An expired lease counts as none, so its earlier time cannot beat a live one.
    if (!aLive) return bLive ? b : std::nullopt;
    if (!bLive) return a;
    if (a->acquiredAt != b->acquiredAt) return a->acquiredAt < b->acquiredAt ? a : b;
    return credentialTextLess(b->holderDeviceID, a->holderDeviceID) ? b : a;
}

CredentialTombstone CredentialTombstone::absorbing(Date freshness) const {
    // A tombstone no later than freshness is moved one second past it: deleted at 100 with
    // freshness 100 becomes 101, while freshness 99 changes nothing.
    if (freshness < deletedAt) return *this;
    return CredentialTombstone{kind, freshness.addingSeconds(1), originDeviceID};
}

std::optional<CredentialTombstone> CredentialTombstone::merged(const std::optional<CredentialTombstone>& a,
                                                               const std::optional<CredentialTombstone>& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->deletedAt != b->deletedAt) return a->deletedAt < b->deletedAt ? b : a;
    return credentialTextLess(b->originDeviceID, a->originDeviceID) ? b : a;
}

std::vector<CredentialTombstone> CredentialTombstone::merged(const std::vector<CredentialTombstone>& lhs,
                                                             const std::vector<CredentialTombstone>& rhs) {
    struct KindLess {
        bool operator()(const std::string& a, const std::string& b) const { return credentialTextLess(a, b); }
    };
    std::map<std::string, CredentialTombstone, KindLess> byKind;
    for (const auto* list : {&lhs, &rhs}) {
        for (const CredentialTombstone& tombstone : *list) {
            const auto held = byKind.find(tombstone.kind.rawValue());
            if (held == byKind.end()) {
                byKind.emplace(tombstone.kind.rawValue(), tombstone);
            } else {
                // Both sides are present, so the merge always yields a value.
                held->second = *merged(held->second, tombstone);
            }
        }
    }
    std::vector<CredentialTombstone> out;
    out.reserve(byKind.size());
    // Map order makes the result sorted by kind, with one entry for each.
    for (auto& [kind, tombstone] : byKind)
        out.push_back(std::move(tombstone));
    return out;
}

} // namespace morvane
