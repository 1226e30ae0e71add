/*
 * Splits an image reference into host, repository and tag or digest, and puts the parts together
 * again. parseImageRef cuts the text first and then passes the pieces to the small grammar checks,
 * which throw nothing themselves; malformed turns a refusal into the one pull error.
 */
#include "MorvaneCore/Containers/ImageReference.h"

#include <algorithm>

#include "MorvaneCore/Containers/ContainerError.h"

namespace morvane {

namespace {

bool isLowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A host name or address with an optional port; "[...]" for IPv6. Nothing that could end the
// authority of a URL.
bool isHost(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
               c == ']';
    });
}

// The distribution API's repository grammar: lower-case components joined by "/", each made of
// alphanumerics separated by ".", "_", "__" or runs of "-".
bool isRepository(std::string_view repository) {
    if (repository.empty()) return false;
    std::size_t start = 0;
    while (start <= repository.size()) {
        const auto end = std::min(repository.find('/', start), repository.size());
        const auto part = repository.substr(start, end - start);
        // An empty part also catches doubled and trailing slashes: "team/" leaves an empty last
        // part, because the loop still runs with start equal to the size.
        if (part.empty() || !isLowerAlnum(part.front()) || !isLowerAlnum(part.back())) return false;
        for (char c : part)
            if (!isLowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
        start = end + 1;
    }
    return true;
}

bool isTag(std::string_view tag) {
    if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-') return false;
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
}

[[noreturn]] void malformed(std::string_view reference) {
    throw ContainerError::imagePullFailed("malformed image reference: " + std::string(reference));
}

} // namespace

bool isSupportedDigest(std::string_view digest) {
    std::size_t length = 0;
    if (digest.starts_with("sha256:"))
        length = 64;
    else if (digest.starts_with("sha512:"))
        length = 128;
    else
        return false;
    // Both prefixes are seven characters long. Upper-case hex digits are refused.
    const auto hex = digest.substr(7);
    return hex.size() == length && std::all_of(hex.begin(), hex.end(), isHex);
}

// A reference parsed without a tag comes back with ":latest".
std::string ImageReference::fullName() const {
    return host + "/" + repository + (isDigest() ? "@" : ":") + tag;
}

// The first non-empty component: "team/app" gives "team", and so does "/team/app".
std::string ImageReference::account() const {
    std::size_t start = 0;
    while (start < repository.size()) {
        const auto end = std::min(repository.find('/', start), repository.size());
        if (end > start) return repository.substr(start, end - start);
        start = end + 1;
    }
    return {};
}

ImageReference parseImageRef(std::string_view reference) {
    // The first slash ends the host, so a port's colon stays out of the tag search:
    // "registry:5000/team/app:1.2" gives "registry:5000", "team/app" and "1.2".
    const auto slash = reference.find('/');
    if (slash == std::string_view::npos) malformed(reference);
    ImageReference parsed;
    parsed.host = std::string(reference.substr(0, slash));
    const auto rest = reference.substr(slash + 1);
    // Looked for before the colon, since a digest has a colon of its own. With "app:1@sha256:…"
    // the repository becomes "app:1", which isRepository refuses.
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        parsed.repository = std::string(rest.substr(0, at));
        parsed.tag = std::string(rest.substr(at + 1));
        if (!isSupportedDigest(parsed.tag)) malformed(reference);
    } else {
        const auto colon = rest.rfind(':');
        parsed.repository = std::string(rest.substr(0, colon));
        parsed.tag = colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 1));
        // Covers both a missing tag and a bare trailing colon.
        if (parsed.tag.empty()) parsed.tag = "latest";
        if (!isTag(parsed.tag)) malformed(reference);
    }
    if (!isHost(parsed.host) || !isRepository(parsed.repository)) malformed(reference);
    return parsed;
}

} // namespace morvane
