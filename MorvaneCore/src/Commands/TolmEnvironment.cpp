/*
 * Builds values that pair a kind with an id and a label, orders them through a text key, and
 * restores them from optional wire fields.
 */
#include "MorvaneCore/Commands/TolmEnvironment.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

TolmEnvironment TolmEnvironment::macVM(std::string_view name) {
    return {Kind::macVM, "mac-vm:" + std::string(name), "macOS VM"};
}

TolmEnvironment TolmEnvironment::linuxVM(std::string_view name) {
    return {Kind::linuxVM, "linux-vm:" + std::string(name), "Linux VM"};
}

TolmEnvironment TolmEnvironment::container(std::string_view name) {
    return {Kind::container, "container:" + std::string(name), std::string(name)};
}

TolmEnvironment TolmEnvironment::app(std::string_view origin, std::string label) {
    return {Kind::app, "app:" + std::string(origin), std::move(label)};
}

// Orders by the kind's number, then by label regardless of case, with the id separating equal
// labels: a container called "Web" ends its key in "-web-container:Web".
std::string TolmEnvironment::sortKey() const {
    return std::to_string(static_cast<int>(kind)) + "-" + text::lowercased(label) + "-" + id;
}

std::optional<TolmEnvironment> TolmEnvironment::fromWire(const std::optional<std::string>& kind,
                                                         const std::optional<std::string>& id,
                                                         const std::optional<std::string>& label) {
    // A missing or empty field rejects the whole value, as does a kind that enumFromRaw cannot
    // match.
    if (!kind || !id || !label || id->empty() || label->empty()) return std::nullopt;
    const auto parsed = enumFromRaw<Kind>(*kind);
    if (!parsed) return std::nullopt;
    return TolmEnvironment{*parsed, *id, *label};
}

} // namespace morvane
