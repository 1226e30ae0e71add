#pragma once

namespace morvane {

// The send, subscribe and wait operations for messages between agents across the user's
// devices. Opaque here: the mesh dispatch supplies its operations when it lands, and a run
// without them simply carries no value.
struct MeshMessagingHandlers {
    friend bool operator==(const MeshMessagingHandlers&, const MeshMessagingHandlers&) = default;
};

} // namespace morvane
