// The home dashboard a Mac sends its peers, with the subscription usage and the providers' status
// feeds inside it: the defaults older peers rely on, the URL form, the derived readings, and the
// independent reader's view of the bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "ProtocolTestSupport.h"
#include "SyncWirePeer.h"

namespace morvane {
namespace dashboard_records_tests {

// The fixtures share this one instant, and the tests that need an earlier or later time state it
// as an offset from the same number.
const Date noon = Date::fromReferenceSeconds(760000000);

// Only the identifier and the resolved flag vary, so the feed tests can tell incidents apart by
// these two alone.
WireStatusIncident incident(std::string id, bool resolved) {
    return WireStatusIncident{
        std::move(id), "API errors", WireURL("https://status.vendor.test/incidents/1"), noon, "investigating",
        resolved,      {"API"}};
}

// Every optional field is filled here, as the counterpart of the sparse to-do in the coding test
// further down.
WireTodo todo() {
    return WireTodo{TodoID("T-1"),    "Ship it", "Ship", ProjectID("P-1"), "App", TodoStatus::dispatched,
                    SessionID("S-1"), "high",    noon};
}

// The snapshot mixes present and absent parts so that one round trip covers both. Each call builds
// a new value, so a test may take it apart without affecting another.
DashboardSnapshot fullSnapshot() {
    DashboardSnapshot s;
    s.counts = DashboardCounts{
        .projects = 2, .chats = 5, .activeChats = 1, .messages = 40, .activeDays = 3, .tokens = 90000};
    // The second day lies 86400 seconds, one day, after the first.
    s.activity = {ActivityDay{noon, 4, 1200}, ActivityDay{Date::fromReferenceSeconds(760086400), 0, 50}};
    s.projects = {WireProject{ProjectID("P-1"), "App", "main", 2, 1, true}};
    s.todos = {todo()};
    // Two of the four windows are absent, and the last has no reset time, so the optional parts
    // are exercised at both levels.
    s.usage = WireSubscriptionUsage{WireUsageWindow{40.5, noon}, std::nullopt, std::nullopt,
                                    WireUsageWindow{85, {}}};
    s.codexUsage = CodexUsage{CodexUsageWindow{12.5, 10080, noon}};
    // One feed carries an open incident and the other none, so an empty incident list inside a
    // feed is covered too.
    s.statusFeeds = {WireStatusFeed{"claude", "Claude", {incident("i-1", false)}},
                     WireStatusFeed{"openai", "OpenAI", {}}};
    return s;
}

// ---------------------------------------------------------------------------------------------
// Usage and status feeds.

TEST(WireUsageWindow, UtilizationStartsAfreshAtTheResetTime) {
    // The reset instant already belongs to the new period: at noon the reading is 0, and one
    // second earlier it is still 70.
    const WireUsageWindow window{70, noon};
    EXPECT_EQ(window.utilizationAt(noon), 0);
    EXPECT_EQ(window.utilizationAt(Date::fromReferenceSeconds(760000000 + 3600)), 0);
    EXPECT_EQ(window.utilizationAt(Date::fromReferenceSeconds(760000000 - 1)), 70);
    // Without a reset time the stored figure stands, however late the instant asked about.
    EXPECT_EQ((WireUsageWindow{70, std::nullopt}).utilizationAt(Date::fromReferenceSeconds(1e9)), 70);
}

TEST(WireSubscriptionUsage, PeakIsTheHighestStoredWindow) {
    // The peak is asked for without any instant, so a reset this long ago cannot lower the stored
    // 90 in the row that uses it.
    const Date past = Date::fromReferenceSeconds(1);
    // No window at all gives no peak, whereas a single window at 0 gives a peak of 0. The two must
    // stay distinct, or a missing reading would look like an unused allowance.
    const std::vector<std::pair<WireSubscriptionUsage, std::optional<double>>> rows{
        {{}, std::nullopt},
        {{WireUsageWindow{40, {}}, {}, {}, WireUsageWindow{85, {}}}, 85},
        {{{}, WireUsageWindow{0, {}}, {}, {}}, 0},
        {{WireUsageWindow{90, past}, WireUsageWindow{10, {}}, {}, {}}, 90}, // a reset since does not count
        {{WireUsageWindow{50, {}}, WireUsageWindow{50, {}}, WireUsageWindow{20, {}}, {}}, 50},
    };
    for (const auto& [usage, peak] : rows)
        EXPECT_EQ(usage.peakUtilization(), peak);
}

TEST(WireSubscriptionUsage, AnEmptyMapIsAUsageWithoutWindows) {
    // Each window is optional, so a map without keys is valid, and writing the result adds none.
    const WireSubscriptionUsage none = throughBytes<WireSubscriptionUsage>(CBORValue(CBORMap{}));
    EXPECT_EQ(none, WireSubscriptionUsage{});
    EXPECT_TRUE(keysOf(toCBOR(none)).empty());
    const CBORValue window = toCBOR(WireUsageWindow{12, noon});
    // The reset time may be missing from a window, but the utilization may not: it has no default
    // to fall back on.
    EXPECT_EQ(throughBytes<WireUsageWindow>(with(window, "resetsAt", std::nullopt)),
              (WireUsageWindow{12, {}}));
    EXPECT_THROW(throughBytes<WireUsageWindow>(with(window, "utilization", std::nullopt)), CodingError);
}

TEST(WireStatusFeed, ActiveIncidentsAreTheUnresolvedOnesInOrder) {
    const WireStatusFeed mixed{
        "claude", "Claude", {incident("a", true), incident("b", false), incident("c", false)}};
    // An assertion rather than an expectation, because the lines below index into the list and
    // must not run if it is too short.
    ASSERT_EQ(mixed.activeIncidents().size(), 2u);
    EXPECT_EQ(mixed.activeIncidents()[0].id, "b");
    EXPECT_EQ(mixed.activeIncidents()[1].id, "c");
    EXPECT_TRUE(mixed.hasActiveIncident());
    const WireStatusFeed resolved{"xai", "xAI", {incident("a", true)}};
    EXPECT_TRUE(resolved.activeIncidents().empty());
    EXPECT_FALSE(resolved.hasActiveIncident());
    EXPECT_FALSE((WireStatusFeed{"xai", "xAI", {}}).hasActiveIncident());
    EXPECT_EQ(mixed.id(), "claude");

    // The order of incidents is part of a feed's value: the same three in another order make a
    // different feed.
    WireStatusFeed swapped = mixed;
    std::swap(swapped.incidents[1], swapped.incidents[2]);
    EXPECT_NE(swapped, mixed);
}

TEST(WireStatusIncidentCoding, RequiredKeysAndTheURLMap) {
    const CBORValue tree = toCBOR(incident("i-1", false));
    const CBORValue* url = CodingFormat<CBORValue>::member(tree, "url");
    // The test stops here if the URL is missing or is not a map, since the rows below dereference
    // this pointer to build their broken variants.
    ASSERT_TRUE(url && url->mapValue());
    EXPECT_EQ(keysOf(*url), std::set<std::string>{"relative"});
    EXPECT_EQ(throughBytes<WireStatusIncident>(tree), incident("i-1", false));

    // Each row spoils one thing in an incident that otherwise reads. The rows for the inner key
    // first alter the URL map and then put it back into the incident. A URL may be absent, but one
    // that is present and malformed fails the incident and is not read as absent.
    const std::vector<std::pair<const char*, CBORValue>> failing{
        {"no components", with(tree, "components", std::nullopt)},
        {"no isResolved", with(tree, "isResolved", std::nullopt)},
        {"url as a bare text", with(tree, "url", CBORValue("https://status.vendor.test"))},
        {"url map without relative", with(tree, "url", CBORValue(CBORMap{}))},
        {"url with a space", with(tree, "url", with(*url, "relative", CBORValue("https://a b")))},
        {"url empty", with(tree, "url", with(*url, "relative", CBORValue("")))},
        {"url with a broken escape", with(tree, "url", with(*url, "relative", CBORValue("https://a/%zz")))},
    };
    for (const auto& [what, broken] : failing)
        EXPECT_THROW(throughBytes<WireStatusIncident>(broken), CodingError) << what;

    // Clearing the optional fields removes their keys, but the emptied component list is still
    // written. It has to be, as an incident without that key cannot be read back.
    WireStatusIncident bare = incident("i-2", false);
    bare.url.reset();
    bare.updatedAt.reset();
    bare.state.reset();
    bare.components.clear();
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"id", "title", "isResolved", "components"}));
    EXPECT_EQ(throughBytes<WireStatusIncident>(toCBOR(bare)), bare);
}

