#include "MorvaneCore/Platform/SafePathComponent.h"

namespace morvane {

namespace fs = std::filesystem;

std::string safePathComponent(std::string_view identifier) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (identifier.empty()) return "%";
    std::string out;
    out.reserve(identifier.size());
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        auto c = static_cast<unsigned char>(identifier[i]);
        bool escape = c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.');
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() > 255) throw UnsafePathError("This identifier is too long to name a file.");
    return out;
}

fs::path pathUnder(const fs::path& root, std::string_view identifier) {
    return root / safePathComponent(identifier);
}

bool isStrictlyInside(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    return isStrictlyInsideResolved(r, candidate);
}

bool isStrictlyInsideResolved(const fs::path& r, const fs::path& candidate) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(candidate, ec);
    if (ec) return false;
    auto ri = r.begin(), ci = c.begin();
    for (; ri != r.end(); ++ri, ++ci) {
        // A trailing separator shows up as an empty last element; it doesn't make a difference.
        if (ri->empty() && std::next(ri) == r.end()) break;
        if (ci == c.end() || *ri != *ci) return false;
    }
    for (; ci != c.end(); ++ci)
        if (!ci->empty()) return true;
    return false;
}

void requireInside(const fs::path& root, const fs::path& candidate) {
    if (!isStrictlyInside(root, candidate))
        throw UnsafePathError("The path " + candidate.string() + " lies outside " + root.string() + ".");
}

} // namespace morvane
