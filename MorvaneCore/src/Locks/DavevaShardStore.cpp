#include "MorvaneCore/Locks/DavevaShardStore.h"

#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string_view davevaShardStoreFolder(DavevaShardStore::BlobKind kind) {
    return kind == DavevaShardStore::BlobKind::manifest ? "manifests" : "objects";
}

std::optional<std::vector<std::uint8_t>> davevaShardStoreRead(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Nothing of a failure here is reported: a blob that stays in place fails its check again and is
// still never served.
void davevaShardStoreQuarantine(const std::filesystem::path& file, const std::filesystem::path& kindFolder) {
    std::error_code error;
    const std::filesystem::path quarantine = kindFolder / "quarantine";
    std::filesystem::create_directories(quarantine, error);
    const std::filesystem::path target = quarantine / file.filename();
    std::filesystem::remove(target, error);
    std::filesystem::rename(file, target, error);
}

} // namespace

struct DavevaShardStore::Bodies {
    static asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    verifiedBlob(std::filesystem::path file, std::filesystem::path kindFolder, std::string id) {
        std::optional<std::vector<std::uint8_t>> bytes = davevaShardStoreRead(file);
        if (!bytes) co_return std::nullopt;
        if (blobID(*bytes) == id) co_return bytes;
        davevaShardStoreQuarantine(file, kindFolder);
        co_return std::nullopt;
    }
};

DavevaShardStore::DavevaShardStore(asio::any_io_executor executor, std::filesystem::path root)
    : strand_(asio::make_strand(std::move(executor))), root_(std::move(root)) {}

std::filesystem::path DavevaShardStore::blobPath(BlobKind kind, std::string_view projectUUID,
                                                 std::string_view id) const {
    return root_ / std::string(projectUUID) / std::string(davevaShardStoreFolder(kind)) /
           std::string(id.substr(0, 2)) / std::string(id);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
DavevaShardStore::verifiedBlob(BlobKind kind, std::string projectUUID, std::string id) {
    std::filesystem::path file = blobPath(kind, projectUUID, id);
    std::filesystem::path kindFolder = root_ / projectUUID / std::string(davevaShardStoreFolder(kind));
    co_return co_await onStrand(strand_, &Bodies::verifiedBlob, std::move(file), std::move(kindFolder),
                                std::move(id));
}

std::string DavevaShardStore::blobID(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0F]);
    }
    return text;
}

bool DavevaShardStore::isBlobID(std::string_view text) {
    if (text.size() != 2 * SHA256_DIGEST_LENGTH) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace morvane
