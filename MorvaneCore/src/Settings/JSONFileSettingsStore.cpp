#include "MorvaneCore/Settings/JSONFileSettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/JSONTextSpans.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ---------------------------------------------------------------------------------------------
// Reading

struct FileText {
    enum class State { missing, readable, unreadable };
    State state = State::missing;
    std::string text;
    int error = 0; // why an unreadable file could not be read
};

FileText readFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? FileText{} : FileText{FileText::State::unreadable, {}, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {FileText::State::unreadable, {}, errno};
    if (!S_ISREG(st.st_mode)) return {FileText::State::unreadable, {}, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
    FileText out{FileText::State::readable, {}, 0};
    out.text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return {FileText::State::unreadable, {}, errno};
        }
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool isIntegerSpelling(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
}

SettingsStore::Value memberValue(std::string_view raw) {
    JSONValue v = JSONValue::parse(raw, JSONValue::maxRecordDepth);
    switch (v.type()) {
    case JSONValue::Type::boolean:
        return *v.boolValue();
    case JSONValue::Type::string:
        return *v.stringValue();
    case JSONValue::Type::number: {
        if (!isIntegerSpelling(raw)) return *v.numberValue();
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
        if (ec == std::errc() && end == raw.data() + raw.size()) return i;
        return v; // past the 64-bit range: keep every digit
    }
    default:
        return v;
    }
}

// The values of a settings file's text; none when the text is not one JSON object. An empty
// file holds no settings and is not damaged.
std::optional<std::map<std::string, SettingsStore::Value, std::less<>>> parseDocument(std::string_view t) {
    std::map<std::string, SettingsStore::Value, std::less<>> values;
    if (t.empty()) return values;
    try {
        if (!JSONValue::parse(t, JSONValue::maxRecordDepth).objectValue()) return std::nullopt;
        // The members as written: the kind of a number (integer or double) is in its spelling.
        for (const JSONMemberText& member : jsonObjectMemberTexts(t)) {
            std::string key = *JSONValue::parse(member.key).stringValue();
            // Repeated keys: the last one counts, as in JSONValue.
            values.insert_or_assign(std::move(key), memberValue(member.value));
        }
    } catch (const JSONError&) {
        return std::nullopt;
    }
    return values;
}

// ---------------------------------------------------------------------------------------------
// Writing

// False when JSON cannot hold the value.
bool appendValue(std::string& out, const SettingsStore::Value& value) {
    return std::visit(
        [&out](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                char buffer[24];
                out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v)) return false;
                char buffer[32];
                std::string_view text(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr - buffer);
                out += text;
                // Shortest form of a whole double has no point; without one it would read back
                // as an integer.
                if (isIntegerSpelling(text)) out += ".0";
            } else if constexpr (std::is_same_v<T, std::string>) {
                jsontext::quote(out, v);
            } else {
                return v.appendCanonical(out, 1); // inside the file's object
            }
            return true;
        },
        value);
}

// One member a line, keys in order, so that the file reads well and diffs cleanly.
std::optional<std::string> render(const std::map<std::string, SettingsStore::Value, std::less<>>& values) {
    if (values.empty()) return std::string("{}\n");
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        jsontext::quote(out, key);
        out += ": ";
        if (!appendValue(out, value)) return std::nullopt;
    }
    out += "\n}\n";
    return out;
}

