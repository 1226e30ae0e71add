#include "MorvaneCore/Daveva/DavevaPayload.h"

#include <algorithm>

#include "MorvaneCore/Daveva/DavevaRestoreError.h"

namespace morvane {

namespace asio = boost::asio;

bool DavevaPayload::isBlobID(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

asio::awaitable<std::vector<DavevaManifest::ShardRef>>
DavevaPayload::shard(std::span<const std::uint8_t> payload, std::string projectUUID,
                     const DavevaCrypto& crypto, DavevaShardStorage& store) {
    std::vector<DavevaManifest::ShardRef> refs;
    refs.reserve((payload.size() + shardSize - 1) / shardSize);
    // One piece at a time, so at most one sealed piece is in flight besides the payload.
    for (std::size_t offset = 0; offset < payload.size(); offset += shardSize) {
        const std::size_t length = std::min(shardSize, payload.size() - offset);
        DavevaCrypto::Sealed sealed = crypto.seal(payload.subspan(offset, length));
        DavevaManifest::ShardRef ref{.id = sealed.id, .byteCount = sealed.ciphertext.size()};
        auto put = store.putShard(projectUUID, std::move(sealed.ciphertext), std::move(sealed.id));
        co_await std::move(put);
        refs.push_back(std::move(ref));
    }
    co_return refs;
}

asio::awaitable<std::vector<std::uint8_t>>
DavevaPayload::assemble(std::vector<DavevaManifest::ShardRef> shards, std::string projectUUID,
                        const DavevaCrypto& crypto, DavevaShardStorage& store) {
    std::vector<std::uint8_t> payload;
    for (const DavevaManifest::ShardRef& ref : shards) {
        // A manifest may come from another computer: its ids become file names only once they
        // are known to be identifiers, never a path of their own.
        if (!isBlobID(ref.id)) throw DavevaRestoreError(DavevaRestoreError::MissingShard{ref.id});
        auto read = store.readShard(projectUUID, ref.id);
        std::optional<std::vector<std::uint8_t>> blob = co_await std::move(read);
        if (!blob) throw DavevaRestoreError(DavevaRestoreError::MissingShard{ref.id});
        // The name is the integrity check of the stored file; byteCount is not compared.
        if (DavevaCrypto::blobID(*blob) != ref.id) {
            auto quarantine = store.quarantineShard(projectUUID, ref.id);
            co_await std::move(quarantine);
            throw DavevaRestoreError(DavevaRestoreError::MissingShard{ref.id});
        }
        const std::vector<std::uint8_t> piece = crypto.open(*blob);
        payload.insert(payload.end(), piece.begin(), piece.end());
    }
    co_return payload;
}

} // namespace morvane
