#pragma once

// The content store of Daveva snapshots on this computer: sealed manifests and payload shards of
// each project, one file per blob named by its identifier, under
// `<root>/<project UUID>/manifests|objects/<first two characters>/<id>`. An actor: its file work
// runs one operation after another on its strand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

class DavevaShardStore {
public:
    enum class BlobKind { manifest, shard };

    // `executor` is the engine's (or a blocking pool's); the strand is made from it.
    DavevaShardStore(boost::asio::any_io_executor executor, std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The file of a blob. `projectUUID` and `id` must already be checked (a UUID text, a blob
    // identifier): they become path components as given, the UUID in upper case.
    std::filesystem::path blobPath(BlobKind kind, std::string_view projectUUID, std::string_view id) const;

    // The blob's bytes when its file can be read and they hash to `id`. Bytes that hash to
    // anything else are damaged: the file moves into `quarantine/` beside its kind's folder of
    // the project (replacing one of the same name; failures ignored) and nothing is answered.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    verifiedBlob(BlobKind kind, std::string projectUUID, std::string id);

    // The identifier of a blob: SHA-256 of its bytes in 64 lowercase hexadecimal characters.
    static std::string blobID(std::span<const std::uint8_t> bytes);
    // Exactly 64 lowercase hexadecimal digits, the only form a blob identifier takes.
    static bool isBlobID(std::string_view text);

private:
    struct Bodies;
    boost::asio::any_io_executor strand_;
    std::filesystem::path root_;
};

} // namespace morvane
