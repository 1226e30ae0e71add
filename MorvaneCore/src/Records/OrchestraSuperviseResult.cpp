#include "MorvaneCore/Records/OrchestraSuperviseResult.h"

namespace morvane {

std::string OrchestraSuperviseResult::wireJSON() const {
    JSONArray eventValues;
    eventValues.reserve(events.size());
    for (const OrchestraWorkerEvent& event : events)
        eventValues.push_back(event.jsonValue());
    JSONObject object{{"events", std::move(eventValues)}, {"remaining_running", double(remainingRunning)}};
    return JSONValue(std::move(object)).canonicalString();
}

} // namespace morvane
