// The services a host announces: every flag always written, an older host's missing flag read
// as not offered, and the two leading fields required.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// The wire names of the flags that may be missing when read. A flag added to the capabilities has
// to be added here too, and the count of 25 below raised, or the comparison of written keys fails.
const std::vector<std::string> optionalFlags{"canFetchDiff",
                                             "canListPeers",
                                             "canUpdateAddresses",
                                             "canReceiveSessionTransfer",
                                             "canSyncRoster",
                                             "canSyncTranscripts",
                                             "canPushLiveActivity",
                                             "canPushToStartLiveActivity",
                                             "canMintPairingCode",
                                             "canReceiveForegroundState",
                                             "canDelegateIntelligence",
                                             "canReceiveSealedCredentials",
                                             "canCreateProjects",
                                             "canCast",
                                             "canStreamComposer",
                                             "canAcknowledgeDispatch",
                                             "canSyncSettings",
                                             "canDirectConnect",
                                             "canBrokerAgentLogin",
                                             "canRevokeCredentials",
                                             "canResolveProcessStall",
                                             "canTransferOnRequest",
                                             "canServeDaveva"};

// The smallest map that still reads: the two required fields and nothing else. Tests add, replace
// or drop one key at a time, so a changed result can be put down to that key.
CBORValue minimalCapabilities() {
    return CBORValue(CBORMap{{CBORValue("canModifyToolInput"), CBORValue(true)},
                             {CBORValue("allowAlwaysScopes"), CBORValue(CBORArray{CBORValue("session")})}});
}

TEST(WireCapabilitiesCoding, EveryFlagIsWrittenAlsoWhenFalse) {
    const CBORValue tree = toCBOR(WireCapabilities{});
    std::set<std::string> expected(optionalFlags.begin(), optionalFlags.end());
    expected.insert({"canModifyToolInput", "allowAlwaysScopes"});
    // 23 optional flags and the two required fields. The set swallows duplicates, so a name listed
    // twice above would show up here as a lower count.
    EXPECT_EQ(expected.size(), 25u);
    EXPECT_EQ(keysOf(tree), expected);

    // Each flag travels under its own key: one set flag comes back as that flag alone.
    for (const std::string& flag : optionalFlags) {
        // Reading from the minimal map leaves the other flags at false, so exactly one is true
        // before it is written again.
        const WireCapabilities one =
            fromCBOR<WireCapabilities>(with(minimalCapabilities(), flag, CBORValue(true)));
        const CBORValue back = toCBOR(one);
        // All flags are looked at, not just the one that was set. Two keys sharing one member, or
        // a key read into one member and written from another, would turn up as a second true or a
        // missing one.
        for (const std::string& other : optionalFlags)
            EXPECT_EQ(*CodingFormat<CBORValue>::member(back, other)->boolValue(), other == flag) << flag;
        EXPECT_EQ(throughBytes<WireCapabilities>(back), one);
    }
}

TEST(WireCapabilitiesCoding, AnOlderHostsMissingOrNullFlagsReadAsNotOffered) {
    const WireCapabilities minimal = fromCBOR<WireCapabilities>(minimalCapabilities());
    EXPECT_TRUE(minimal.canModifyToolInput);
    EXPECT_EQ(minimal.allowAlwaysScopes, std::vector<AlwaysScope>{AlwaysScope::session});
    // Comparing whole values covers the flags not named here: each must equal its default.
    EXPECT_EQ(minimal,
              (WireCapabilities{.canModifyToolInput = true, .allowAlwaysScopes = {AlwaysScope::session}}));
    // Null and CBOR's separate undefined value are both read like a missing flag.
    EXPECT_FALSE(fromCBOR<WireCapabilities>(with(minimalCapabilities(), "canCast", CBORValue())).canCast);
    EXPECT_FALSE(
        fromCBOR<WireCapabilities>(with(minimalCapabilities(), "canCast", CBORValue::undefined())).canCast);
    // An unknown key is skipped, so a newer host can announce more without becoming unreadable to
    // this side.
    EXPECT_TRUE(fromCBOR<WireCapabilities>(with(minimalCapabilities(), "canFutureThing", CBORValue(true)))
                    .canModifyToolInput);
}

// The leniency toward flags ends at missing and null. An integer 1 is not taken for true, and one
// unknown scope fails the whole record instead of being dropped from the list.
TEST(WireCapabilitiesCoding, UnreadableCapabilities) {
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"no allowAlwaysScopes", with(minimalCapabilities(), "allowAlwaysScopes", std::nullopt)},
        {"no canModifyToolInput", with(minimalCapabilities(), "canModifyToolInput", std::nullopt)},
        {"null canModifyToolInput", with(minimalCapabilities(), "canModifyToolInput", CBORValue())},
        {"canCast as 1", with(minimalCapabilities(), "canCast", CBORValue::integer(1))},
        {"an unknown scope",
         with(minimalCapabilities(), "allowAlwaysScopes", CBORValue(CBORArray{CBORValue("forever")}))},
        {"scopes as one text", with(minimalCapabilities(), "allowAlwaysScopes", CBORValue("session"))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<WireCapabilities>(value), CodingError) << what;
}

// Four members of the host's state drive five flags on the wire, because canCast and
// canStreamComposer both follow canKeepCasts. The other optional flags are true even for an empty
// state.
TEST(MacHostCapabilities, FourFlagsFollowTheHostsStateAndTheRestAreOffered) {
    const WireCapabilities none = macHostCapabilities({});
    EXPECT_TRUE(none.canModifyToolInput);
    EXPECT_EQ(none.allowAlwaysScopes, (std::vector<AlwaysScope>{AlwaysScope::session, AlwaysScope::toolName,
                                                                AlwaysScope::toolNameWithPattern}));
    // Flags expected to be false while the state is empty. A new flag that depends on the state
    // belongs in this set; any other is expected to be offered.
    const std::set<std::string> stateFlags{"canDelegateIntelligence", "canCast", "canStreamComposer",
                                           "canDirectConnect", "canBrokerAgentLogin"};
    const CBORValue tree = toCBOR(none);
    for (const std::string& flag : optionalFlags)
        EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, flag)->boolValue(), !stateFlags.contains(flag))
            << flag;

    struct Row {
        MacHostCapabilityState state;
        bool intelligence, casts, direct, broker;
    };
    // Each row turns on one member and checks all five dependent flags, so a member that also
    // moved a flag it should not would be caught.
    for (const Row& row : std::vector<Row>{
             {{.delegatesIntelligence = true}, true, false, false, false},
             {{.canKeepCasts = true}, false, true, false, false},
             {{.directPathsEnabled = true}, false, false, true, false},
             {{.hasAgentLoginBroker = true}, false, false, false, true},
         }) {
        const WireCapabilities caps = macHostCapabilities(row.state);
        EXPECT_EQ(caps.canDelegateIntelligence, row.intelligence);
        EXPECT_EQ(caps.canCast, row.casts);
        // Has no column of its own: it must match canCast in each row.
        EXPECT_EQ(caps.canStreamComposer, row.casts);
        EXPECT_EQ(caps.canDirectConnect, row.direct);
        EXPECT_EQ(caps.canBrokerAgentLogin, row.broker);
    }
}

} // namespace
} // namespace morvane
