#include "Updates/UpdateInstall.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

namespace morvane::UpdateInstall {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t signatureBytes = 64;
constexpr std::size_t publicKeyBytes = 32;
// Longer names in an error would only hide the sentence.
constexpr std::size_t longestNameShown = 120;

std::optional<QByteArray> fromBase64(std::string_view text) {
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

std::string shownName(std::string_view name) {
    if (name.size() <= longestNameShown) return std::string(name);
    return std::string(name.substr(0, longestNameShown)) + "\u2026";
}

UpdateInstallError outsideItsFolder(std::string_view name) {
    return UpdateInstallError("The update holds an entry that leaves its folder (" + shownName(name) +
                              "). Nothing was installed.");
}

// The entry's path inside the folder, "./" parts dropped; nothing when it is absolute or climbs
// out with "..", and an empty path for the folder itself.
std::optional<fs::path> insidePath(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path inside;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") inside /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return inside;
}

// Whether a link at `link` (inside the folder) to `target` points into the folder, as far as
// the names tell; links through other links are checked on disk once everything is unpacked.
bool linkStaysInside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::ptrdiff_t depth = std::distance(link.parent_path().begin(), link.parent_path().end());
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folderEnd == folder.end();
}

// Where `path` (absolute) leads on disk, each link on the way followed, a dangling one too: the
// standard library's resolution stops at the first name that does not exist.
fs::path followLinks(const fs::path& path) {
    constexpr int linkBudget = 40;
    int links = 0;
    std::vector<fs::path> parts(std::next(path.begin()), path.end());
    std::reverse(parts.begin(), parts.end());
    fs::path reached = path.root_path();
    while (!parts.empty()) {
        const fs::path part = parts.back();
        parts.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            reached = reached.parent_path();
            continue;
        }
        const fs::path next = reached / part;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(next, error))) {
            reached = next;
            continue;
        }
        if (++links > linkBudget)
            throw UpdateInstallError("The update holds a loop of links. Nothing was installed.");
        const fs::path target = fs::read_symlink(next, error);
        if (error)
            throw UpdateInstallError("The unpacked update could not be checked: " + error.message() + ".");
        if (target.is_absolute()) reached = target.root_path();
        const fs::path relative = target.relative_path();
        std::vector<fs::path> inner(relative.begin(), relative.end());
        parts.insert(parts.end(), inner.rbegin(), inner.rend());
    }
    return reached;
}

// Every link that was unpacked, followed on disk, ends inside the folder.
void checkLinksOnDisk(const fs::path& destination) {
    const fs::path folder = fs::canonical(destination);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        if (!isWithin(followLinks(it->path()), folder))
            throw outsideItsFolder(it->path().lexically_relative(folder).string());
    }
    if (error) throw UpdateInstallError("The unpacked update could not be checked: " + error.message() + ".");
}

struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};

struct ArchiveWriter {
    archive* handle = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(handle); }
};

UpdateInstallError unreadable(archive* handle) {
    const char* reason = archive_error_string(handle);
    return UpdateInstallError(std::string("The update could not be unpacked: ") +
                              (reason ? reason : "the archive is damaged") + ".");
}

} // namespace

void verifySignature(std::string_view archive, const std::optional<std::string>& signature,
                     std::string_view publicKey) {
    if (!signature || signature->empty())
        throw UpdateInstallError("The update is not signed. Nothing was installed.");
    const std::optional<QByteArray> key = fromBase64(publicKey);
    if (!key || static_cast<std::size_t>(key->size()) != publicKeyBytes)
        throw UpdateInstallError("The update signing key is not valid. Nothing was installed.");
    const std::optional<QByteArray> signatureBytesDecoded = fromBase64(*signature);
    const auto rejected = [] {
        return UpdateInstallError("The update's signature does not match it. Nothing was installed.");
    };
    if (!signatureBytesDecoded || static_cast<std::size_t>(signatureBytesDecoded->size()) != signatureBytes)
        throw rejected();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key->constData()), publicKeyBytes),
        &EVP_PKEY_free);
    if (!pkey) throw UpdateInstallError("The update signing key is not valid. Nothing was installed.");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw UpdateInstallError("The update's signature could not be checked. Nothing was installed.");
    const int verified = EVP_DigestVerify(
        context.get(), reinterpret_cast<const unsigned char*>(signatureBytesDecoded->constData()),
        signatureBytes, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    if (verified != 1) throw rejected();
}

