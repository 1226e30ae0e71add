#pragma once

// What happens to a downloaded update on this computer. An install is a folder holding one
// folder per version and a link `current` to the one that runs:
//
//   <root>/1.7.0/bin/morvane   <root>/1.8.0/bin/morvane   <root>/current -> 1.8.0
//
// The archive is a tar file (compressed or not) of one version folder's contents. It is code
// the application will run, so its bytes are checked against the pinned key before anything
// reads them as an archive, and an entry that would land outside its folder refuses the whole
// archive. The running version's folder is never touched: the new one is unpacked beside it
// and `current` is switched in one rename. Every failure raises UpdateInstallError, whose
// `what()` is a sentence for the user.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

class UpdateInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace UpdateInstall {

// `signature` and `publicKey` are Base64: the 64-byte detached Ed25519 signature of the whole
// archive and the key's 32 bytes.
void verifySignature(std::string_view archive, const std::optional<std::string>& signature,
                     std::string_view publicKey);

// Unpacks into `destination`, an empty folder. `progress` gets the share of the archive read,
// 0 to 1. Stops with an error when `cancelled` turns true. Leaves whatever it unpacked when it
// raises: the caller removes the folder.
void unpack(std::string_view archive, const std::filesystem::path& destination,
            const std::function<void(double)>& progress, const std::atomic<bool>& cancelled);

// The install the running program belongs to: the version folder that `current` in its parent
// links to and that holds `executable`. Nothing for a program that is not in such an install.
struct Layout {
    std::filesystem::path root;
    // The program's path inside a version folder ("bin/morvane").
    std::filesystem::path executableInVersion;

    static std::optional<Layout> of(const std::filesystem::path& executable);
    std::filesystem::path currentLink() const { return root / "current"; }
    // The program as it runs after the next start.
    std::filesystem::path currentExecutable() const { return currentLink() / executableInVersion; }
};

// A new empty folder inside the install, hidden from anything that lists versions.
std::filesystem::path makeStagingFolder(const std::filesystem::path& root);
// Gives the unpacked folder its version's name (with "-2", "-3", ... when that is taken) and
// switches `current` to it. Answers the version folder.
std::filesystem::path installStaged(const Layout& layout, const std::filesystem::path& staging,
                                    std::string_view version);

} // namespace UpdateInstall
} // namespace morvane
