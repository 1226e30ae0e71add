// Small pure computations that several of the store's concerns share: the trunk's relative
// paths, turn digests and promote messages, the command observer's tests and the relay's room
// log as text.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t digestGoalLimit = 200;
constexpr std::size_t digestFileLimit = 8;

std::string_view storeTextsTrimmedBlanks(std::string_view s) {
    const std::size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// `folder` with exactly one "/" at its end.
std::string storeTextsWithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The root with its links resolved; as given when it cannot be (it may not exist).
std::string storeTextsResolvedRoot(std::string_view root) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(root), error);
    if (error || resolved.empty()) return std::string(root);
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<std::string> storeTextsNormalised(std::string_view relative) {
    std::string normal = ConflictDetector::normalize(relative);
    if (normal.empty()) return std::nullopt;
    return normal;
}

// The length of the line break that starts at `at`, or 0: line feed, vertical tab, form feed,
// carriage return, next line (U+0085), line and paragraph separators (U+2028, U+2029).
std::size_t storeTextsBreakLength(std::string_view s, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x85) return 2;
    if (c == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80) {
        const unsigned char last = static_cast<unsigned char>(s[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The trunk

std::optional<std::string> AppStore::trunkRelativePath(std::string_view path, std::string_view root) {
    if (root.empty()) return std::nullopt;
    if (!path.starts_with('/')) return storeTextsNormalised(path);
    for (const std::string& form :
         {storeTextsWithSlash(std::string(root)), storeTextsWithSlash(storeTextsResolvedRoot(root))})
        if (path.starts_with(form)) return storeTextsNormalised(path.substr(form.size()));
    return std::nullopt;
}

std::string AppStore::skerrowTurnDigest(std::string_view title, const std::vector<AgentEvent>& events,
                                        const std::vector<std::string>& files) {
    std::vector<std::string> lines;
    if (const std::string chat = text::trimmed(title); !chat.empty()) lines.push_back("Chat: " + chat);

    if (std::optional<std::string> request = HeuristicSummary::lastTurn(events).request) {
        std::replace(request->begin(), request->end(), '\n', ' ');
        const std::string_view goal = storeTextsTrimmedBlanks(*request);
        if (!goal.empty()) lines.push_back("Goal: " + text::prefixCharacters(goal, digestGoalLimit));
    }

    if (!files.empty()) {
        const std::size_t shown = std::min(files.size(), digestFileLimit);
        std::string line = "Files changed: " +
                           text::joined(std::vector<std::string>(files.begin(), files.begin() + shown), ", ");
        if (files.size() > digestFileLimit) line += ", \u2026";
        lines.push_back(std::move(line));
    }
    return text::joined(lines, "\n");
}

std::string AppStore::skerrowPromoteMessage(std::string_view summary, std::string_view base) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= summary.size();) {
        const std::size_t breakLength = at < summary.size() ? storeTextsBreakLength(summary, at) : 1;
        if (breakLength == 0) {
            ++at;
            continue;
        }
        if (const std::string_view line = storeTextsTrimmedBlanks(summary.substr(start, at - start));
            !line.empty())
            lines.emplace_back(line);
        at += breakLength;
        start = at;
    }
    if (lines.empty()) return "skerrow: promote trunk to " + std::string(base);
    return "skerrow: " + text::joined(lines, " ");
}

// ---------------------------------------------------------------------------------------------
// Command reports

bool AppStore::isVCSCommand(const MCPReportRecords::CommandReportCall& call) {
    std::string_view program;
    if (!call.argv.empty()) {
        program = call.argv.front();
    } else if (call.commandLine) {
        const std::string_view line = *call.commandLine;
        const std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string_view::npos) {
            const std::size_t end = line.find_first_of(" \t", start);
            program =
                line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        }
    }
    const std::string_view name = text::lastPathComponent(program);
    return name == "git" || name == "gh";
}

std::string AppStore::outputPreview(std::string_view standardOutput, std::string_view standardError,
                                    std::size_t max) {
    return CommandInterceptorEvent::preview(standardOutput, standardError, max);
}

// ---------------------------------------------------------------------------------------------
// The relay's room log

std::string AppStore::formatRoomLog(std::string_view body) {
    RoomLog log;
    try {
        log = fromJSONText<RoomLog>(body);
    } catch (const JSONError&) {
        return text::repairedUTF8(body);
    } catch (const CodingError&) {
        return text::repairedUTF8(body);
    }
    if (log.events.empty()) return "(no room events recorded yet)";
    std::vector<std::string> lines;
    lines.reserve(log.events.size());
    for (const RoomLog::Entry& entry : log.events)
        lines.push_back("[" + Date::fromUnixSeconds(entry.at / 1000).iso8601(true) + "] " + entry.ev);
    return text::joined(lines, "\n");
}

} // namespace morvane
