/*
 * Pins the policy that the registry gives for a channel name and the order and spelling of the
 * device scopes. The first test runs one table through both registry lookups, with the named
 * channels beside near misses that must get the fallback. The second compares scopes with each
 * other and converts them to and from text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/DeviceScope.h"

namespace morvane {
namespace {

// In seconds, so 14 * day is 1209600.
constexpr double day = 86400;

TEST(CastChannelRegistry, PolicyOfEachChannelAndOfEveryOtherName) {
    struct Case {
        std::string channel;
        CastChannelPolicy policy;
    };
    // The empty mode is part of what is compared: a registry that filled in "stream" for an
    // unknown name would fail these rows.
    const CastChannelPolicy fallback{std::nullopt, DeviceScope::view, 500, 7 * day, 65536};
    const std::vector<Case> cases = {
        {"activity", {CastMode::stream(), DeviceScope::view, 500, 14 * day, 65536}},
        {"messages", {CastMode::stream(), DeviceScope::view, 200, day, 65536}},
        {"runner.presence", {CastMode::state(), DeviceScope::view, 500, 7 * day, 65536}},
        {"composer.typing", {CastMode::state(), DeviceScope::view, 500, 7 * day, 16384}},
        // Exact comparison: case, white space and the empty name are other channels.
        {"Activity", fallback},
        {" activity", fallback},
        {"activity ", fallback},
        {"", fallback},
        {"runner", fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CastChannelRegistry::policy(c.channel), c.policy) << '"' << c.channel << '"';
        EXPECT_EQ(CastChannelRegistry::minimumScope(c.channel), DeviceScope::view) << c.channel;
    }
    // The fallback names no mode, which is not the same as naming "stream".
    EXPECT_NE(CastChannelRegistry::policy("other"), CastChannelRegistry::policy("activity"));
}

TEST(DeviceScope, OrderedViewApproveControlAndCodedByName) {
    EXPECT_LT(DeviceScope::view, DeviceScope::approve);
    EXPECT_LT(DeviceScope::approve, DeviceScope::control);
    EXPECT_GE(DeviceScope::control, DeviceScope::control);
    EXPECT_EQ(rawValue(DeviceScope::approve), "approve");
    // Text is matched exactly, and an unknown name gives an empty optional instead of a default
    // scope.
    EXPECT_EQ(enumFromRaw<DeviceScope>("control"), DeviceScope::control);
    EXPECT_EQ(enumFromRaw<DeviceScope>("Control"), std::nullopt);
    EXPECT_EQ(enumFromRaw<DeviceScope>("admin"), std::nullopt);
}

} // namespace
} // namespace morvane
