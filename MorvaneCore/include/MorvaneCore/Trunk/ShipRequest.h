#pragma once

#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A request to bring one chat's work into a branch of its project.
struct ShipRequest {
    SessionID sessionID;
    ProjectID projectID;
    GitRef target;
    IntegrationStrategy strategy = IntegrationStrategy::squash;
};
BOOST_DESCRIBE_STRUCT(ShipRequest, (), (sessionID, projectID, target, strategy))

} // namespace morvane
