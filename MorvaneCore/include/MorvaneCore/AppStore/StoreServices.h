#pragma once

// What the central store constructs of services whose owners have not built them yet: each
// class holds only the construction parameters the store passes, so that the store's defaults
// are real objects. Owners replace these with the full services; the store's header only
// forward-declares them (StoreServiceTypes.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

// Asks for titles, digests, summaries, classifications and audits.
class IntelligenceProviding {
public:
    virtual ~IntelligenceProviding() = default;
};

// The model-free provider; it has no state.
class HeuristicIntelligence final : public IntelligenceProviding {};

// A bounded ring of numbered events, the shape of the agent-shell log.
class NumberedEventLogShape {
public:
    NumberedEventLogShape(std::size_t capacity, std::uint64_t nextSeq)
        : capacity_(capacity), nextSeq_(nextSeq) {}
    std::size_t capacity() const { return capacity_; }
    std::uint64_t nextSeq() const { return nextSeq_; }

private:
    std::size_t capacity_;
    std::uint64_t nextSeq_;
};
class TolmEventLog : public NumberedEventLogShape {
public:
    using NumberedEventLogShape::NumberedEventLogShape;
};

// Hands on-device model jobs to idle devices of the mesh.
class MeshIntelligenceQueue {
public:
    MeshIntelligenceQueue(std::int64_t perWorkerCap, std::int64_t maxAttempts, double defaultDeadlineSeconds)
        : perWorkerCap_(perWorkerCap), maxAttempts_(maxAttempts), defaultDeadline_(defaultDeadlineSeconds) {}
    std::int64_t perWorkerCap() const { return perWorkerCap_; }
    std::int64_t maxAttempts() const { return maxAttempts_; }
    double defaultDeadline() const { return defaultDeadline_; }

private:
    std::int64_t perWorkerCap_;
    std::int64_t maxAttempts_;
    double defaultDeadline_;
};

} // namespace morvane
