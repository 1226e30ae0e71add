/*
 * Stores a message's attachments as files inside the worktree and ties them to the message text.
 * materialize sanitizes each name, writes the file and returns its path; augment appends a block
 * listing such paths to the message, and split takes that block off again. displayName turns a
 * stored path back into a name to show. Writing and reading share no state but depend on the same
 * constants, the same header wording and the same prefix shape, so these have to change together.
 */
#include "MorvaneCore/Git/AttachmentMaterializer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::AttachmentMaterializer {

namespace fs = std::filesystem;

namespace {

// Returned paths begin with this literal while the files go under `directory`, so both must name
// the same folder.
constexpr std::string_view pathPrefix = ".morvane/attachments/";
constexpr std::string_view bullet = "- ";
constexpr int32_t maxNameCharacters = 120;
// A file name may have 255 bytes; the stored name adds the prefix and its dash.
constexpr std::size_t maxNameBytes = 255 - 9;

// The default argument is evaluated at each call, so call this straight after the failing system
// call, before anything else can change errno.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool keptAsIs(UChar32 c) {
    constexpr std::string_view punctuation = "._-()[]";
    if (c < 0x80) return punctuation.find(static_cast<char>(c)) != std::string_view::npos || u_isalnum(c);
    // Marks count as well as letters and numbers, so a combining accent stays with its letter; an
    // emoji, being a symbol, becomes '_'.
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Where the last `count` characters (grapheme clusters) of `u` begin.
int32_t startOfLastCharacters(const icu::UnicodeString& u, int32_t count) {
    icu::BreakIterator* it = text::characterBreakIterator();
    // Without an iterator, code points stand in for characters; the index stops at 0 when the text
    // is shorter than `count`.
    if (!it) return u.moveIndex32(u.length(), -count);
    it->setText(u);
    int32_t start = it->last();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = it->previous();
        if (p == icu::BreakIterator::DONE) break;
        start = p;
    }
    return start;
}

// Keeps the end of the name rather than its beginning. The result is never empty, and every
// disallowed character, spaces included, becomes one '_'.
std::string sanitizeFilename(std::string_view filename) {
    const icu::UnicodeString name = text::unicodeFromUTF8(text::lastPathComponent(filename));
    icu::UnicodeString safe;
    for (int32_t i = 0; i < name.length(); i = name.moveIndex32(i, 1)) {
        const UChar32 c = name.char32At(i);
        safe.append(keptAsIs(c) ? c : UChar32('_'));
    }
    // An empty name leaves this true as well, so "", "." and ".." all end up as "attachment".
    bool onlyDots = true;
    for (int32_t i = 0; i < safe.length() && onlyDots; ++i)
        onlyDots = safe[i] == u'.';
    if (onlyDots) return "attachment";

    int32_t start = startOfLastCharacters(safe, maxNameCharacters);
    std::string out = toUTF8(safe.tempSubString(start));
    // Letters outside ASCII take up to four bytes each, so 120 of them may not fit in a file
    // name; the front gives way, as it does for the length, so the extension survives.
    if (out.size() > maxNameBytes) {
        icu::BreakIterator* it = text::characterBreakIterator();
        if (it) it->setText(safe);
        // Drops one character from the front per round: 120 letters of three bytes are 360 bytes,
        // and 38 rounds leave 82 letters, exactly 246 bytes.
        while (out.size() > maxNameBytes) {
            const int32_t next = it ? it->following(start) : safe.moveIndex32(start, 1);
            // Stops before the last character would go, so the name cannot become empty.
            if (next == icu::BreakIterator::DONE || next >= safe.length()) break;
            start = next;
            out = toUTF8(safe.tempSubString(start));
        }
    }
    return out;
}

std::string uniquePrefix() {
    // displayName looks for exactly eight hex digits and a dash, and maxNameBytes reserves nine
    // bytes for them; another length here breaks both.
    return text::lowercased(makeUUIDString().substr(0, 8));
}

std::string randomHex(std::size_t bytes) {
    // `bytes` must not exceed the 16 of this buffer; each byte gives two digits, so 8 bytes give
    // 16.
    std::array<std::byte, 16> raw{};
    secureRandomBytes(std::span(raw.data(), bytes));
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(raw[i]);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The folder `name` inside `parent`, made when missing, opened without following a link.
UniqueFd openFolder(int parent, const std::string& name, const fs::path& path) {
    // O_NOFOLLOW covers only the last part of a path, so `name` has to be a single component.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (!fd && errno == ENOENT) {
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create the attachments folder", path);
        // Opened with the same flags, so a link or plain file that another process put there
        // meanwhile is still refused.
        fd.reset(::openat(parent, name.c_str(), flags));
    }
    if (!fd) fail("cannot open the attachments folder", path);
    return fd;
}

