#pragma once

#include <string>
#include <string_view>

namespace morvane {

// This Mac's versioned history service of projects and locks.
class DavevaService {
public:
    // The project UUID (upper-case 36-character text) of a project identifier that is no UUID:
    // the first 16 bytes of the SHA-256 of its UTF-8 text, marked as a version 4, RFC 4122
    // variant UUID, so that every Mac derives the same UUID from the same old identifier.
    static std::string derivedUUID(std::string_view legacyID);
};

} // namespace morvane
