#pragma once

// What two Macs agree on before a chat session moves between them: the session's metadata, the
// files that travel with it, and the version of the exchange. The project's identity is
// ProjectDescriptor.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {

namespace SessionTransferFormat {
// Written into every offer; a receiver refuses an offer of a later version.
inline constexpr int version = 1;
} // namespace SessionTransferFormat

// The items that travel with a session, in the order the sender streams them.
MORVANE_ENUM(TransferItemKind, bundle, transcript, nativeTranscript)

struct SessionTransferRecord {
    SessionID sessionID; // kept on the receiving Mac
    BackendID backend = BackendID::claudeCode;
    std::optional<std::string> backendSessionID; // filled only when the native transcript travels too
    std::string title;
    std::string branch; // "morvane/" and a safe path component
    std::string baseSHA;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::uint64_t lastSeq = 0;
    Date createdAt;
    std::optional<std::string> spanfieldOriginDeviceID; // the device whose dispatch started the session

    // Peers of the earlier name know the origin only as "davevaOriginDeviceID".
    static constexpr std::string_view olderKey(std::string_view key) {
        return key == "spanfieldOriginDeviceID" ? std::string_view("davevaOriginDeviceID")
                                                : std::string_view();
    }
};
BOOST_DESCRIBE_STRUCT(SessionTransferRecord, (),
                      (sessionID, backend, backendSessionID, title, branch, baseSHA, model, effort, lastSeq,
                       createdAt, spanfieldOriginDeviceID))

struct TransferItemDescriptor {
    TransferItemKind kind = TransferItemKind::bundle;
    std::int64_t byteCount = 0;
    std::string sha256; // of the whole item, 64 lower-case hexadecimal digits
    std::int64_t chunkCount = 1;

    // The most bytes one chunk carries (TransferChunk::maxDataBytes), and the unit of chunk counts.
    static constexpr std::int64_t chunkBytes = 2'097'152;

    // The chunks an item of `byteCount` bytes travels in: never fewer than one, so an empty
    // item still sends its (empty) chunk.
    static constexpr std::int64_t chunkCountFor(std::int64_t byteCount) {
        return byteCount <= chunkBytes ? 1 : (byteCount - 1) / chunkBytes + 1;
    }
};
BOOST_DESCRIBE_STRUCT(TransferItemDescriptor, (), (kind, byteCount, sha256, chunkCount))

} // namespace morvane
