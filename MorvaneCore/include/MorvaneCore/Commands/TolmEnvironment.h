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

    // The well-known places. A guest or container is named by its family and its own name, so
    // that two guests of the same label stay apart.
    static TolmEnvironment agent() { return {Kind::agent, "agent", "Agent"}; }
    static TolmEnvironment host() { return {Kind::host, "host", "Host"}; }
    static TolmEnvironment macVM(std::string_view name);
    static TolmEnvironment linuxVM(std::string_view name);
    static TolmEnvironment container(std::string_view name);
    static TolmEnvironment app(std::string_view origin, std::string label);

    // "<kind ordinal>-<lower-cased label>-<id>": sorts by family first (a single digit), then by
    // what the user reads, then by identity.
    std::string sortKey() const;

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
