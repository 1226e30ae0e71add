#pragma once

// The home dashboard's totals; also the `counts` of the dashboard a Mac sends its peers.

#include <cstdint>
#include <string_view>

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

    // `tokens` came after the other totals: an older peer's counts read it as 0.
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "tokens" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(DashboardStats, (), (projects, chats, activeChats, messages, activeDays, tokens))

inline constexpr DashboardStats DashboardStats::empty{};

} // namespace morvane
