// Small pure computations that several of the store's concerns share: the relay's room log as
// text.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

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
