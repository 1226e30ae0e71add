// The relay's room log as the diagnostics report shows it.

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

// A body that parses but holds no events gives a fixed notice, so the report never shows a blank
// section for it.
std::string MeshDiagnostics::formatRoomLog(std::string_view body) {
    RoomLog log;
    try {
        log = fromJSONText<RoomLog>(body);
    } catch (const JSONError&) {
        // Text that isn't JSON at all is shown as it came, with its UTF-8 repaired.
        return text::repairedUTF8(body);
    } catch (const CodingError&) {
        return text::repairedUTF8(body);
    }
    if (log.events.empty()) return "(no room events recorded yet)";
    std::vector<std::string> lines;
    lines.reserve(log.events.size());
    // `entry.at` counts milliseconds, while the date wants seconds: 1700000000000 becomes
    // 1700000000.
    for (const RoomLog::Entry& entry : log.events)
        lines.push_back("[" + Date::fromUnixSeconds(entry.at / 1000).iso8601(true) + "] " + entry.ev);
    return text::joined(lines, "\n");
}

} // namespace morvane
