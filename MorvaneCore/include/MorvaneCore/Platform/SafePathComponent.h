#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// Identifiers accept any text, and some of them arrive from other machines or from agents.
// Wherever one becomes part of a path it goes through these helpers, so that "..", "/" or a
// NUL can never lead a write or a recursive delete outside the folder meant for it.
namespace morvane {

class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One path component that stands for `identifier` and cannot name anything but a child of its
// folder. Ordinary identifiers (UUIDs, slugs) come back unchanged. "/", "%", NUL and other
// control characters are written as %XX, and so is a leading ".", so "." and ".." can't result;
// the empty text becomes "%". The mapping is one-to-one, so two identifiers never share a
// component. Raises UnsafePathError when the result would be longer than a file name may be.
std::string safePathComponent(std::string_view identifier);

// root / safePathComponent(identifier).
std::filesystem::path pathUnder(const std::filesystem::path& root, std::string_view identifier);

// True when `candidate`, after resolving "." and ".." (and symbolic links of the parts that
// exist), lies strictly inside `root`.
bool isStrictlyInside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// isStrictlyInside for a `resolvedRoot` that std::filesystem::weakly_canonical already gave:
// a caller checking many candidates against one root resolves the root once.
bool isStrictlyInsideResolved(const std::filesystem::path& resolvedRoot,
                              const std::filesystem::path& candidate);

// Raises UnsafePathError unless isStrictlyInside(root, candidate).
void requireInside(const std::filesystem::path& root, const std::filesystem::path& candidate);

} // namespace morvane