// ---------------------------------------------------------------------------------------------
// The dashboard.

TEST(DashboardSnapshotCoding, TheEmptySnapshotWritesEveryRequiredKey) {
    // Neither usage record appears in the keys below: they are optional and are left out when
    // absent, while the counts and lists are written even when they hold nothing.
    const CBORValue tree = toCBOR(DashboardSnapshot::empty);
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string>{"counts", "activity", "projects", "todos", "statusFeeds"}));
    const CBORValue* counts = CodingFormat<CBORValue>::member(tree, "counts");
    EXPECT_EQ(keysOf(*counts), (std::set<std::string>{"projects", "chats", "activeChats", "messages",
                                                      "activeDays", "tokens"}));
    EXPECT_EQ(fromCBOR<DashboardCounts>(*counts), DashboardCounts::empty);
    for (const char* key : {"activity", "projects", "todos", "statusFeeds"})
        EXPECT_EQ(CodingFormat<CBORValue>::member(tree, key)->arrayValue()->size(), 0u) << key;
}

TEST(DashboardSnapshotCoding, LaterFieldsReadTheirDefaultsAndAreWrittenAgain) {
    const DashboardSnapshot full = fullSnapshot();
    EXPECT_EQ(throughBytes<DashboardSnapshot>(toCBOR(full)), full);
    const CBORValue tree = toCBOR(full);

    // A dashboard without this key reads as having no feeds, and encoding it again writes the key
    // with an empty list.
    const DashboardSnapshot noFeeds =
        throughBytes<DashboardSnapshot>(with(tree, "statusFeeds", std::nullopt));
    EXPECT_TRUE(noFeeds.statusFeeds.empty());
    EXPECT_TRUE(keysOf(toCBOR(noFeeds)).count("statusFeeds"));

    // The key is taken out of the nested counts, which are then put back into the tree. The full
    // snapshot had 90000 tokens, so the 0 can only be the default.
    const CBORValue counts = with(*CodingFormat<CBORValue>::member(tree, "counts"), "tokens", std::nullopt);
    EXPECT_EQ(throughBytes<DashboardSnapshot>(with(tree, "counts", counts)).counts.tokens, 0);

    // The day loses its 1200 tokens and keeps its date and its count of 4. A value equal to the
    // default is still written, as the last check shows.
    const CBORValue day = with(toCBOR(full.activity[0]), "tokens", std::nullopt);
    EXPECT_EQ(throughBytes<ActivityDay>(day), (ActivityDay{noon, 4, 0}));
    EXPECT_TRUE(keysOf(toCBOR(ActivityDay{noon, 4, 0})).count("tokens"));

    // The fixture sets this flag to true, so reading false proves that the default was applied.
    const CBORValue project = with(toCBOR(full.projects[0]), "isMorvaneControlled", std::nullopt);
    const WireProject readProject = throughBytes<WireProject>(project);
    EXPECT_FALSE(readProject.isMorvaneControlled);
    EXPECT_TRUE(keysOf(toCBOR(readProject)).count("isMorvaneControlled"));
}

