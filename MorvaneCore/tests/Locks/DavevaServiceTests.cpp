#include <gtest/gtest.h>

#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

// Every Mac must derive the same project identity from an old identifier, so the mapping is
// pinned to known digests.
TEST(DavevaServiceDerivedUUID, IsTheMarkedSHA256PrefixOfTheIdentifier) {
    EXPECT_EQ(DavevaService::derivedUUID("abc"), "BA7816BF-8F01-4FEA-8141-40DE5DAE2223");
    // SHA-256 of the empty text begins e3b0c442 98fc 1c14 9afb f4c8…: version and variant marked.
    EXPECT_EQ(DavevaService::derivedUUID(""), "E3B0C442-98FC-4C14-9AFB-F4C8996FB924");
    const std::string legacy = DavevaService::derivedUUID("project-1");
    EXPECT_EQ(legacy, DavevaService::derivedUUID("project-1"));
    EXPECT_EQ(parseUUIDString(legacy), legacy) << "a well-formed UUID";
    EXPECT_EQ(legacy[14], '4');
    EXPECT_NE(std::string("89AB").find(legacy[19]), std::string::npos);
}

TEST(DavevaServiceProjectUUID, KeepsAUUIDIdentifierInUpperCaseAndDerivesOneForAnyOther) {
    EXPECT_EQ(DavevaService::projectUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d"),
              "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D");
    EXPECT_EQ(DavevaService::projectUUID("project-1"), DavevaService::derivedUUID("project-1"));
    // Not quite a UUID: derived, not taken.
    EXPECT_EQ(DavevaService::projectUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5"),
              DavevaService::derivedUUID("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5"));
}

TEST(MacVMManagerGuestNames, AreTheLowerCasedShortFormOfTheChat) {
    const SessionID chat("3F2A9C1D-0000-4000-8000-000000000000");
    EXPECT_EQ(MacVMManager::vmName(chat), "morvane-mac-3f2a9c1d-canary");
    EXPECT_EQ(MacVMManager::linuxVMName(chat), "morvane-lin-3f2a9c1d-canary");
}

} // namespace
} // namespace morvane
