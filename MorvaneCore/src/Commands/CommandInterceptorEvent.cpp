#include "MorvaneCore/Commands/CommandInterceptorEvent.h"

#include <utility>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view s) {
    const std::size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

std::optional<std::string_view> firstFilledLine(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmedSpacesAndTabs(text.substr(start, end - start));
        if (!line.empty()) return line;
        start = end + 1;
    }
    return std::nullopt;
}

// The first `bytes` bytes, moved back to the start of a UTF-8 sequence so that no character is
// split.
std::string_view leadingBytes(std::string_view s, std::size_t bytes) {
    std::size_t cut = bytes;
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++step)
        --cut;
    return s.substr(0, cut);
}

// `text::clipped`, without converting a line of many megabytes. A character break depends only
// on what precedes it and the one character after it, so a leading piece that already holds more
// than `max` characters has its first max - 1 exactly as the whole line has them.
std::string clippedLine(std::string_view line, std::size_t max) {
    for (std::size_t window = 4 * max + 16; window < line.size(); window *= 2) {
        const std::string_view piece = leadingBytes(line, window);
        if (text::graphemeCount(piece) > max) return text::prefixCharacters(piece, max - 1) + "\xE2\x80\xA6";
    }
    return text::clipped(line, max);
}

} // namespace

CommandInterceptorEvent
CommandInterceptorEvent::observed(SessionID sessionID, std::string sessionTitle,
                                  const CommandSummary::ObservedCommand& command, std::int64_t exitCode,
                                  std::optional<std::int64_t> durationMs, std::string_view standardOutput,
                                  std::string_view standardError, Source source, Date at) {
    return {makeUUIDString(),
            std::move(sessionID),
            std::move(sessionTitle),
            command.command,
            command.category,
            command.label,
            command.symbol,
            command.isMutating,
            exitCode,
            durationMs,
            preview(standardOutput, standardError),
            source,
            at};
}

std::string CommandInterceptorEvent::preview(std::string_view standardOutput, std::string_view standardError,
                                             std::size_t max) {
    std::optional<std::string_view> line = firstFilledLine(standardOutput);
    if (!line) line = firstFilledLine(standardError);
    if (!line || max == 0) return {};
    return clippedLine(*line, max);
}

} // namespace morvane
