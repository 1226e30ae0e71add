#pragma once

// The update feed: a JSON document that lists the versions on offer,
//
//   {"versions": [{"version": "1.8.0", "displayVersion": "1.8.0",
//                  "url": "https://example.invalid/morvane-1.8.0.tar.gz", "length": 48213377,
//                  "signature": "<Base64 of the archive's detached Ed25519 signature>",
//                  "informationOnly": false}]}
//
// `displayVersion`, `length`, `signature` and `informationOnly` may be left out. The version
// names the folder the update is unpacked into, so only plain version names are taken; an entry
// with any other name, or one with nothing to download, is passed over.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct UpdateFeedEntry {
    std::string version;
    std::string displayVersion;
    std::string url;
    std::optional<std::string> signature;
    std::uint64_t length = 0; // 0 when not announced
    bool informationOnly = false;
};

// A document that is not a feed; `what()` is a sentence for the user.
class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace UpdateFeed {

std::vector<UpdateFeedEntry> parse(std::string_view document);
// Compares dotted versions part by part, numbers as numbers ("1.10" after "1.9"); a missing part
// counts as 0, and a version with a suffix ("1.8.0-beta") comes before the one without.
int compareVersions(std::string_view left, std::string_view right);
// The newest entry above `current`, if any.
std::optional<UpdateFeedEntry> newest(const std::vector<UpdateFeedEntry>& entries, std::string_view current);
// Letters, digits, '.', '-' and '_', at most 64, starting with a letter or digit.
bool isPlainVersionName(std::string_view version);
// https, or http to a loopback host when `allowLoopbackHTTP`.
bool isAllowedAddress(std::string_view url, bool allowLoopbackHTTP);

} // namespace UpdateFeed
} // namespace morvane
