#pragma once

// The Codex tool's login file (`.codex/auth.json` under a home folder) and its copies: the
// host's file seeds a sandbox's copy before a run, and a login the tool refreshed inside the
// sandbox is carried back afterwards. A copy happens only when the source is a valid login that
// is newer by its "last_refresh" than the file it would replace; what counts as valid and
// newer is `CodexCredentialFormat`'s. A copy back also needs the host's file to be the same
// sign-in (`CodexCredentialFormat::isSameLogin`): whatever runs in the sandbox can sign the tool
// in to any account there, and that must never become the user's own login.
//
// Both files are read only when they are regular files within a size cap. The destination is
// written as a fresh 0600 file in its own folder, renamed over the old name, so a link of that
// name is replaced rather than written through; its folder is not created, and is not reached
// through a link (a sandbox's copy sits in a folder whatever runs there can change). Nothing is
// reported: a copy that cannot be made does not happen.
//
// Callable from any thread. One process-wide lock makes each copy's read, comparison and write
// one step against other copies in this process (not against other processes). With
// `MORVANE_DISABLE_LOGIN_SYNC=1` no copy is made.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace morvane {

class CodexAuthFile {
public:
    CodexAuthFile() = delete;

    // A login file larger than this is not read.
    static constexpr std::size_t maxFileBytes = 256 * 1024;

    static bool isValidLogin(std::string_view text);
    // Seconds since 1970 of "last_refresh", or nothing.
    static std::optional<double> lastRefresh(std::string_view text);
    // A valid candidate with a refresh time replaces no current file, and a different one whose
    // refresh time is missing or strictly earlier.
    static bool shouldReplace(std::string_view candidate, std::optional<std::string_view> current);

    // A copy back's rule: `shouldReplace`, and a current file that is the same sign-in; so never
    // onto a missing file.
    static bool shouldCopyBack(std::string_view candidate, std::optional<std::string_view> current);

    // Host to sandbox: creates the destination when its folder exists.
    static void copyIfNewer(const std::filesystem::path& from, const std::filesystem::path& to);
    // Sandbox to host, by `shouldCopyBack`.
    static void copyBackIfSameLogin(const std::filesystem::path& from, const std::filesystem::path& to);

    // Process-wide; starts as `MORVANE_DISABLE_LOGIN_SYNC` being exactly "1".
    static bool disabled();
    static void setDisabled(bool disabled);

private:
    using Rule = bool (*)(std::string_view candidate, std::optional<std::string_view> current);
    static void copyWhen(const std::filesystem::path& from, const std::filesystem::path& to, Rule rule);
};

} // namespace morvane
