/*
 * Splits text into lines, command words or white-space-separated words, and writes short labels
 * for transports and cast counts. The three splitters share one routine, which finds where each
 * user-perceived character ends and hands each character to a separator test. Working on whole
 * characters keeps a carriage return and its line feed together as one separator. All offsets are
 * UTF-8 byte offsets, and empty pieces are dropped.
 */
#include "MorvaneCore/AppStore/State/StoreTextRules.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace {

using SeparatorTest = bool (*)(std::string_view character);

// The first code point of a character; ill-formed bytes read as U+FFFD.
UChar32 firstCodePoint(std::string_view character) {
    // The character must not be empty, as U8_NEXT reads a byte before it checks the length;
    // `split` passes only non-empty ones.
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), offset,
            static_cast<std::int32_t>(character.size()), c);
    return c < 0 ? 0xFFFD : c;
}

// A CR LF pair arrives as one character and is recognised by its carriage return.
bool isLineBreak(std::string_view character) {
    switch (firstCodePoint(character)) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// A line break does not separate command words: "a\nb" stays one word here but makes two in
// `whiteSpaceSplit`.
bool isCommandWordSeparator(std::string_view character) {
    return character == " " || character == "\t";
}

// The Unicode property also covers line breaks and the no-break space U+00A0.
bool isWhiteSpace(std::string_view character) {
    return u_hasBinaryProperty(firstCodePoint(character), UCHAR_WHITE_SPACE);
}

// Lets a unique_ptr close the UText on every way out of `characterEnds`.
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// The byte offsets where the characters of `text` end, in order. An ASCII text's characters
// are its bytes but for a carriage return followed by a line feed, which the cluster rules
// keep together; anything else goes through ICU's rules.
std::vector<std::size_t> characterEnds(std::string_view text) {
    std::vector<std::size_t> ends;
    if (text::isASCII(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Steps over the line feed so that the pair yields one end: "a\r\nb" gives 1, 3, 4.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ends.push_back(i + 1);
        }
        return ends;
    }
    icu::BreakIterator* breaks = text::characterBreakIterator();
    UErrorCode status = U_ZERO_ERROR;
    // Opened over the UTF-8 itself, so the iterator reports byte offsets that `split` can use
    // without conversion.
    std::unique_ptr<UText, UTextCloser> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    if (breaks && U_SUCCESS(status)) breaks->setText(utf8.get(), status);
    if (!breaks || U_FAILURE(status)) {
        // Without the cluster rules every code point stands alone; no separator test reads
        // more than a character's first code point.
        std::int32_t offset = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        while (offset < static_cast<std::int32_t>(text.size())) {
            UChar32 ignored = 0;
            U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), ignored);
            ends.push_back(static_cast<std::size_t>(offset));
        }
        return ends;
    }
    // The first `next()` moves past the boundary at 0, so each value is the end of a character and
    // the last one is the text's size.
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next())
        ends.push_back(static_cast<std::size_t>(end));
    return ends;
}

// The channel "a" with a count of 3 gives "a×3".
std::string ingestItem(std::string_view channel, std::size_t count) {
    return std::string(channel) + "\u00D7" + std::to_string(count);
}

// For "a  b" and a space test, the first space closes "a" and moves `pieceStart` to 2; the second
// finds nothing between 2 and 2, adds no piece and moves it to 3; "b" is left for the end.
std::vector<std::string> split(std::string_view text, SeparatorTest isSeparator) {
    std::vector<std::string> pieces;
    std::size_t pieceStart = 0;
    std::size_t characterStart = 0;
    for (const std::size_t end : characterEnds(text)) {
        if (isSeparator(text.substr(characterStart, end - characterStart))) {
            if (characterStart > pieceStart)
                pieces.emplace_back(text.substr(pieceStart, characterStart - pieceStart));
            pieceStart = end;
        }
        characterStart = end;
    }
    // No separator follows the last piece, so it is added here, unless the text is empty or ends
    // in a separator.
    if (text.size() > pieceStart) pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

} // namespace

std::string StoreTextRules::transportLabel(SyncTransportHint transport) {
    return std::string(label(transport));
}

std::vector<std::string> StoreTextRules::transportLabels(const std::set<SyncTransportHint>& transports) {
    std::vector<std::string> labels;
    labels.reserve(transports.size());
    for (const SyncTransportHint transport : transports)
        labels.push_back(transportLabel(transport));
    return labels;
}

// Counts every cast given, whatever its own channel; the caller passes casts that belong to
// `channel`.
std::string StoreTextRules::castIngestItem(std::string_view channel, const std::vector<WireCast>& casts) {
    return ingestItem(channel, casts.size());
}

// Channels come out in byte order, not in order of arrival: casts on "b", "a", "b" give "a×1",
// "b×2". The map's keys are views, valid because the casts outlive it.
std::vector<std::string> StoreTextRules::castIngestItems(const std::vector<WireCast>& casts) {
    std::map<std::string_view, std::size_t> countByChannel;
    for (const WireCast& cast : casts)
        ++countByChannel[cast.channel];
    std::vector<std::string> items;
    items.reserve(countByChannel.size());
    for (const auto& [channel, count] : countByChannel)
        items.push_back(ingestItem(channel, count));
    return items;
}

// Blank lines vanish, so a piece's index is not its line number.
std::vector<std::string> StoreTextRules::lineSplit(std::string_view text) {
    return split(text, &isLineBreak);
}

std::vector<std::string> StoreTextRules::commandWordSplit(std::string_view text) {
    return split(text, &isCommandWordSeparator);
}

std::vector<std::string> StoreTextRules::whiteSpaceSplit(std::string_view text) {
    return split(text, &isWhiteSpace);
}

} // namespace morvane
