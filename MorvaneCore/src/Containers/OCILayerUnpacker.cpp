#include "MorvaneCore/Containers/OCILayerUnpacker.h"

#include <stdexcept>

namespace morvane {

// Placeholder body until the unpacker lands.
void OCILayerUnpacker::unpack(const std::vector<OCILayer>&, const std::string&, const IdentityMap&) {
    throw std::runtime_error("layer unpacking is not built");
}

} // namespace morvane
