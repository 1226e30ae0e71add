#pragma once

// How far the move or clone of one project has got.

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

struct MoveProgress {
    double fraction = 0;    // share done, 0 to 1
    std::string phase;      // the current step, shown under the progress bar
    Date updatedAt;         // of the last report
    bool canceling = false; // the user asked to cancel
};
BOOST_DESCRIBE_STRUCT(MoveProgress, (), (fraction, phase, updatedAt, canceling))

} // namespace morvane