// Writes the whole file under a fresh temporary name and then gives it its own name, without
// replacing anything that holds that name already.
void writeNewFile(int folder, const std::string& name, std::string_view data, const fs::path& target) {
    const std::string temporary = ".incoming-" + randomHex(8);
    UniqueFd fd(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail("cannot create the attachment", target);
    // Does not return, as fail throws. The error comes in as an argument because closing and
    // unlinking may overwrite errno.
    auto discard = [&](const char* what, int error) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(what, target, error);
    };
    // write may take only part of the data, so each round continues where the last one ended;
    // empty data skips the loop and gives an empty file.
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard("cannot write the attachment", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the final name does not appear ahead of the contents if
    // the system goes down.
    if (::fsync(fd.get()) != 0) discard("cannot write the attachment", errno);
    // release gives up ownership first; otherwise discard would close the same descriptor a second
    // time.
    if (::close(fd.release()) != 0) discard("cannot write the attachment", errno);

    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return;
    // File systems without the no-replace rename: a hard link never replaces a name either.
    if (errno == EINVAL || errno == ENOSYS) {
        if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return;
        }
    }
    // errno is linkat's if the fallback ran, else renameat2's, for example EEXIST when the name is
    // taken.
    discard("cannot store the attachment", errno);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The views point into `text`, which must outlive them. There is always at least one line: ""
// gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// split recognises a block by this exact wording, so changing it leaves blocks in existing
// messages unrecognised.
std::string referenceHeader(std::size_t count, bool hasMessage) {
    std::string header = hasMessage ? "Attached " : "Please take a look at the attached ";
    header += count == 1 ? "file" : "files";
    header += " (in the working tree):";
    return header;
}

// Paths come back in the order of the attachments. A failure throws, and files already stored by
// then stay in place.
std::vector<std::string> materialize(const std::vector<PendingAttachment>& attachments,
                                     const std::string& worktreeRoot) {
    if (attachments.empty()) return {};
    const fs::path root(worktreeRoot);
    const fs::path target = root / directory;

    // The worktree's own path is the system's; only what lies inside it is the agent's.
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw fs::filesystem_error("cannot create the attachments folder", target, error);
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail("cannot open the worktree", root);
    for (const auto& component : fs::path(directory))
        folder = openFolder(folder.get(), component.string(), target);

    std::vector<std::string> paths;
    paths.reserve(attachments.size());
    for (const auto& attachment : attachments) {
        // The random prefix keeps two attachments of the same name apart.
        const std::string stored = uniquePrefix() + "-" + sanitizeFilename(attachment.filename);
        writeNewFile(folder.get(), stored, attachment.data, target / stored);
        paths.push_back(std::string(pathPrefix) + stored);
    }
    return paths;
}

std::string augment(std::string_view message, const std::vector<std::string>& referencePaths) {
    if (referencePaths.empty()) return std::string(message);
    const bool hasMessage = !message.empty();
    std::string block = referenceHeader(referencePaths.size(), hasMessage);
    for (const auto& path : referencePaths) {
        block += '\n';
        block += bullet;
        block += path;
    }
    if (!hasMessage) return block;
    std::string out(message);
    out += "\n\n";
    out += block;
    return out;
}

// Works upwards from the last line: bullets, header, then blank lines. Unless all of the block
// matches, the message comes back unchanged with no paths.
SplitMessage split(std::string_view augmentedMessage) {
    const SplitMessage whole{std::string(augmentedMessage), {}};
    const auto all = lines(augmentedMessage);
    std::vector<std::string> paths;
    std::size_t headerLine = all.size();
    while (headerLine > 0 && startsWith(all[headerLine - 1], bullet)) {
        const auto path = all[headerLine - 1].substr(bullet.size());
        if (!startsWith(path, pathPrefix)) return whole;
        paths.insert(paths.begin(), std::string(path));
        --headerLine;
    }
    if (paths.empty() || headerLine == 0) return whole;
    const auto header = all[headerLine - 1];
    bool known = false;
    // The header differs only between one file and several, so 1 and 2 cover every count; the
    // number of paths found is not compared with it.
    for (const std::size_t count : {1, 2})
        for (const bool hasMessage : {true, false})
            known = known || header == referenceHeader(count, hasMessage);
    if (!known) return whole;

    std::size_t end = headerLine - 1;
    // Removes the blank line augment put in, along with any the message itself ended with: "Hi\n"
    // comes back as "Hi".
    while (end > 0 && isBlank(all[end - 1]))
        --end;
    std::string text;
    for (std::size_t i = 0; i < end; ++i) {
        if (i > 0) text += '\n';
        text += all[i];
    }
    return {std::move(text), std::move(paths)};
}

std::string displayName(std::string_view storedPath) {
    const std::string_view name = text::lastPathComponent(storedPath);
    // "1a2b3c4d-report.pdf" gives "report.pdf"; more than nine bytes are required so that
    // something remains after the dash.
    if (name.size() > 9 && name[8] == '-') {
        bool prefixed = true;
        for (std::size_t i = 0; i < 8 && prefixed; ++i)
            prefixed = isHex(name[i]);
        if (prefixed) return std::string(name.substr(9));
    }
    return std::string(name);
}

} // namespace morvane::AttachmentMaterializer
