#include "MorvaneAppRules/EditorModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::array<std::string_view, 5> markdownExtensions{"md", "markdown", "mdown", "mkd", "mkdn"};

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    if (U_FAILURE(error)) return false;
    const icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
    const icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
    // Texts already in composed form differ exactly when their units do.
    if (nfc->isNormalized(left, error) && nfc->isNormalized(right, error) && U_SUCCESS(error)) return false;
    error = U_ZERO_ERROR;
    const icu::UnicodeString l = nfc->normalize(left, error);
    const icu::UnicodeString r = nfc->normalize(right, error);
    return U_SUCCESS(error) && l == r;
}

std::optional<std::string> fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

// Closes a descriptor and removes the temporary file it names unless the save went through.
struct PendingFile {
    int fd = -1;
    std::string path;
    bool renamed = false;
    ~PendingFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !path.empty()) ::unlink(path.c_str());
    }
};

std::string failure(int error) {
    return "Save failed: " + std::string(std::strerror(error)) + ".";
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` over the file at `path` atomically; answers the error number, 0 on success.
int replaceFile(const std::string& path, std::string_view bytes) {
    // A link is written through: its target is replaced, the link stays as it was.
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    const std::filesystem::path targetPath(target);
    mode_t mode = 0;
    struct stat before {};
    if (::stat(target.c_str(), &before) == 0) {
        mode = before.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    PendingFile pending;
    pending.path =
        (targetPath.parent_path() / ("." + targetPath.filename().string() + ".morvane-XXXXXX")).string();
    std::vector<char> name(pending.path.begin(), pending.path.end());
    name.push_back('\0');
    pending.fd = ::mkstemp(name.data());
    if (pending.fd < 0) {
        const int error = errno;
        pending.path.clear();
        return error;
    }
    pending.path = name.data();
    if (::fchmod(pending.fd, mode) != 0 || !writeAll(pending.fd, bytes) || ::fsync(pending.fd) != 0)
        return errno;
    if (::close(pending.fd) != 0) {
        pending.fd = -1;
        return errno;
    }
    pending.fd = -1;
    if (::rename(pending.path.c_str(), target.c_str()) != 0) return errno;
    pending.renamed = true;
    // The rename itself survives a crash once the folder is flushed too.
    if (const int dir = ::open(targetPath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

} // namespace

bool EditorModel::isDirty() const {
    return status().kind == Status::Kind::editing && !canonicallyEqual(text(), original());
}

bool EditorModel::isMarkdownFile(const std::optional<std::string>& path) {
    if (!path) return false;
    std::string extension = std::filesystem::path(*path).extension().string();
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(markdownExtensions.begin(), markdownExtensions.end(), extension) !=
           markdownExtensions.end();
}

void EditorModel::showNothing() {
    write(1, original_, std::string());
    write(2, text_, std::string());
    write(3, status_, Status::empty());
    write(0, url_, std::optional<std::string>());
}

void EditorModel::refuse(const std::string& path, std::string sentence) {
    write(0, url_, std::optional<std::string>(path));
    write(1, original_, std::string());
    write(2, text_, std::string());
    write(3, status_, Status::readOnly(std::move(sentence)));
}

void EditorModel::load(const std::optional<std::string>& path) {
    write(5, errorMessage_, std::optional<std::string>());
    if (!path) return showNothing();
    if (path == url_) return;
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) return showNothing();
    // The size is the target's: a link's own few bytes must not let a large file in.
    struct stat attributes {};
    if (::stat(path->c_str(), &attributes) != 0) return refuse(*path, "Couldn't read this file.");
    // A pipe or a device would block the window or never end; only regular files are read.
    if (!S_ISREG(attributes.st_mode)) return refuse(*path, "Couldn't read this file.");
    if (attributes.st_size > sizeLimit)
        return refuse(*path,
                      "File is too large to edit (" + std::to_string(attributes.st_size / 1024) + " KB).");
    std::optional<std::string> contents = fileContents(*path);
    if (!contents || !text::isValidUTF8(*contents))
        return refuse(*path, "Binary file \xE2\x80\x94 no text preview.");
    write(0, url_, path);
    write(1, original_, *contents);
    write(2, text_, std::move(*contents));
    write(3, status_, Status::editing());
    write(4, mode_, isMarkdownFile(path) ? Mode::preview : Mode::edit);
}

void EditorModel::save() {
    if (!url_ || status_.kind != Status::Kind::editing) return;
    if (const int error = replaceFile(*url_, text_); error != 0) {
        write(5, errorMessage_, std::optional<std::string>(failure(error)));
        return;
    }
    write(1, original_, text_);
    write(5, errorMessage_, std::optional<std::string>());
}

} // namespace morvane
