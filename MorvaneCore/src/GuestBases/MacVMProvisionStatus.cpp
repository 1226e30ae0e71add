#include "MorvaneCore/GuestBases/MacVMProvisionStatus.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace morvane::MacVMProvisionStatus {

namespace {

// The guest's text is cut at every line break it might use, not just line feeds: a log line
// ending in a carriage return must not show up as a blank progress detail.
bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' ||
           c == U'\u2029';
}

bool isBlankOrTab(char32_t c) {
    return c == U' ' || c == U'\t';
}

// Strict UTF-8 (ICU's reading: overlong forms, surrogates and cut sequences are malformed); none
// for anything malformed.
std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        std::uint8_t unit[U8_MAX_LENGTH];
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(unit, size, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(unit), static_cast<std::size_t>(size));
    }
    return out;
}

std::optional<std::u32string> readUtf8File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return decodeUtf8(bytes);
}

std::vector<std::u32string> nonEmptyLines(std::u32string_view text) {
    std::vector<std::u32string> lines;
    std::u32string current;
    for (char32_t c : text) {
        if (isLineBreak(c)) {
            if (!current.empty()) {
                lines.push_back(std::move(current));
            }
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

std::u32string_view trimBlanks(std::u32string_view text) {
    while (!text.empty() && isBlankOrTab(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlankOrTab(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

template <typename Integer> std::optional<Integer> parseDecimal(std::string_view text) {
    // from_chars takes a leading minus but not a plus; the guest's shell never writes one, but a
    // signed value is a number all the same.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

ProvisionStatusFlags parseProvisionStatus(std::string_view text) {
    ProvisionStatusFlags flags;
    // A STATUS file that is not valid UTF-8 is parsed byte-wise: the keys and values that matter
    // are ASCII, and the parse must never fail.
    std::u32string decoded;
    if (auto valid = decodeUtf8(text)) {
        decoded = std::move(*valid);
    } else {
        decoded.assign(text.begin(), text.end());
    }
    std::vector<std::u32string> tokens;
    std::u32string current;
    for (char32_t c : decoded) {
        if (c == U' ' || isLineBreak(c)) {
            if (!current.empty()) {
                tokens.push_back(std::move(current));
            }
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        tokens.push_back(std::move(current));
    }
    for (const auto& token : tokens) {
        auto equals = token.find(U'=');
        if (equals == std::u32string::npos || equals == 0 || equals + 1 == token.size()) {
            continue;
        }
        std::string key = encodeUtf8(std::u32string_view(token).substr(0, equals));
        std::string value = encodeUtf8(trimBlanks(std::u32string_view(token).substr(equals + 1)));
        if (key == "CODE") {
            flags.code = parseDecimal<std::int32_t>(value).value_or(-1);
        } else if (key == "TCC") {
            flags.tcc = parseDecimal<std::int64_t>(value).value_or(0);
        } else if (key == "SIP") {
            flags.sip = value == "1";
        } else if (key == "APP") {
            flags.app = value == "1";
        } else if (key == "LA") {
            flags.launchAgent = value == "1";
        } else if (key == "CA") {
            flags.ca = value == "1";
        } else if (key == "CAFILE") {
            flags.caFile = value == "1";
        }
    }
    return flags;
}

std::optional<std::string> lastProvisionLogLine(const std::filesystem::path& log) {
    constexpr std::size_t maxDetail = 140;
    auto text = readUtf8File(log);
    if (!text) {
        return std::nullopt;
    }
    auto lines = nonEmptyLines(*text);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto trimmed = trimBlanks(*line);
        if (trimmed.empty()) {
            continue;
        }
        if (trimmed.size() > maxDetail) {
            return encodeUtf8(trimmed.substr(0, maxDetail)) + "…";
        }
        return encodeUtf8(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> provisionLogTail(const std::filesystem::path& log, std::size_t maxLines,
                                            std::size_t maxCharacters) {
    auto text = readUtf8File(log);
    if (!text) {
        return std::nullopt;
    }
    auto lines = nonEmptyLines(*text);
    if (lines.empty()) {
        return std::nullopt;
    }
    std::size_t keep = std::max<std::size_t>(maxLines, 1);
    std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
    std::u32string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i != first) {
            joined.push_back(U'\n');
        }
        joined += lines[i];
    }
    if (joined.size() > maxCharacters) {
        joined.erase(0, joined.size() - maxCharacters);
    }
    return encodeUtf8(joined);
}

} // namespace morvane::MacVMProvisionStatus
