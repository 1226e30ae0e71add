#pragma once

#include <string>
#include <string_view>

namespace morvane {

// An image reference split for the distribution API: "host/repository:tag" or
// "host/repository@algorithm:hex".
struct ImageReference {
    std::string host;
    std::string repository;
    // The tag, or the digest when the reference names one ("latest" when neither is given).
    std::string tag;

    bool isDigest() const { return tag.find(':') != std::string::npos; }
    // "host/repository:tag" (or "@digest"): the form the image store records.
    std::string fullName() const;
    // The repository's first path part (empty parts dropped): the registry account.
    std::string account() const;

    friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

// The host is the text before the first "/"; in the rest the last ":" separates repository and
// tag, a missing or empty tag being "latest"; "@" introduces a digest instead. Throws
// `ContainerError::imagePullFailed` with "malformed image reference: " + the reference when there
// is no "/", or when a part could not form a request URL.
ImageReference parseImageRef(std::string_view reference);

// Whether `digest` is "sha256:" or "sha512:" followed by that many lower-case hex digits.
bool isSupportedDigest(std::string_view digest);

} // namespace morvane