void unpack(std::string_view bytes, const fs::path& destination, const std::function<void(double)>& progress,
            const std::atomic<bool>& cancelled) {
    ArchiveReader reader;
    ArchiveWriter writer;
    archive_read_support_filter_all(reader.handle);
    archive_read_support_format_tar(reader.handle);
    // Our own checks come first; these keep libarchive from writing through a link or climbing
    // out even so. (Absolute paths it must take: each entry is given its full destination.)
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw unreadable(reader.handle);

    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        if (cancelled) throw UpdateInstallError("The update was cancelled.");
        const int next = archive_read_next_header(reader.handle, &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) throw unreadable(reader.handle);
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const std::optional<fs::path> inside = insidePath(name);
        if (!inside) throw outsideItsFolder(name);
        if (inside->empty()) continue; // the folder itself
        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink) {
            const std::optional<fs::path> target = insidePath(hardlink);
            if (!target || target->empty()) throw outsideItsFolder(name);
            archive_entry_set_hardlink(entry, (destination / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*inside, target)) throw outsideItsFolder(name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw UpdateInstallError("The update holds an entry that is not a file, folder or link (" +
                                     shownName(name) + "). Nothing was installed.");
        }
        archive_entry_set_pathname(entry, (destination / *inside).c_str());
        // Nobody else writes the program, and nothing in it runs as another user.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK) throw unreadable(writer.handle);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK && read != ARCHIVE_WARN) throw unreadable(reader.handle);
            if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                throw unreadable(writer.handle);
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK) throw unreadable(writer.handle);
        ++entries;
        if (progress && !bytes.empty())
            progress(std::min(1.0, static_cast<double>(archive_filter_bytes(reader.handle, -1)) /
                                       static_cast<double>(bytes.size())));
    }
    if (archive_write_close(writer.handle) != ARCHIVE_OK) throw unreadable(writer.handle);
    if (entries == 0) throw UpdateInstallError("The update archive is empty. Nothing was installed.");
    checkLinksOnDisk(destination);
    if (progress) progress(1.0);
}

std::optional<Layout> Layout::of(const fs::path& executable) {
    std::error_code error;
    const fs::path program = fs::canonical(executable, error);
    if (error) return std::nullopt;
    for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        const fs::path link = folder.parent_path() / "current";
        if (!fs::is_symlink(link, error)) continue;
        const fs::path linked = fs::canonical(link, error);
        if (!error && linked == folder)
            return Layout{folder.parent_path(), program.lexically_relative(folder)};
    }
    return std::nullopt;
}

fs::path makeStagingFolder(const fs::path& root) {
    std::string pattern = (root / ".incoming-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw UpdateInstallError("The update cannot be unpacked in " + root.string() + ": " +
                                 std::strerror(errno) + ".");
    const fs::path folder(buffer.data());
    ::chmod(folder.c_str(), 0755);
    return folder;
}

fs::path installStaged(const Layout& layout, const fs::path& staging, std::string_view version) {
    std::error_code error;
    std::string name(version);
    for (int suffix = 2; fs::exists(fs::symlink_status(layout.root / name, error)); ++suffix)
        name = std::string(version) + "-" + std::to_string(suffix);
    const fs::path folder = layout.root / name;
    fs::rename(staging, folder, error);
    if (error) throw UpdateInstallError("The update could not be put in place: " + error.message() + ".");
    if (!layout.executableInVersion.empty() &&
        ::access((folder / layout.executableInVersion).c_str(), X_OK) != 0) {
        fs::remove_all(folder, error);
        throw UpdateInstallError("The update does not hold the application. Nothing was installed.");
    }
    // A link made beside `current` and renamed over it: a start at any moment finds the old
    // version or the new one, never neither.
    const fs::path link = layout.root / (".current-" + name);
    fs::remove(link, error);
    fs::create_symlink(name, link, error);
    if (!error && ::rename(link.c_str(), layout.currentLink().c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error) {
        std::error_code ignored;
        fs::remove(link, ignored);
        fs::remove_all(folder, ignored);
        throw UpdateInstallError("The update could not be switched on: " + error.message() + ".");
    }
    return folder;
}

} // namespace morvane::UpdateInstall
