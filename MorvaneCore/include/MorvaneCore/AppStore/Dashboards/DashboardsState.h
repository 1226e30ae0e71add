#pragma once

// What the dashboards alone write, observed as the store's state is: the per-day series of the
// home dashboard, the subscription usage and the providers' status feeds with their polls, and a
// model failover in force. Its readers ask `Dashboards`.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class DashboardsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS DashboardsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Dashboards/DashboardsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