TEST(DashboardSnapshotCoding, AFailureAnywhereFailsTheSnapshot) {
    const CBORValue tree = toCBOR(fullSnapshot());
    // An unknown status is an error and does not fall back to some known one.
    const CBORValue badTodo = with(toCBOR(todo()), "status", CBORValue("archived"));
    // The fault sits three levels down, in an incident within a feed within the snapshot, and must
    // still surface at the top.
    const CBORValue badFeed =
        with(toCBOR(fullSnapshot().statusFeeds[0]), "incidents",
             CBORValue(CBORArray{with(toCBOR(incident("x", false)), "components", std::nullopt)}));
    // Unlike the feeds, the counts, activity, projects and to-dos have no default, so removing any
    // of them fails. The usage row shows that an optional part may be left out but may not be
    // broken: its one window lacks the utilization.
    const std::vector<std::pair<const char*, CBORValue>> rows{
        {"no counts", with(tree, "counts", std::nullopt)},
        {"no activity", with(tree, "activity", std::nullopt)},
        {"no projects", with(tree, "projects", std::nullopt)},
        {"no todos", with(tree, "todos", std::nullopt)},
        {"a to-do archived", with(tree, "todos", CBORValue(CBORArray{badTodo}))},
        {"an incident without components", with(tree, "statusFeeds", CBORValue(CBORArray{badFeed}))},
        {"a usage window without utilization",
         with(tree, "usage", CBORValue(CBORMap{{CBORValue("fiveHour"), CBORValue(CBORMap{})}}))},
        {"a count as text",
         with(tree, "counts",
              with(*CodingFormat<CBORValue>::member(tree, "counts"), "chats", CBORValue("5")))},
    };
    for (const auto& [what, broken] : rows)
        EXPECT_THROW(throughBytes<DashboardSnapshot>(broken), CodingError) << what;
}

