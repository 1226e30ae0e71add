#pragma once

// What the open chat's domain alone writes, observed as the store's state is: the open chat's
// transcript and its versions, its status summary, the tool-call summary caches, the tasks that
// refresh them, when the activity feed was last seen and the container image download shown in
// the detail column. Its readers ask `OpenChat`.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class OpenChatState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS OpenChatState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/OpenChat/OpenChatProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"

    // While the store is made, before anything can read it and on whichever thread makes it: when
    // the feed was last seen, as the settings keep it.
    void seedFeedLastSeenAt(Date seen) { feedLastSeenAt_ = std::move(seen); }
};

} // namespace morvane
