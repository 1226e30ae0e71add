#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(HostBroadcast);
MORVANE_DEFINE_VALUE_EQUALITY(HostBroadcast);

} // namespace morvane
