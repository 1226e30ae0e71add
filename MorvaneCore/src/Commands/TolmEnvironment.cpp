#include "MorvaneCore/Commands/TolmEnvironment.h"

namespace morvane {

std::optional<TolmEnvironment> TolmEnvironment::fromWire(const std::optional<std::string>& kind,
                                                         const std::optional<std::string>& id,
                                                         const std::optional<std::string>& label) {
    if (!kind || !id || !label || id->empty() || label->empty()) return std::nullopt;
    const auto parsed = enumFromRaw<Kind>(*kind);
    if (!parsed) return std::nullopt;
    return TolmEnvironment{*parsed, *id, *label};
}

} // namespace morvane
