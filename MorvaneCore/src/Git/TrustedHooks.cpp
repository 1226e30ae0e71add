#include "MorvaneCore/Git/TrustedHooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view copyName = "morvane-hooks";
constexpr std::string_view shippedName = "morvane-hooks-shipped";
// A hooks folder is a handful of scripts; anything far larger is no hooks folder to copy.
constexpr std::size_t maxEntries = 4096;
constexpr std::uintmax_t maxBytes = 64ull << 20;

// One entry of a folder as a copy keeps it: a folder, or a file with its bytes and whether it
// may be run. Links and anything else are left out, in the copy and in the comparison.
struct Entry {
    bool folder = false;
    bool executable = false;
    std::string bytes;
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Listing = std::map<std::string, Entry>;

std::optional<std::string> fileBytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? std::optional(std::move(out)) : std::nullopt;
}

// What `top` holds, none when it is too large or cannot be read; an absent folder is empty.
std::optional<Listing> listing(const fs::path& top) {
    Listing out;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(top, error))) return out;
    std::uintmax_t bytes = 0;
    fs::recursive_directory_iterator it(top, error), end;
    if (error) return std::nullopt;
    for (; it != end; it.increment(error)) {
        if (error || out.size() >= maxEntries) return std::nullopt;
        const fs::file_status status = it->symlink_status(error);
        if (error) return std::nullopt;
        const std::string name = fs::relative(it->path(), top, error).string();
        if (error) return std::nullopt;
        if (fs::is_directory(status)) {
            out[name] = Entry{.folder = true};
        } else if (fs::is_regular_file(status)) {
            std::optional<std::string> read = fileBytes(it->path());
            if (!read) return std::nullopt;
            bytes += read->size();
            if (bytes > maxBytes) return std::nullopt;
            const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            out[name] = Entry{.executable = executable, .bytes = std::move(*read)};
        }
    }
    return out;
}

bool writeFile(const fs::path& path, const Entry& entry) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          entry.executable ? 0755 : 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t written = 0; ok && written < entry.bytes.size();) {
        const ssize_t n = ::write(fd, entry.bytes.data() + written, entry.bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// `listed` as the folder `parent`/`name`, in place of whatever stood there: written beside it
// first, so that a copy is never seen half made.
bool replaceWith(const fs::path& parent, const std::string& name, const Listing& listed) {
    if (!worktree_steps::holdFolder(parent)) return false;
    std::string pattern = (parent / (name + ".new-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return false;
    const fs::path made(pattern);
    std::error_code error;
    ::chmod(made.c_str(), 0755);
    bool ok = true;
    for (const auto& [relative, entry] : listed) {
        const fs::path at = made / relative;
        ok = entry.folder ? ::mkdir(at.c_str(), 0755) == 0 : writeFile(at, entry);
        if (!ok) break;
    }
    const fs::path target = parent / name;
    if (ok) {
        fs::remove_all(target, error);
        ok = ::rename(made.c_str(), target.c_str()) == 0;
    }
    if (!ok) fs::remove_all(made, error);
    return ok;
}

using Place = TrustedHooks::Place;

// Where the checkout at `root` keeps its hooks, when that is in its work tree.
std::optional<Place> placeOf(const GitRunner& git, const std::string& root, const std::stop_token& cancel) {
    const GitCommandResult set =
        git.run({"config", "--get", "core.hooksPath"}, root, {}, GitRunner::defaultTimeout, cancel);
    if (!set.ok()) return std::nullopt;
    const std::string value = text::trimmed(set.stdout);
    if (value.empty()) return std::nullopt;
    const std::optional<std::string> common = GitDirResolver::commonDir(root);
    if (!common) return std::nullopt;
    const std::string tree = GitDirResolver::standardised(root);
    const std::string hooks = GitDirResolver::standardised(
        value.starts_with('/') || value.starts_with('~') ? value : tree + "/" + value);
    const bool insideTree = hooks.starts_with(tree == "/" ? tree : tree + "/");
    const bool insideGit = hooks == *common || hooks.starts_with(*common + "/");
    if (!insideTree || insideGit) return std::nullopt;
    const std::string relative = hooks.substr(tree.size() + (tree == "/" ? 0 : 1));
    const std::size_t slash = relative.find('/');
    Place place{.common = *common,
                .top = relative.substr(0, slash),
                .below = slash == std::string::npos ? std::string() : relative.substr(slash + 1)};
    place.source = fs::path(tree) / place.top;
    return place;
}

} // namespace

TrustedHooks TrustedHooks::of(const GitRunner& git, const std::string& root, const std::stop_token& cancel) {
    return TrustedHooks(placeOf(git, root, cancel));
}

std::optional<std::string> TrustedHooks::folder() const {
    if (!place_) return std::nullopt;
    const fs::path copy = place_->common / copyName;
    const std::optional<Listing> checkout = listing(place_->source);
    if (!checkout) {
        logNotice(LogCategory::git, "The hooks folder " + place_->source.string() + " is too large to copy");
        return std::nullopt;
    }
    // The checkout holds what the last ship brought: the copy keeps what it held before.
    const fs::path shipped = place_->common / shippedName / place_->top;
    const bool fromShip = fs::is_directory(fs::symlink_status(shipped)) && listing(shipped) == checkout;
    const std::optional<Listing> held = listing(copy / place_->top);
    if (!fromShip && held != checkout && !replaceWith(copy, place_->top, *checkout)) {
        logNotice(LogCategory::git, "Could not copy the hooks folder " + place_->source.string());
        return std::nullopt;
    }
    std::error_code error;
    // Only what lies below: the folder itself is a mount point in every sandbox of the repository.
    if (!fromShip) fs::remove_all(place_->common / shippedName / place_->top, error);
    fs::path folder = copy / place_->top;
    if (!place_->below.empty()) folder /= place_->below;
    return folder.string();
}

void TrustedHooks::noteShipped() const {
    if (!place_) return;
    const std::optional<Listing> checkout = listing(place_->source);
    if (!checkout || listing(place_->common / copyName / place_->top) == checkout) return;
    if (!replaceWith(place_->common / shippedName, place_->top, *checkout))
        logNotice(LogCategory::git,
                  "Could not note the hooks a ship brought into " + place_->source.string());
}

} // namespace morvane
