#include "MacVMProvisionShare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane::MacVMProvisionShare {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failed(std::string_view what, const fs::path& path) {
    throw fs::filesystem_error(std::string(what), path, std::error_code(errno, std::generic_category()));
}

} // namespace

fs::path make(std::string_view prefix, const std::optional<fs::path>& temporaryRoot) {
    const fs::path parent = temporaryRoot ? *temporaryRoot : fs::temp_directory_path();
    const fs::path directory = parent / (std::string(prefix) + makeUUIDString());
    fs::create_directories(directory);
    // The folder holds the account's password until the guest has read it.
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    return directory;
}

void writeAtomically(const fs::path& target, std::string_view content, fs::perms perms) {
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".partial");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(perms) & 0777);
    if (fd < 0) failed("cannot create the file", temporary);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = saved;
            failed("cannot write the file", temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    // The mode is set again: the process's umask may have narrowed it (0755 for a script).
    if (::fchmod(fd, static_cast<mode_t>(perms) & 0777) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        failed("cannot finish the file", temporary);
    }
    fs::rename(temporary, target);
}

void copyInto(const fs::path& source, const fs::path& target) {
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

Cleanup::Cleanup(MacVMBaseWorkContext& context, fs::path directory, bool clearsMaintenance)
    : context_(context), directory_(std::move(directory)), clearsMaintenance_(clearsMaintenance) {}

Cleanup::~Cleanup() {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    if (clearsMaintenance_) context_.setBaseMaintenance(std::nullopt);
}

std::string diagnosticsSuffix(const std::optional<fs::path>& diagnostics) {
    if (!diagnostics) return {};
    return "; diagnostics: " + diagnostics->string();
}

std::string failureText(std::string_view lead, const ProvisionStatusFlags& status,
                        const std::optional<std::string>& logTail,
                        const std::optional<fs::path>& diagnostics) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string text = std::string(lead) + " (exit " + std::to_string(status.code) +
                       ", app=" + flag(status.app) + ", launchAgent=" + flag(status.launchAgent) + ")";
    if (logTail) text += "; guest log:\n" + *logTail;
    text += diagnosticsSuffix(diagnostics);
    return text;
}

} // namespace morvane::MacVMProvisionShare
