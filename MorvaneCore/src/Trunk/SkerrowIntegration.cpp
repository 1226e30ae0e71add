#include "MorvaneCore/Trunk/SkerrowIntegration.h"

namespace morvane {

// Out of line so that the interface's type information lives in one object.
SkerrowIntegration::~SkerrowIntegration() = default;

} // namespace morvane
