#include "MorvaneProtocol/HostMsg.h"

#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(HostMsg);
MORVANE_DEFINE_VALUE_EQUALITY(HostMsg);
MORVANE_DEFINE_CBOR_CODING(HostMsg);

} // namespace morvane
