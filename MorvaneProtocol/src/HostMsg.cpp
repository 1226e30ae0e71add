#include "MorvaneProtocol/HostMsg.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(HostMsg);
MORVANE_DEFINE_VALUE_EQUALITY(HostMsg);

} // namespace morvane
