#pragma once

// Who is in a relay room, as the relay tells every socket of the room in a text message:
// {"t":"presence","peers":[{"deviceId":…,"role":…},…]}. A joining client ends its connection
// when no host is listed any more; the room's host drops the channels of devices no longer
// listed. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct RelayPresence {
    struct Peer {
        std::string deviceId;
        // "host" for the machine that owns the room, "client" for a device it admitted.
        std::string role;
        friend bool operator==(const Peer&, const Peer&) = default;
    };

    std::vector<Peer> peers;

    // Nothing when the text is not a presence notice: not JSON, "t" missing or not exactly
    // "presence", "peers" neither absent, null nor an array of objects with string "deviceId"
    // and "role". Other members are ignored; there is no partial result.
    static std::optional<RelayPresence> parse(std::string_view text);

    // A peer whose role is exactly "host" (letter case counts).
    bool hasHost() const;

    friend bool operator==(const RelayPresence&, const RelayPresence&) = default;
};

} // namespace morvane
