#include "MorvaneCore/Locks/DavevaService.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>

#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

std::string DavevaService::derivedUUID(std::string_view legacyID) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(legacyID.data()), legacyID.size(), digest.data());
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return text;
}

std::string DavevaService::projectUUID(std::string_view projectID) {
    if (std::optional<std::string> uuid = parseUUIDString(projectID)) return *uuid;
    return derivedUUID(projectID);
}

} // namespace morvane

namespace morvane {

DavevaService::DavevaService(std::shared_ptr<DavevaShardStore> store) : store_(std::move(store)) {}

// Snapshot production comes with the versioned history service; until then a tick takes none.
boost::asio::awaitable<void> DavevaService::tickSession(SessionInput) {
    co_return;
}

boost::asio::awaitable<void> DavevaService::tick(std::vector<SessionInput>, Date) {
    co_return;
}

boost::asio::awaitable<std::vector<DavevaHead>> DavevaService::headsSnapshot(std::optional<std::string>) {
    co_return std::vector<DavevaHead>{};
}

} // namespace morvane
