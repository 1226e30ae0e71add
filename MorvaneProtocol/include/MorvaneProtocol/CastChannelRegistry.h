#pragma once

// The channels the system publishes casts on, and the policy of every channel name. Channel
// names are free text everywhere and always compared exactly, letter case included.

#include <string_view>

#include "MorvaneProtocol/CastChannelPolicy.h"
#include "MorvaneProtocol/DeviceScope.h"

namespace morvane {

namespace MeshCastChannel {
inline constexpr std::string_view activity = "activity";
inline constexpr std::string_view messages = "messages";
inline constexpr std::string_view runnerPresence = "runner.presence";
inline constexpr std::string_view composerTyping = "composer.typing";
} // namespace MeshCastChannel

namespace CastChannelRegistry {

// The policy of the named channel; a name that is none of the four channels above gets the
// default policy, which names no mode.
CastChannelPolicy policy(std::string_view channel);

// The scope a connection needs to receive the channel; the same as the policy's.
DeviceScope minimumScope(std::string_view channel);

} // namespace CastChannelRegistry

} // namespace morvane
