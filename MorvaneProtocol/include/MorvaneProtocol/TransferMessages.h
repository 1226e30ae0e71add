#pragma once

// The messages that move a chat session from one Mac (the sender, a client of the link) to
// another (the receiver, its host): the offer, its accept or reject, the chunks of every item and
// their acknowledgements. Ready, commit and cancel carry only the transfer's identifier.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/SessionTransferRecord.h"

namespace morvane {

// Why a transfer was refused or stopped. An open set coded as a bare string: a reason from a
// newer peer still decodes, and still reads as a refusal with a sentence of its own.
class TransferRejectReason : public Identifier<TransferRejectReason> {
public:
    using Identifier::Identifier;
    static TransferRejectReason notQuiescent() { return TransferRejectReason("notQuiescent"); }
    static TransferRejectReason skerrow() { return TransferRejectReason("skerrow"); }
    static TransferRejectReason nestedOrParent() { return TransferRejectReason("nestedOrParent"); }
    static TransferRejectReason shallowRepo() { return TransferRejectReason("shallowRepo"); }
    static TransferRejectReason partialClone() { return TransferRejectReason("partialClone"); }
    static TransferRejectReason lfsRepo() { return TransferRejectReason("lfsRepo"); }
    static TransferRejectReason submoduleRepo() { return TransferRejectReason("submoduleRepo"); }
    static TransferRejectReason noWorktree() { return TransferRejectReason("noWorktree"); }
    static TransferRejectReason projectNotFound() { return TransferRejectReason("projectNotFound"); }
    static TransferRejectReason branchCollision() { return TransferRejectReason("branchCollision"); }
    static TransferRejectReason versionMismatch() { return TransferRejectReason("versionMismatch"); }
    static TransferRejectReason unsupportedFormat() { return TransferRejectReason("unsupportedFormat"); }
    static TransferRejectReason alreadyTransferring() { return TransferRejectReason("alreadyTransferring"); }
    static TransferRejectReason verificationFailed() { return TransferRejectReason("verificationFailed"); }
    static TransferRejectReason internalError() { return TransferRejectReason("internalError"); }

    // The sentence the user sees on the sending Mac.
    std::string message() const;
};

struct TransferOffer {
    std::string transferID; // a random UUID, repeated in every later message of the transfer
    std::int64_t formatVersion = SessionTransferFormat::version;
    SessionTransferRecord record;
    ProjectDescriptor project;
    std::int64_t transcriptHeaderVersion = 1;
    std::vector<std::string> availableBaseSHAs;     // the base commit, then the branch tip
    std::vector<TransferItemDescriptor> knownItems; // never the bundle
};
BOOST_DESCRIBE_STRUCT(TransferOffer, (),
                      (transferID, formatVersion, record, project, transcriptHeaderVersion, availableBaseSHAs,
                       knownItems))

struct TransferAccept {
    std::string transferID;
    ProjectID resolvedProjectID; // the receiver's own project that matched the offer
    std::vector<std::string> haveSHAs;
    // For every expected item, the chunks already held: the index of the first one still needed.
    // Keyed by a kind, so on the wire an array of alternating kind texts and counts.
    std::map<TransferItemKind, std::int64_t> resumeFrom;
    std::vector<TransferItemKind> alreadyHaveItems; // complete and verified, by ascending raw text

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "resumeFrom" || key == "alreadyHaveItems" ? FieldRule::defaultWhenMissing
                                                                : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(TransferAccept, (),
                      (transferID, resolvedProjectID, haveSHAs, resumeFrom, alreadyHaveItems))

struct TransferReject {
    std::string transferID;
    TransferRejectReason reason;
    std::string message; // shown to the user on the sending Mac

    // Without a message of its own, a reject says its reason's sentence.
    static TransferReject make(std::string transferID, TransferRejectReason reason,
                               std::optional<std::string> message = std::nullopt) {
        std::string text = message ? std::move(*message) : reason.message();
        return TransferReject{std::move(transferID), std::move(reason), std::move(text)};
    }
};
BOOST_DESCRIBE_STRUCT(TransferReject, (), (transferID, reason, message))

struct TransferChunk {
    std::string transferID;
    TransferItemKind kind = TransferItemKind::bundle;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 1; // the item's, the same in every chunk of it
    std::string sha256;          // the whole item's digest, not this chunk's
    std::vector<std::uint8_t> data;

    static constexpr std::int64_t maxDataBytes = TransferItemDescriptor::chunkBytes;
};
BOOST_DESCRIBE_STRUCT(TransferChunk, (), (transferID, kind, chunkIndex, chunkCount, sha256, data))

struct TransferChunkAck {
    std::string transferID;
    TransferItemKind kind = TransferItemKind::bundle;
    std::int64_t chunkIndex = 0;
};
BOOST_DESCRIBE_STRUCT(TransferChunkAck, (), (transferID, kind, chunkIndex))

// A map keyed by an item kind has no key form of its own: it travels as an array of
// alternating key and value, pairs in no fixed order. A repeated kind keeps its last count.
template <> struct CustomCoding<std::map<TransferItemKind, std::int64_t>> {
    using Map = std::map<TransferItemKind, std::int64_t>;
    template <class V> static V encode(const Encoder<V>& encoder, const Map& map) {
        std::vector<V> items;
        items.reserve(map.size() * 2);
        for (const auto& [kind, count] : map) {
            items.push_back(encoder.encode(kind));
            items.push_back(encoder.encode(count));
        }
        return CodingFormat<V>::array(std::move(items));
    }
    template <class V> static Map decode(const Decoder<V>& decoder, const V& value) {
        const auto* items = CodingFormat<V>::readArray(value);
        if (!items)
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Array but found " +
                                                                   CodingFormat<V>::typeName(value) +
                                                                   " instead.");
        if (items->size() % 2 != 0)
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Expected an even number of elements for a keyed map, found " +
                                  std::to_string(items->size()) + ".");
        Map out;
        std::size_t at = 0;
        try {
            for (; at < items->size(); at += 2) {
                const auto kind = decoder.template decode<TransferItemKind>((*items)[at]);
                ++at;
                out[kind] = decoder.template decode<std::int64_t>((*items)[at]);
                --at;
            }
        } catch (CodingError& e) {
            e.prependPath("Index " + std::to_string(at));
            throw;
        }
        return out;
    }
};

} // namespace morvane
