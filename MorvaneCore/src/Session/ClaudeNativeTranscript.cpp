#include "ClaudeNativeTranscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

bool isASCIIAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length of the UTF-8 sequence that starts at `i`, or 1 for a byte that starts none, so
// that a path which is not valid UTF-8 still maps one "-" per stray byte.
std::size_t scalarLength(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                         : lead >= 0xE0                 ? 3
                         : lead >= 0xC2                 ? 2
                                                        : 1;
    if (length == 1 || i + length > s.size()) return 1;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return length;
}

// The identifier is the agent's own and becomes a file name: anything that could name another
// folder is no identifier of a transcript.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(contents).str();
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Through a temporary file beside the target, renamed over it: a reader sees the old file or
// the new one. The new file keeps the old one's permissions.
bool replaceAtomically(const fs::path& path, std::string_view bytes) {
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) return false;
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) return false;
    const bool written =
        ::fchmod(fd.get(), old.st_mode & 07777) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(pattern.c_str(), path.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    return true;
}

bool hasType(const JSONValue& value, std::string_view type) {
    const JSONValue* found = value["type"];
    const std::string* text = found ? found->stringValue() : nullptr;
    return text && *text == type;
}

} // namespace

std::string SessionController::claudeProjectDirName(std::string_view path) {
    std::string name;
    name.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t length = scalarLength(path, i);
        const auto c = static_cast<unsigned char>(path[i]);
        name.push_back(length == 1 && isASCIIAlphanumeric(c) ? static_cast<char>(c) : '-');
        i += length;
    }
    return name;
}

bool SessionController::isRealUserPrompt(std::string_view line) {
    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (...) {
        return false; // a line the CLI tore or a newer format: not a prompt
    }
    if (!value.objectValue() || !hasType(value, "user")) return false;
    if (const JSONValue* meta = value["isMeta"]; meta && meta->boolValue() == true) return false;
    const JSONValue* message = value["message"];
    if (!message || !message->objectValue()) return false;
    const JSONValue* content = (*message)["content"];
    if (!content) return false;
    if (content->stringValue()) return true;
    const JSONArray* parts = content->arrayValue();
    if (!parts) return false;
    bool hasText = false;
    for (const JSONValue& part : *parts) {
        if (!part.objectValue()) continue;
        if (hasType(part, "tool_result")) return false;
        if (hasType(part, "text")) hasText = true;
    }
    return hasText;
}

bool SessionController::truncateNativeTranscript(const fs::path& path, std::int64_t keep) {
    if (keep < 0) return false;
    const std::optional<std::string> contents = readWholeFile(path);
    if (!contents) return false;
    std::vector<std::string_view> lines;
    std::string_view rest = *contents;
    for (;;) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::int64_t prompts = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!isRealUserPrompt(lines[i])) continue;
        if (++prompts <= keep) continue;
        std::string kept;
        for (std::size_t k = 0; k < i; ++k) {
            if (lines[k].empty()) continue;
            kept.append(lines[k]);
            kept.push_back('\n');
        }
        return replaceAtomically(path, kept);
    }
    return false;
}

// ----- seeding an agent home

namespace {

// One entry with its contents; links are copied as links, so nothing outside the user's folder
// is pulled in through one. An entry already at the destination is left alone.
void copyEntry(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) return;
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
}

} // namespace

void SessionController::seedClaudeHomeTemplate(const fs::path& target,
                                               const ExternalAgentIntegrations& external) {
    std::set<std::string> skipped = {"projects", "todos", "statsig", "shell-snapshots", ".credentials.json"};
    if (!external.contains(ExternalAgentIntegration::skills)) skipped.insert("skills");
    if (!external.contains(ExternalAgentIntegration::plugins)) skipped.insert("plugins");
    const fs::path source = fs::path(homeDirectory()) / ".claude";
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!skipped.contains(name)) copyEntry(entry.path(), target / name);
    }
}

std::string SessionController::claudeConfigSeed(const std::optional<std::string>& hostConfig) {
    static constexpr std::string_view fallback = R"({"hasCompletedOnboarding":true})";
    if (!hostConfig) return std::string(fallback);
    try {
        JSONValue config = JSONValue::parse(*hostConfig);
        JSONObject* object = config.mutableObject();
        if (!object) return std::string(fallback);
        // Every project the user opened on this machine, with its history: not the sandbox's.
        object->erase("projects");
        return config.encodedData();
    } catch (...) {
        return std::string(fallback);
    }
}

void SessionController::ensureClaudeConfigFile(const fs::path& target) {
    const fs::path file = target / ".claude.json";
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) return;
    const std::string seed = claudeConfigSeed(readWholeFile(fs::path(homeDirectory()) / ".claude.json"));
    // Created owner-only from the start: the configuration can name the user's accounts.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    const bool written = writeAll(fd.get(), seed);
    ::fchmod(fd.get(), 0600);
    fd.reset();
    if (!written) ::unlink(file.c_str());
}

void SessionController::seedAgentHome(const std::string& hostDir, const std::set<std::string>& skipping,
                                      const fs::path& target) {
    const fs::path source = fs::path(homeDirectory()) / hostDir;
    const fs::path destination = target / hostDir;
    std::error_code error;
    if (!fs::is_directory(source, error) || fs::exists(fs::symlink_status(destination, error))) return;
    fs::directory_iterator entries(source, error);
    if (error) return;
    fs::create_directories(destination, error);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!skipping.contains(name)) copyEntry(entry.path(), destination / name);
    }
    fs::permissions(destination, fs::perms::owner_all, fs::perm_options::replace, error);
}

namespace detail {

fs::path agentHomeDirectory(const fs::path& transcriptPath) {
    std::error_code error;
    fs::path folder = fs::weakly_canonical(transcriptPath.parent_path(), error);
    if (error) folder = transcriptPath.parent_path();
    return folder / "claude-home";
}

std::optional<fs::path> locateNativeTranscript(const NativeTranscriptQuery& query) {
    if (!isPlainFileName(query.backendSessionID)) return std::nullopt;
    std::vector<fs::path> roots;
    if (query.sandboxed) roots.push_back(agentHomeDirectory(query.transcriptPath));
    roots.push_back(fs::path(homeDirectory()) / ".claude");

    std::vector<std::string> directories;
    auto addDirectory = [&](std::string directory) {
        if (directory.empty()) return;
        if (std::find(directories.begin(), directories.end(), directory) != directories.end()) return;
        directories.push_back(std::move(directory));
    };
    addDirectory(query.workingDirectory);
    if (!query.workingDirectory.empty()) {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(query.workingDirectory, error);
        if (!error) addDirectory(resolved.string());
    }

    const std::string fileName = query.backendSessionID + ".jsonl";
    for (const auto& root : roots)
        for (const auto& directory : directories) {
            fs::path candidate =
                root / "projects" / SessionController::claudeProjectDirName(directory) / fileName;
            std::error_code error;
            if (fs::exists(candidate, error)) return candidate;
        }
    return std::nullopt;
}

std::string fileURL(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char ch : path.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (isASCIIAlphanumeric(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url.push_back(ch);
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 0xF]);
        }
    }
    return url;
}

} // namespace detail

} // namespace morvane
