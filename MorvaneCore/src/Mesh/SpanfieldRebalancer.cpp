#include "MorvaneCore/Mesh/SpanfieldRebalancer.h"

namespace morvane {

// Out of line so that the interface's type information lives in one object.
SpanfieldRebalancer::~SpanfieldRebalancer() = default;

} // namespace morvane
