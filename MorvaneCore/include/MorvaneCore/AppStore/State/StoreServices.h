#pragma once

// What the central store constructs of services whose owners have not built them yet: each
// class holds only the construction parameters the store passes, so that the store's defaults
// are real objects. Owners replace these with the full services; the store's header only
// forward-declares them (StoreServiceTypes.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Date.h"
