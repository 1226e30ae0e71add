#pragma once

#include <cstdint>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// The size of a change set. All three counts are always written and required.
struct DiffStat {
    std::int64_t filesChanged = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;

    static DiffStat empty() { return {}; }
};
BOOST_DESCRIBE_STRUCT(DiffStat, (), (filesChanged, added, removed))

} // namespace morvane
