#pragma once

// The home dashboard's totals.

#include <cstdint>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct DashboardStats {
    std::int64_t projects = 0;
    std::int64_t chats = 0;
    std::int64_t activeChats = 0;
    std::int64_t messages = 0;
    std::int64_t activeDays = 0; // days with any activity
    std::int64_t tokens = 0;

    // Every count 0: what the store shows before the first dashboard load.
    static const DashboardStats empty;
};
BOOST_DESCRIBE_STRUCT(DashboardStats, (), (projects, chats, activeChats, messages, activeDays, tokens))

inline constexpr DashboardStats DashboardStats::empty{};

} // namespace morvane
