#pragma once

#include <string>
#include <vector>

#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The durable queue of parked mesh dispatches. A metadata store offers it beside
// SessionMetadataStore; the engine parks dispatches only where its store does. Every operation
// is one short transaction, blocks for it and may throw the database's error (SQLiteError).
class MeshDispatchPersisting {
public:
    virtual ~MeshDispatchPersisting() = default;

    // A record whose id is parked already replaces it whole.
    virtual void enqueueMeshDispatch(const MeshDispatchRecord& record) = 0;
    // Oldest createdAt first.
    virtual std::vector<MeshDispatchRecord> queuedMeshDispatches() = 0;
    // An id or project with nothing parked is no error.
    virtual void removeMeshDispatch(const std::string& id) = 0;
    virtual void removeMeshDispatches(const ProjectID& projectID) = 0;
};

} // namespace morvane
