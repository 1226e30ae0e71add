#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// Where an agent-shell event ran: the family of the place, its identity within the family and
// the name shown for it. Two values with the same id and different labels are different places.
struct TolmEnvironment {
    enum class Kind { agent, host, macVM, linuxVM, container, app };

    Kind kind = Kind::agent;
    std::string id;
    std::string label;

    // The environment a shell reports back with each batch, as the three texts it was given in
    // its hook environment. Nothing unless the kind is exactly one of the raw kinds and both id
    // and label are non-empty: a half-described place is not attributed at all.
    static std::optional<TolmEnvironment> fromWire(const std::optional<std::string>& kind,
                                                   const std::optional<std::string>& id,
                                                   const std::optional<std::string>& label);

    friend bool operator==(const TolmEnvironment&, const TolmEnvironment&) = default;
};

template <> struct EnumStrings<TolmEnvironment::Kind> {
    static constexpr std::array<std::string_view, 6> values{"agent",    "host",      "mac-vm",
                                                            "linux-vm", "container", "app"};
};

} // namespace morvane
