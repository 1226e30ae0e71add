#pragma once

// How long the rebalancing leaves a chat alone after it chose a host for it, whether that move
// succeeded or not; the diagnostics report shows the same value beside the chats it governs.

namespace morvane::spanfield_rebalance {

inline constexpr double cooldownSeconds = 120;

} // namespace morvane::spanfield_rebalance