TEST(WireTodoCoding, OptionalFieldsAreLeftOutWhenAbsent) {
    // Only the four fields that a to-do cannot do without are given; the five nullopt positions
    // must leave no key behind, not a key holding null.
    const WireTodo loose{TodoID("T-2"),    "Call back",  std::nullopt, std::nullopt, std::nullopt,
                         TodoStatus::open, std::nullopt, std::nullopt, noon};
    EXPECT_EQ(keysOf(toCBOR(loose)), (std::set<std::string>{"id", "text", "status", "updatedAt"}));
    EXPECT_EQ(throughBytes<WireTodo>(toCBOR(loose)), loose);
    // The tree is a temporary that lives until the end of this expression, so the pointer into it
    // is used here and not kept.
    EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(todo()), "triage")->textValue(), "high");
}

// The empty subclass gives these tests a suite name of their own while they share the peer's
// helpers.
class DashboardPeer : public syncwire::SyncWirePeer {};

TEST_F(DashboardPeer, ThePeerReadsTheDashboardInCanonicalForm) {
    // The last two entries take parts out of temporary snapshots, which stay alive until this call
    // has returned.
    expectPeerReadsAsWritten({
        syncwire::fixture("empty", DashboardSnapshot::empty),
        syncwire::fixture("full", fullSnapshot()),
        syncwire::fixture("usage", *fullSnapshot().usage),
        syncwire::fixture("feed", fullSnapshot().statusFeeds[0]),
    });
    // Beyond the tree: dates are eight-byte floats and the URL a map, as the peer sees them.
    const std::string out = runPython(R"(
import sys, cbor2
v = cbor2.loads(open(sys.argv[1], "rb").read())
incident = v["statusFeeds"][0]["incidents"][0]
assert incident["url"] == {"relative": "https://status.vendor.test/incidents/1"}, incident
assert type(incident["updatedAt"]) is float and type(v["activity"][0]["day"]) is float
assert type(v["counts"]["tokens"]) is int and v["projects"][0]["isMorvaneControlled"] is True
print("ok")
)",
                                      CBOREncoder().encode(fullSnapshot()));
    // A failed assertion ends the script before it prints, so this comparison also catches any
    // mismatch found on the Python side.
    EXPECT_EQ(out, "ok\n");
}

} // namespace dashboard_records_tests
} // namespace morvane