void writeAll(int fd, std::string_view text, const std::string& what) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(what);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Replaces `file` with `text` in one rename, from a temporary file in the same folder that is
// 0600 from the moment it exists (mkostemp creates it so).
void replaceAtomically(const fs::path& file, int folderFD, std::string_view text) {
    std::string temporary = file.string() + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno(temporary);
    try {
        if (::fchmod(fd.get(), 0600) != 0) throwErrno(temporary);
        writeAll(fd.get(), text, temporary);
        if (::fsync(fd.get()) != 0) throwErrno(temporary);
        // Closed here, so that a failing close is seen.
        if (::close(fd.release()) != 0) throwErrno(temporary);
        if (::rename(temporary.c_str(), file.c_str()) != 0) throwErrno(file.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is done; a failing folder sync leaves it in place, only less durable.
    ::fsync(folderFD);
}

constexpr int maxDamagedCopies = 1000;

fs::path damagedCopyName(const fs::path& file, int n) {
    fs::path out = file;
    out += JSONFileSettingsStore::damagedSuffix;
    if (n > 1) out += "-" + std::to_string(n);
    return out;
}

// Moves `file` to the first free damaged-copy name. Never replaces an earlier copy: each holds
// the only record of the settings it was made from.
void keepAside(const fs::path& file) {
    for (int n = 1; n <= maxDamagedCopies; ++n) {
        const fs::path copy = damagedCopyName(file, n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) throwErrno(copy.string());
        // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
        if (::link(file.c_str(), copy.c_str()) != 0) {
            if (errno == EEXIST) continue;
            throwErrno(copy.string());
        }
        if (::unlink(file.c_str()) != 0) throwErrno(file.string());
        return;
    }
    errno = EEXIST;
    throwErrno(damagedCopyName(file, maxDamagedCopies).string());
}

} // namespace

fs::path JSONFileSettingsStore::defaultFile() {
    return settingsDirectory() / fileName;
}

JSONFileSettingsStore::JSONFileSettingsStore(fs::path file) : file_(std::move(file)) {}

fs::path JSONFileSettingsStore::damagedFile() const {
    return damagedCopyName(file_, 1);
}

std::shared_ptr<const JSONFileSettingsStore::Values> JSONFileSettingsStore::currentValues() const {
    static const auto empty = std::make_shared<const Values>();
    FileText current = readFile(file_);
    if (current.state != FileText::State::readable) return empty;
    std::lock_guard lock(mutex_);
    if (cachedValues_ && current.text == cachedText_) return cachedValues_;
    auto parsed = parseDocument(current.text);
    if (!parsed) return empty;
    cachedValues_ = std::make_shared<const Values>(std::move(*parsed));
    cachedText_ = std::move(current.text);
    return cachedValues_;
}

std::optional<SettingsStore::Value> JSONFileSettingsStore::value(std::string_view key) const {
    auto values = currentValues();
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return it->second;
}

void JSONFileSettingsStore::set(std::string_view key, Value value) {
    update(key, [&](Values& values) {
        values.insert_or_assign(std::string(key), std::move(value));
        return true;
    });
}

void JSONFileSettingsStore::remove(std::string_view key) {
    update(key, [&](Values& values) {
        auto it = values.find(key);
        if (it == values.end()) return false;
        values.erase(it);
        return true;
    });
}

void JSONFileSettingsStore::update(std::string_view key, const std::function<bool(Values&)>& change) {
    std::lock_guard lock(mutex_);
    const fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    ensurePrivateDirectory(folder);

    // The folder, not the file, carries the lock: the file is replaced on every write, so a
    // lock on it would be held on a file that is no longer there.
    UniqueFd folderFD(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFD.get() < 0) throwErrno(folder.string());
    while (::flock(folderFD.get(), LOCK_EX) != 0)
        if (errno != EINTR) throwErrno(folder.string());

    // Only text that was read and does not parse is damaged. A file that could not be read
    // (no descriptor left, no permission, not a file) may hold every setting intact, so the
    // write fails and the file stays where it is.
    FileText current = readFile(file_);
    if (current.state == FileText::State::unreadable)
        throw std::system_error(current.error, std::generic_category(), file_.string());
    Values values;
    bool damaged = false;
    if (current.state == FileText::State::readable) {
        if (auto parsed = parseDocument(current.text))
            values = std::move(*parsed);
        else
            damaged = true;
    }
    if (!change(values)) return;

    // The new text must read back, or the next read would find every setting gone.
    auto text = render(values);
    if (!text || !parseDocument(*text))
        throw std::invalid_argument("The setting " + std::string(key) +
                                    " holds a value that JSON cannot keep");

    if (damaged) keepAside(file_);
    replaceAtomically(file_, folderFD.get(), *text);

    cachedValues_ = std::make_shared<const Values>(std::move(values));
    cachedText_ = std::move(*text);
}

} // namespace morvane
