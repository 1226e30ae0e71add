#include "DesktopEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace morvane::vmagent::DesktopEntries {

namespace {

constexpr std::string_view groupHeader = "[Desktop Entry]";
constexpr std::string_view desktopSuffix = ".desktop";
// Desktop files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t maxEntryBytes = 1024 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The escapes every string value may hold.
std::string unescapedValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

std::map<std::string, std::string, std::less<>> mainGroup(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool inGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first group counts; any later one ends it.
            if (inGroup) break;
            inGroup = line == groupHeader;
            if (!inGroup) break;
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key(trimmed(line.substr(0, equals)));
        // The first of a repeated key wins; localized keys ("Name[de]") are other keys.
        keys.emplace(key, unescapedValue(trimmed(line.substr(equals + 1))));
    }
    return keys;
}

std::string valueOf(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key) {
    const auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > maxEntryBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

struct Candidate {
    std::string id;
    std::filesystem::path file;
};

// The desktop files below one folder, with their IDs, in a stable (sorted) order.
std::vector<Candidate> candidatesIn(const std::filesystem::path& folder) {
    std::vector<Candidate> out;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& file = it->path();
        if (file.extension() != desktopSuffix || !it->is_regular_file(error)) continue;
        std::string id = file.lexically_relative(folder).generic_string();
        std::replace(id.begin(), id.end(), '/', '-');
        out.push_back({std::move(id), file});
    }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    return out;
}

std::string withoutSuffix(std::string_view id) {
    if (id.size() >= desktopSuffix.size() && id.substr(id.size() - desktopSuffix.size()) == desktopSuffix)
        id.remove_suffix(desktopSuffix.size());
    return std::string(id);
}

} // namespace

std::optional<std::vector<std::string>> splitExec(std::string_view exec, std::string_view name,
                                                  std::string_view icon, std::string_view filePath,
                                                  std::string_view url) {
    std::vector<std::string> argv;
    bool urlPlaced = url.empty();
    std::string word;
    bool inWord = false;
    bool quoted = false;
    const auto endWord = [&] {
        if (inWord) argv.push_back(std::move(word));
        word.clear();
        inWord = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                word += exec[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            endWord();
            continue;
        }
        inWord = true;
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c != '%' || i + 1 == exec.size()) {
            word += c;
            continue;
        }
        const char code = exec[++i];
        // A word that is only a field code expands to whole arguments, or to none.
        const bool alone =
            word.empty() && (i + 1 == exec.size() || exec[i + 1] == ' ' || exec[i + 1] == '\t');
        switch (code) {
        case '%':
            word += '%';
            break;
        case 'c':
            word += name;
            break;
        case 'k':
            word += filePath;
            break;
        case 'i':
            if (!alone) break;
            if (!icon.empty()) {
                argv.emplace_back("--icon");
                argv.emplace_back(icon);
            }
            inWord = false;
            break;
        case 'f':
        case 'F':
        case 'u':
        case 'U':
            // A browser takes a file's URL as well as a path, so any of them opens the URL.
            if (alone && !urlPlaced) {
                // The URL is never the program.
                if (argv.empty()) return std::nullopt;
                argv.emplace_back(url);
                urlPlaced = true;
            }
            if (alone) inWord = false;
            break;
        default:
            // The deprecated %d %D %n %N %v %m, and unknown codes: nothing.
            if (alone) inWord = false;
            break;
        }
    }
    if (quoted) return std::nullopt;
    endWord();
    // An entry that gives the URL no place is handed it last, as launchers do.
    if (!urlPlaced && !argv.empty()) argv.emplace_back(url);
    if (argv.empty()) return std::nullopt;
    return argv;
}

std::optional<Parsed> parse(std::string_view text, const std::string& filePath, std::string_view url) {
    const auto keys = mainGroup(text);
    if (valueOf(keys, "Type") != "Application" || valueOf(keys, "Hidden") == "true") return std::nullopt;
    Parsed parsed;
    parsed.entry.name = valueOf(keys, "Name");
    auto argv = splitExec(valueOf(keys, "Exec"), parsed.entry.name, valueOf(keys, "Icon"), filePath, url);
    if (!argv) return std::nullopt;
    parsed.entry.argv = std::move(*argv);
    parsed.entry.workingDirectory = valueOf(keys, "Path");
    parsed.tryExec = valueOf(keys, "TryExec");
    return parsed;
}

std::vector<std::filesystem::path> applicationFolders(const char* dataHome, const char* home,
                                                      const char* dataDirs) {
    std::vector<std::filesystem::path> folders;
    const auto add = [&](std::string_view folder) {
        if (!folder.empty() && folder.front() == '/')
            folders.push_back(std::filesystem::path(folder) / "applications");
    };
    if (dataHome != nullptr && *dataHome == '/')
        add(dataHome);
    else if (home != nullptr && *home == '/')
        add(std::string(home) + "/.local/share");
    const std::string_view dirs =
        dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share/:/usr/share/";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string_view::npos) colon = dirs.size();
        add(dirs.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

std::optional<std::string> findOnPath(std::string_view program, std::string_view path) {
    if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        const std::string self(program);
        return isExecutableFile(self) ? std::optional(self) : std::nullopt;
    }
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string_view::npos) colon = path.size();
        const std::string_view folder = path.substr(start, colon - start);
        start = colon + 1;
        // An empty or relative folder would make the agent's working folder part of the search.
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        candidate += '/';
        candidate += program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<DesktopEntry> find(std::string_view name, const std::vector<std::filesystem::path>& folders,
                                 std::string_view path, std::string_view url) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    // One pass over the folders collects the deciding file of every ID, most important first.
    std::vector<Candidate> deciding;
    std::set<std::string, std::less<>> seen;
    for (const std::filesystem::path& folder : folders)
        for (Candidate& candidate : candidatesIn(folder))
            if (seen.insert(candidate.id).second) deciding.push_back(std::move(candidate));

    const auto usable = [&](const Candidate& candidate) -> std::optional<DesktopEntry> {
        const std::optional<std::string> text = readSmallFile(candidate.file);
        if (!text) return std::nullopt;
        std::optional<Parsed> parsed = parse(*text, candidate.file.string(), url);
        if (!parsed) return std::nullopt;
        if (!parsed->tryExec.empty() && !findOnPath(parsed->tryExec, path)) return std::nullopt;
        parsed->entry.id = candidate.id;
        return std::move(parsed->entry);
    };
    for (const Candidate& candidate : deciding)
        if (candidate.id == name || withoutSuffix(candidate.id) == name) {
            if (auto entry = usable(candidate)) return entry;
        }
    for (const Candidate& candidate : deciding) {
        if (asciiEqualIgnoringCase(withoutSuffix(candidate.id), withoutSuffix(name))) {
            if (auto entry = usable(candidate)) return entry;
            continue;
        }
        if (auto entry = usable(candidate); entry && asciiEqualIgnoringCase(entry->name, name)) return entry;
    }
    return std::nullopt;
}

} // namespace morvane::vmagent::DesktopEntries
