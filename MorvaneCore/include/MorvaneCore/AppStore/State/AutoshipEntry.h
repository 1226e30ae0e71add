#pragma once

#include <optional>
#include <string>

#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A chat that ships automatically, as the control panel lists it. Identified by the chat.
struct AutoshipEntry {
    SessionID id;
    std::string title;
    std::string target;               // the branch it ships into
    std::optional<ShipStatus> status; // its latest ship request's state, absent when none is known
};
BOOST_DESCRIBE_STRUCT(AutoshipEntry, (), (id, title, target, status))

} // namespace morvane
