#include "MorvaneProtocol/ClientMsg.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(ClientMsg);
MORVANE_DEFINE_VALUE_EQUALITY(ClientMsg);

} // namespace morvane
