#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"

#include <array>
#include <string_view>

#include "MorvaneProtocol/Text.h"

namespace morvane {

std::string PendingSpanfieldDispatch::titleLine() const {
    // Every line break a message may carry ends a line, the multi-byte ones included. Empty
    // lines before the first one with anything on it are skipped; a line of blanks is not
    // empty, and trims to nothing.
    static constexpr std::array<std::string_view, 7> breaks{"\n",       "\r",           "\v",          "\f",
                                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::string_view rest(message);
    while (!rest.empty()) {
        std::size_t end = rest.size();
        std::size_t breakLength = 0;
        for (const auto mark : breaks) {
            const std::size_t at = rest.find(mark);
            if (at < end) {
                end = at;
                breakLength = mark.size();
            }
        }
        if (end > 0) {
            std::string line = text::trimmed(rest.substr(0, end));
            if (line.empty()) return "New Spanfield chat";
            return line;
        }
        rest.remove_prefix(breakLength);
    }
    return "New Spanfield chat";
}

} // namespace morvane
