#include "MorvaneCore/Credentials/CodexAuthFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "PrivateFile.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::mutex& copyLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<bool>& disabledFlag() {
    static std::atomic<bool> flag = [] {
        const char* value = std::getenv("MORVANE_DISABLE_LOGIN_SYNC");
        return value && std::string_view(value) == "1";
    }();
    return flag;
}

fs::path folderOf(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// The destination's folder, never through a link: a sandbox could otherwise turn its `.codex`
// into a link to any folder of the host and have the host's login written there.
UniqueFd openDestinationFolder(const fs::path& file) {
    return UniqueFd(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> readTextCapped(int at, const char* name, int flags) {
    return private_file::readText(at, name, flags, CodexAuthFile::maxFileBytes);
}

} // namespace

bool CodexAuthFile::isValidLogin(std::string_view text) {
    return CodexCredentialFormat::isValidLogin(text);
}

std::optional<double> CodexAuthFile::lastRefresh(std::string_view text) {
    return CodexCredentialFormat::lastRefresh(text);
}

bool CodexAuthFile::shouldReplace(std::string_view candidate, std::optional<std::string_view> current) {
    return CodexCredentialFormat::shouldReplace(candidate, current);
}

bool CodexAuthFile::shouldCopyBack(std::string_view candidate, std::optional<std::string_view> current) {
    return current && CodexCredentialFormat::isSameLogin(candidate, *current) &&
           shouldReplace(candidate, current);
}

// The source is only read, and only a valid login moves, to the destination the caller named;
// so it may be reached through links (a home whose `.codex` is linked elsewhere still works).
void CodexAuthFile::copyIfNewer(const fs::path& from, const fs::path& to) {
    copyWhen(from, to, &shouldReplace);
}

void CodexAuthFile::copyBackIfSameLogin(const fs::path& from, const fs::path& to) {
    copyWhen(from, to, &shouldCopyBack);
}

void CodexAuthFile::copyWhen(const fs::path& from, const fs::path& to, Rule rule) {
    if (disabled()) return;
    const std::optional<std::string> source = readTextCapped(AT_FDCWD, from.c_str(), 0);
    if (!source || !isValidLogin(*source)) return;

    std::lock_guard guard(copyLock());
    const UniqueFd folder = openDestinationFolder(to);
    if (!folder) return;
    const std::string name = to.filename().string();
    const std::optional<std::string> current = readTextCapped(folder.get(), name.c_str(), O_NOFOLLOW);
    if (!rule(*source, current ? std::optional<std::string_view>(*current) : std::nullopt)) return;
    private_file::replace(folder.get(), name, *source);
}

bool CodexAuthFile::disabled() {
    return disabledFlag().load();
}

void CodexAuthFile::setDisabled(bool disabled) {
    disabledFlag().store(disabled);
}

} // namespace morvane
