#include "MorvaneCore/Transport/TailnetConfig.h"

#include <string>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

bool tailnetIsASCIIAlphanumeric(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

} // namespace

std::string TailnetConfig::nodeName(std::string_view hostName, std::string_view channel) {
    // Lower-casing first: a few non-ASCII letters lower-case to ASCII ones (the Kelvin sign to
    // "k"). Then whole user-perceived characters, so that an accented letter becomes one dash
    // whether it is written precomposed or as a letter and a combining mark.
    const icu::UnicodeString lowered = text::unicodeFromUTF8(text::lowercased(hostName));
    std::string cleaned;
    bool pendingDash = false;
    text::forEachCharacter(lowered, [&](int32_t start, int32_t end) {
        const char16_t c = lowered.charAt(start);
        if (end - start != 1 || !tailnetIsASCIIAlphanumeric(c)) {
            pendingDash = !cleaned.empty();
            return;
        }
        if (pendingDash) cleaned += '-';
        pendingDash = false;
        cleaned += static_cast<char>(c);
    });
    if (cleaned.empty()) cleaned = "device";

    std::string name = "morvane-";
    if (!channel.empty()) {
        name += channel;
        name += '-';
    }
    return name + cleaned;
}

} // namespace morvane
