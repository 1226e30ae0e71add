#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"

#include <array>
#include <string_view>

#include "MorvaneProtocol/Text.h"

namespace morvane {

std::string PendingSpanfieldDispatch::titleLine() const {
    // Every line break a message may carry ends the first line, the multi-byte ones included.
    static constexpr std::array<std::string_view, 7> breaks{"\n",       "\r",           "\v",          "\f",
                                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::size_t end = message.size();
    for (const auto mark : breaks)
        end = std::min(end, message.find(mark));
    std::string line = text::trimmed(std::string_view(message).substr(0, end));
    if (line.empty()) return "New Spanfield chat";
    return line;
}

} // namespace morvane
