/*
 * Pins the raw strings of the sandbox modes in both directions, and what makes two sets of backend
 * capabilities equal.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Backends/BackendCapabilities.h"

namespace morvane {
namespace {

TEST(BackendCapabilitiesTest, SandboxModeRawValues) {
    EXPECT_EQ(enumFromRaw<SandboxMode>("read-only"), SandboxMode::readOnly);
    EXPECT_EQ(enumFromRaw<SandboxMode>("workspace-write"), SandboxMode::workspaceWrite);
    EXPECT_EQ(enumFromRaw<SandboxMode>("danger-full-access"), SandboxMode::fullAccess);
    // Parsing is exact and case-sensitive: neither a shortened raw value nor an enumerator's own
    // name is accepted, and an empty string gives no mode rather than a default.
    for (const char* raw : {"full-access", "", "readOnly", "Read-Only"})
        EXPECT_EQ(enumFromRaw<SandboxMode>(raw), std::nullopt) << raw;
    for (SandboxMode mode : allCases<SandboxMode>())
        EXPECT_EQ(enumFromRaw<SandboxMode>(rawValue(mode)), mode);
}

TEST(BackendCapabilitiesTest, EqualityComparesScopesAsASetAndModesInOrder) {
    auto make = [](std::set<AlwaysScope> scopes, std::vector<SandboxMode> modes) {
        return BackendCapabilities(true, std::move(scopes), false, true, true, false, true, std::move(modes),
                                   false);
    };
    using enum SandboxMode;
    EXPECT_EQ(make({AlwaysScope::toolName, AlwaysScope::session}, {readOnly, fullAccess}),
              make({AlwaysScope::session, AlwaysScope::toolName}, {readOnly, fullAccess}));
    // The modes sit in a vector, so the same two in another order make unequal capabilities.
    EXPECT_NE(make({}, {readOnly, fullAccess}), make({}, {fullAccess, readOnly}));
    EXPECT_NE(make({AlwaysScope::session}, {}), make({}, {}));
}

} // namespace
} // namespace morvane
