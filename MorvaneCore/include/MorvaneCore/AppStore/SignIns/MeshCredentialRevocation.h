#pragma once

// The mesh's part in deleting a credential on every device: whether there is any other device
// to tell, and the tombstone that makes each of them drop its copy and keeps an offline one
// from bringing it back. The store deletes this computer's own copy itself.
//
// Main thread, like the store that calls it.

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

class MeshCredentialRevocation {
public:
    virtual ~MeshCredentialRevocation() = default;

    // True while at least one other device is paired into the mesh.
    virtual bool hasPeers() const = 0;
    // Records the tombstone of `kind` and sends it to the other devices. Does not fail towards
    // the caller: a device that cannot be reached now gets it when it next connects.
    virtual boost::asio::awaitable<void> publishTombstone(CredentialKind kind) = 0;
};

} // namespace morvane
