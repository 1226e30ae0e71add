// The bookkeeping of shared agent credentials: which claim to refresh a sign-in stands, which
// deletion stands and what it hides, and the records a device reports and asks with.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// These seconds count from the Date type's own reference instant, so the small numbers below are
// just points on one line, compared with each other and never with the current time.
Date credAt(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

// The kind is fixed, so claims built here differ only in holder and times, which are what the
// election looks at.
CredentialRefreshLease credLease(std::string holder, double acquired, double expires) {
    return CredentialRefreshLease{CredentialKind::claudeOAuth(), std::move(holder), credAt(acquired),
                                  credAt(expires)};
}

// The default origin matters to the merge tests: two tombstones built without naming one tie on
// origin as well as on date when their times are equal.
CredentialTombstone credTombstone(CredentialKind kind, double deleted, std::string origin = "mac-a") {
    return CredentialTombstone{std::move(kind), credAt(deleted), std::move(origin)};
}

TEST(CredentialRefreshLease, IsLiveStrictlyBeforeItsExpiry) {
    // The expiry is the first instant at which the claim is dead: 199.999 is live and 200 is not.
    // An instant of 50 lies before the acquisition at 100 and still counts as live, because only
    // the expiry is compared.
    const CredentialRefreshLease claim = credLease("mac-a", 100, 200);
    EXPECT_TRUE(claim.isLive(credAt(199.999)));
    EXPECT_FALSE(claim.isLive(credAt(200)));
    EXPECT_TRUE(claim.isLive(credAt(50))) << "the acquisition time plays no part";
}

TEST(CredentialRefreshLease, ElectionKeepsTheFirstLiveClaim) {
    using Lease = std::optional<CredentialRefreshLease>;
    // The choice of 150 puts the candidates on both sides of the limit: a lease that expires at
    // exactly 150 has lapsed, while one that expires at 160 can still win.
    const Date now = credAt(150);
    struct Case {
        const char* what;
        Lease a, b, winner;
    };
    // This claim has the holder that sorts last and an expiry of 160 against 900, so it can beat
    // the other one only through its acquisition at 10 against 20.
    const CredentialRefreshLease early = credLease("mac-z", 10, 160);
    const CredentialRefreshLease late = credLease("mac-a", 20, 900);
    // Acquired first of all, at 1, and so the winner if liveness were not checked before the
    // acquisition times are compared.
    const CredentialRefreshLease lapsedEarliest = credLease("mac-a", 1, 150);
    // The pair ties on acquisition at 10. The second expires much later, 990 against 170, so a
    // rule that preferred the longer claim would pick mac-b where mac-a is expected.
    const CredentialRefreshLease sameTimeA = credLease("mac-a", 10, 170);
    const CredentialRefreshLease sameTimeB = credLease("mac-b", 10, 990);
    const CredentialRefreshLease twin = credLease("mac-a", 10, 170);
    // The tied pair is given in both orders because two devices may merge the same claims from
    // opposite sides and must elect the same holder.
    for (const Case& c : {
             Case{"both absent", std::nullopt, std::nullopt, std::nullopt},
             Case{"a single lapsed lease", lapsedEarliest, std::nullopt, std::nullopt},
             Case{"a single live lease second", std::nullopt, late, late},
             Case{"a lapsed lease never beats a live one", lapsedEarliest, late, late},
             Case{"the earlier claim wins though the other expires later", late, early, early},
             Case{"equal claims: the holder that sorts first, as first argument", sameTimeA, sameTimeB,
                  sameTimeA},
             Case{"equal claims: the holder that sorts first, as second argument", sameTimeB, sameTimeA,
                  sameTimeA},
         }) {
        // Both sides are optionals, so an expected nullopt means that nobody holds the claim, even
        // when a lapsed lease was passed in.
        EXPECT_EQ(CredentialRefreshLease::merged(c.a, c.b, now), c.winner) << c.what;
    }
    // Two identical leases give the first, returned whole.
    CredentialRefreshLease other = twin;
    // Holder and times still match, so nothing is left to separate the two. The election does not
    // look at the kind, and the result's kind shows which argument came back.
    other.kind = CredentialKind("other");
    EXPECT_EQ(CredentialRefreshLease::merged(twin, other, now)->kind, CredentialKind::claudeOAuth());
}

TEST(CredentialTombstone, SuppressesCopiesUpToTheDeletionAndAbsorbsFresherOnes) {
    // A copy exactly as fresh as the deletion at 500 counts as deleted. One that is fresher by a
    // thousandth of a second escapes it.
    const CredentialTombstone deleted = credTombstone(CredentialKind::codexAuth(), 500, "mac-b");
    EXPECT_TRUE(deleted.suppresses(credAt(500)));
    EXPECT_TRUE(deleted.suppresses(credAt(10)));
    EXPECT_FALSE(deleted.suppresses(credAt(500.001)));

    struct Case {
        double freshness;
        double deletedAfter;
    };
    // Absorbing a copy at or after the deletion moves the deletion to one second past that copy:
    // 500 gives 501 and 700.5 gives 701.5. A copy at 499.5 is older, so the date stays at 500 and
    // does not become 500.5.
    for (const Case& c : {Case{500, 501}, Case{700.5, 701.5}, Case{499.5, 500}}) {
        const CredentialTombstone moved = deleted.absorbing(credAt(c.freshness));
        EXPECT_EQ(moved.deletedAt, credAt(c.deletedAfter)) << c.freshness;
        // Only the date may move. The kind and the device that first deleted the credential stay
        // as they were.
        EXPECT_EQ(moved.kind, deleted.kind);
        EXPECT_EQ(moved.originDeviceID, deleted.originDeviceID);
        // Whether or not the date moved, the copy just absorbed must end up hidden.
        EXPECT_TRUE(moved.suppresses(credAt(c.freshness)));
    }
}

TEST(CredentialTombstone, TheLaterDeletionStandsThenTheOriginThatSortsFirst) {
    using Stone = std::optional<CredentialTombstone>;
    const auto kind = CredentialKind::githubToken();
    struct Case {
        const char* what;
        Stone a, b, winner;
    };
    // The date decides first, so origin z wins with 10 against 9 although it sorts after a.
    // Origins count only on equal dates and compare as bytes: the capital M comes before the small
    // m, so Mac-z beats mac-b, which an order blind to case would reverse.
    for (const Case& c : {
             Case{"both absent", std::nullopt, std::nullopt, std::nullopt},
             Case{"one absent", std::nullopt, credTombstone(kind, 5), credTombstone(kind, 5)},
             Case{"the later deletion", credTombstone(kind, 9, "a"), credTombstone(kind, 10, "z"),
                  credTombstone(kind, 10, "z")},
             Case{"an empty origin sorts first", credTombstone(kind, 9, "mac-a"), credTombstone(kind, 9, ""),
                  credTombstone(kind, 9, "")},
             Case{"byte order of origins", credTombstone(kind, 9, "mac-b"), credTombstone(kind, 9, "Mac-z"),
                  credTombstone(kind, 9, "Mac-z")},
         }) {
        EXPECT_EQ(CredentialTombstone::merged(c.a, c.b), c.winner) << c.what;
    }
    // Equal origins and dates: the first argument, whatever its kind.
    const auto first =
        CredentialTombstone::merged(credTombstone(kind, 9), credTombstone(CredentialKind("x"), 9));
    // A pair of different kinds is not rejected or told apart here, so a caller of this form has
    // to match the kinds itself.
    EXPECT_EQ(first->kind, kind);
}

TEST(CredentialTombstone, ListsCombineToOneTombstonePerKindInKindOrder) {
    // The vector type is spelled out because a bare pair of braces could begin an optional just as
    // well, leaving the choice of overload open.
    EXPECT_TRUE(CredentialTombstone::merged(std::vector<CredentialTombstone>{}, {}).empty());

    const auto claude = CredentialKind::claudeOAuth();
    const auto codex = CredentialKind::codexAuth();
    // The kind present on both sides keeps its later deletion, 2 over 1, and the kind found only
    // on the right is carried over.
    EXPECT_EQ(CredentialTombstone::merged({credTombstone(claude, 1)},
                                          {credTombstone(claude, 2), credTombstone(codex, 1)}),
              (std::vector{credTombstone(claude, 2), credTombstone(codex, 1)}));

    // Repetitions and order do not matter.
    const std::vector<CredentialKind> named{
        CredentialKind::claudeOAuth(),  CredentialKind::anthropicAPIKey(),    CredentialKind::codexAuth(),
        CredentialKind::openAIAPIKey(), CredentialKind::grokConfig(),         CredentialKind::xaiAPIKey(),
        CredentialKind::githubToken(),  CredentialKind::gitCredentialBundle()};
    std::vector<CredentialTombstone> lhs, rhs;
    // The right side repeats each kind: its deletions at 4 go in at the front, in reverse order,
    // and those at 1 go to the back. After two kinds it reads anthropic 4, claude 4, claude 1,
    // anthropic 1. The left side holds each kind at 3, so 4 must win throughout.
    for (const CredentialKind& kind : named) {
        lhs.push_back(credTombstone(kind, 3));
        rhs.insert(rhs.begin(), credTombstone(kind, 4));
        rhs.push_back(credTombstone(kind, 1));
    }
    std::vector<std::string> kinds;
    for (const CredentialTombstone& t : CredentialTombstone::merged(lhs, rhs)) {
        kinds.push_back(t.kind.rawValue());
        EXPECT_EQ(t.deletedAt, credAt(4)) << t.kind.rawValue();
    }
    // The order is that of the raw text, not of the list above. The hyphen sorts before the letter
    // h, so git-credential-bundle comes before github-token.
    EXPECT_EQ(kinds, (std::vector<std::string>{"anthropic-api-key", "claude-oauth", "codex-auth",
                                               "git-credential-bundle", "github-token", "grok-config",
                                               "openai-api-key", "xai-api-key"}));
}

TEST(CredentialCoding, MissingKeysReadAsTheirDefaults) {
    // A tombstone without its origin reads "" and writes it back.
    const auto stone = fromJSONText<CredentialTombstone>(R"({"kind":"claude-oauth","deletedAt":12.5})");
    // The empty origin is passed explicitly, since the helper would otherwise fill in mac-a and
    // the comparison would fail.
    EXPECT_EQ(stone, credTombstone(CredentialKind::claudeOAuth(), 12.5, ""));
    EXPECT_EQ(keysOf(toCBOR(stone)), (std::set<std::string>{"kind", "deletedAt", "originDeviceID"}));
    EXPECT_NE(toJSONText(stone).find(R"("originDeviceID":"")"), std::string::npos) << toJSONText(stone);

    // An empty map is a manifest of three empty lists and no key, written as the three lists.
    for (const char* empty :
         {R"({})", R"({"records":null,"leases":null,"sealingPublicKey":null,"tombstones":null})"}) {
        // A key set to null reads the same as a missing key, for the lists as well as for the
        // sealing key.
        const auto manifest = fromJSONText<CredentialManifest>(empty);
        EXPECT_TRUE(manifest.records.empty() && manifest.leases.empty() && manifest.tombstones.empty())
            << empty;
        EXPECT_FALSE(manifest.sealingPublicKey) << empty;
        // The lists are written even when empty, while an absent sealing key leaves no key behind.
        EXPECT_EQ(keysOf(toCBOR(manifest)), (std::set<std::string>{"records", "leases", "tombstones"}));
    }

    // A kind this version does not name, and a need that asks for nothing, survive unchanged.
    const WireCredentialNeed need{{CredentialKind("vendor-x-token")}, std::vector<std::uint8_t>(32, 7)};
    EXPECT_EQ(throughBytes<WireCredentialNeed>(toCBOR(need)), need);
    EXPECT_EQ(throughBytes<WireCredentialNeed>(toCBOR(need)).kinds[0].rawValue(), "vendor-x-token");
    const WireCredentialNeed nothing{{}, std::vector<std::uint8_t>(32, 1)};
    EXPECT_EQ(throughBytes<WireCredentialNeed>(toCBOR(nothing)), nothing);
}

TEST(CredentialCoding, RequiredKeysFailTheRecord) {
    // These records are valid as built, and the loops below spoil one key at a time, so each
    // failure can be traced to the key it names.
    const CredentialRecordDescriptor record{CredentialKind::codexAuth(), credAt(5), "mac-a"};
    const CredentialRefreshLease claim = credLease("mac-a", 1, 2);
    const WireCredentialNeed need{{CredentialKind::codexAuth()}, std::vector<std::uint8_t>(32, 7)};
    for (const std::string key : {"kind", "updatedAt", "provenanceDeviceID"}) {
        EXPECT_THROW(fromCBOR<CredentialRecordDescriptor>(with(toCBOR(record), key, std::nullopt)),
                     CodingError)
            << key;
        // The key stays but carries a default-constructed value. That has to fail just as a
        // missing key does.
        EXPECT_THROW(fromCBOR<CredentialRecordDescriptor>(with(toCBOR(record), key, CBORValue())),
                     CodingError)
            << key;
    }
    for (const std::string key : {"kind", "holderDeviceID", "acquiredAt", "expiresAt"})
        EXPECT_THROW(fromCBOR<CredentialRefreshLease>(with(toCBOR(claim), key, std::nullopt)), CodingError)
            << key;
    // The origin is left out of this list on purpose: a tombstone without it still reads, with an
    // empty origin.
    for (const std::string key : {"kind", "deletedAt"})
        EXPECT_THROW(fromCBOR<CredentialTombstone>(
                         with(toCBOR(credTombstone(CredentialKind::codexAuth(), 1)), key, std::nullopt)),
                     CodingError)
            << key;
    // A need cannot do without its sealing key, unlike a manifest, where the same key is optional.
    for (const std::string key : {"kinds", "sealingPublicKey"})
        EXPECT_THROW(fromCBOR<WireCredentialNeed>(with(toCBOR(need), key, std::nullopt)), CodingError) << key;
    // A record that fails fails the manifest that carries it.
    const CredentialManifest manifest{{record}, {}, std::nullopt, {}};
    // The bad record is not dropped to save the rest: one date given as text makes the whole
    // manifest unreadable.
    EXPECT_THROW(fromCBOR<CredentialManifest>(
                     with(toCBOR(manifest), "records",
                          CBORValue(CBORArray{with(toCBOR(record), "updatedAt", CBORValue("yesterday"))}))),
                 CodingError);
}

TEST_F(CBORPeer, ReadsCredentialBookkeepingCanonically) {
    // The fractions .5 and .25 are exact in binary, so the dates print without rounding. The key
    // bytes straddle a CBOR boundary: integers up to 23 fit in the initial byte, and from 24 on
    // another byte follows.
    const CredentialManifest manifest{
        {CredentialRecordDescriptor{CredentialKind::claudeOAuth(), credAt(760000000.5), "mac-a"}},
        {credLease("mac-b", 760000001, 760000061)},
        std::vector<std::uint8_t>{0, 1, 23, 24, 255},
        {credTombstone(CredentialKind("grok-config"), 760000002.25, "")}};
    const WireCredentialNeed need{{CredentialKind::codexAuth(), CredentialKind::githubToken()}, {9, 200}};
    // The two records are joined with nothing between them. CBOR items mark their own end, and the
    // expected output has one line for each.
    CBORBytes stream = CBOREncoder().encode(manifest);
    const CBORBytes more = CBOREncoder().encode(need);
    stream.insert(stream.end(), more.begin(), more.end());
    // Whole seconds print with .0, which shows that dates travel as floats, while the key bytes
    // print as plain integers. Map keys are expected in sorted order, but the kinds keep the order
    // in which they were given.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"leases\": [{\"acquiredAt\": 760000001.0, \"expiresAt\": 760000061.0, \"holderDeviceID\": "
        "\"mac-b\", \"kind\": \"claude-oauth\"}], \"records\": [{\"kind\": \"claude-oauth\", "
        "\"provenanceDeviceID\": \"mac-a\", \"updatedAt\": 760000000.5}], \"sealingPublicKey\": [0, 1, 23, "
        "24, 255], \"tombstones\": [{\"deletedAt\": 760000002.25, \"kind\": \"grok-config\", "
        "\"originDeviceID\": \"\"}]}\n"
        "{\"kinds\": [\"codex-auth\", \"github-token\"], \"sealingPublicKey\": [9, 200]}\n");
}

} // namespace
} // namespace morvane
