/*
 * Expands the shared state-table definitions for one class, so both macros must be set before the
 * .inc is included.
 */
#include "MorvaneCore/AppStore/Shipping/ShippingState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS ShippingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Shipping/ShippingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
