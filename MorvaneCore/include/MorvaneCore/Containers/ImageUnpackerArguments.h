/*
 * Writer and reader of the unpacker's command line sit side by side and must change together.
 * `formatArguments` flattens an `Arguments` into three leading strings plus three per layer;
 * `parseArguments` checks that shape, hands the two range strings to `parseRanges` and rebuilds
 * the value. Both parsers answer nothing at the first malformed part, never a partial result.
 */
#pragma once

// What the runtime tells the image unpacker it starts inside a user namespace, and how the
// unpacker reads it back:
//
//   morvane-image-unpacker <target> <uid ranges> <gid ranges> [<media type> <blob> <digest>]...
//
// with ranges "containerID:hostID:size" joined by commas, the host ids those of the namespace.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Containers/IdentityMap.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"

namespace morvane::image_unpacker {

struct Arguments {
    std::string targetDir;
    IdentityMap ids;
    std::vector<OCILayer> layers;
    friend bool operator==(const Arguments&, const Arguments&) = default;
};

inline std::string formatRanges(const std::vector<IdentityMap::Range>& ranges) {
    std::string out;
    for (const auto& r : ranges) {
        if (!out.empty()) out += ',';
        out += std::to_string(r.containerID) + ':' + std::to_string(r.hostID) + ':' + std::to_string(r.size);
    }
    return out;
}

inline std::optional<std::vector<IdentityMap::Range>> parseRanges(std::string_view text) {
    std::vector<IdentityMap::Range> out;
    // `formatRanges` writes an empty list as empty text; the loop below would refuse it for want
    // of digits.
    if (text.empty()) return out;
    // Takes a decimal number and the separator `end` off the front of `rest`; '\0' asks for no
    // separator. Signs, spaces and values above 4294967295 fail.
    const auto number = [](std::string_view& rest, char end) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        const std::size_t used = static_cast<std::size_t>(next - rest.data());
        if (error != std::errc() || used == 0) return std::nullopt;
        rest.remove_prefix(used);
        if (end != '\0') {
            if (rest.empty() || rest.front() != end) return std::nullopt;
            rest.remove_prefix(1);
        }
        return value;
    };
    // "0:1000:1,1:100000:65536" gives {0, 1000, 1} and {1, 100000, 65536}; a trailing comma is
    // refused, as the empty part after it has no digits.
    while (true) {
        const auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        const auto container = number(part, ':');
        // Each field is read only if the one before it was, so a set `size` means that `container`
        // and `host` are set too.
        const auto host = container ? number(part, ':') : std::nullopt;
        const auto size = host ? number(part, '\0') : std::nullopt;
        if (!size || !part.empty() || *size == 0) return std::nullopt;
        out.push_back({*container, *host, *size});
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

inline std::vector<std::string> formatArguments(const Arguments& arguments) {
    std::vector<std::string> out{arguments.targetDir, formatRanges(arguments.ids.uids),
                                 formatRanges(arguments.ids.gids)};
    for (const auto& layer : arguments.layers) {
        out.push_back(layer.mediaType);
        out.push_back(layer.blobPath);
        out.push_back(layer.digest);
    }
    return out;
}

// Nothing for arguments the runtime never writes.
inline std::optional<Arguments> parseArguments(const std::vector<std::string>& args) {
    // Three arguments mean no layers, six mean one, five are refused. The size test comes first
    // because the unsigned subtraction would wrap below three.
    if (args.size() < 3 || (args.size() - 3) % 3 != 0 || args[0].empty()) return std::nullopt;
    Arguments out;
    out.targetDir = args[0];
    auto uids = parseRanges(args[1]);
    auto gids = parseRanges(args[2]);
    if (!uids || !gids) return std::nullopt;
    out.ids = {std::move(*uids), std::move(*gids)};
    // Layers keep their order. The command line puts the media type first, `OCILayer` the blob
    // path, hence the swapped indices.
    for (std::size_t i = 3; i < args.size(); i += 3)
        out.layers.push_back(OCILayer{args[i + 1], args[i], args[i + 2]});
    return out;
}

} // namespace morvane::image_unpacker
