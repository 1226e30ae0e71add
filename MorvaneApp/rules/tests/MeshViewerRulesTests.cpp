// The mesh viewer's decisions: the health badges and their counts, the hosts gathered from four
// sources and folded by name, each host row's title, path, load and capabilities, the trailing
// item of a dispatched chat, the parked and transfer row texts, and the event log's filters.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneAppRules/MeshViewerRules.h"

namespace morvane {
namespace {

// A fixed moment that the times below are counted from in seconds, so no result depends on the
// clock.
const Date meshRulesBase = Date::fromReferenceSeconds(800'000'000);

// With no label given the name has to come from elsewhere, and the transport stays unset until a
// test assigns one.
PeerPresence meshRulesPeer(std::string id, bool connected, std::string label = {},
                           PeerKind kind = PeerKind::mac()) {
    PeerPresence peer;
    peer.deviceID = std::move(id);
    peer.connected = connected;
    peer.label = std::move(label);
    peer.kind = std::move(kind);
    return peer;
}

// The last argument is in seconds after the base time. Leaving it out leaves the device without a
// last-seen time, which is a different case from 0.
PairedDevice meshRulesDevice(std::string id, PeerKind kind, std::string label = {},
                             std::optional<double> lastSeen = std::nullopt) {
    PairedDevice device;
    device.deviceID = std::move(id);
    device.kind = std::move(kind);
    device.label = std::move(label);
    if (lastSeen) device.lastSeenAt = meshRulesBase.addingSeconds(*lastSeen);
    return device;
}

// No maximum stands for a host without a limit, which the load gauge treats apart from a maximum
// of 0.
RunnerPresence meshRulesCard(std::int64_t active, std::optional<std::int64_t> max,
                             PeerKind kind = PeerKind::mac()) {
    RunnerPresence card;
    card.activeSessionCount = active;
    card.maxConcurrent = max;
    card.kind = std::move(kind);
    return card;
}

// Sources whose labels are the store's: this computer's name, peers' labels, cards' host
// names, else the first 8 characters. Not copied: the label function reads the sources in place.
struct MeshRulesWorld {
    MeshHostSources s;
    MeshRulesWorld() {
        s.syncHostName = "Workshop";
        // Capturing this lets a test change the peers or cards after construction and see the new
        // labels at once. In a copied world the function would still read the first one, hence the
        // deleted copy operations.
        s.hostLabel = [this](const std::string& id) -> std::string {
            if (s.syncHostID && *s.syncHostID == id) return s.syncHostName;
            for (const PeerPresence& peer : s.peers)
                if (peer.deviceID == id) {
                    if (!peer.label.empty()) return peer.label;
                    // The first record with this identifier settles the search among the peers;
                    // when its label is empty, the card's host name is tried next.
                    break;
                }
            if (auto card = s.presenceByHost.find(id);
                card != s.presenceByHost.end() && !card->second.hostName.empty())
                return card->second.hostName;
            // An identifier of fewer than 8 characters comes back whole, so short test names such
            // as "self" are their own labels.
            return id.substr(0, 8);
        };
    }
    MeshRulesWorld(const MeshRulesWorld&) = delete;
    MeshRulesWorld& operator=(const MeshRulesWorld&) = delete;
};

// The order is kept, so comparing these lists checks where the rows stand as well as which ones
// are there.
std::vector<std::string> meshRulesIDs(const std::vector<MeshHostEntry>& entries) {
    std::vector<std::string> ids;
    for (const MeshHostEntry& entry : entries)
        ids.push_back(entry.id);
    return ids;
}

TEST(MeshViewerRules, HealthBadgesFromAStoppedMeshToEveryBadge) {
    MeshHealthInput off;
    // The mesh and peer badges appear even when stopped and at zero, while the others are left out
    // as long as they have nothing to report.
    EXPECT_EQ(meshHealthBadges(off),
              (std::vector<MeshBadge>{{"Mesh off", "antenna.radiowaves.left.and.right", MeshTint::secondary},
                                      {"Peers 0/0", "macbook.and.iphone", MeshTint::secondary}}));

    MeshHealthInput all;
    all.syncRunning = true;
    // In order: connected peers, known peers and connected phones, which give "Peers 2/3" and "1
    // device(s)".
    all.counts = {2, 3, 1};
    // Given out of label order on purpose of the check: the badge lists LAN, relay and tailnet
    // sorted by their shown names.
    all.transports = {SyncTransportHint::relay, SyncTransportHint::lan, SyncTransportHint::tailnet};
    all.queuedCount = 2;
    all.transferCount = 1;
    all.spanfieldSessionCount = 4;
    EXPECT_EQ(meshHealthBadges(all),
              (std::vector<MeshBadge>{
                  {"Mesh on", "antenna.radiowaves.left.and.right", MeshTint::green},
                  {"Peers 2/3", "macbook.and.iphone", MeshTint::green},
                  {"1 device(s)", "iphone", MeshTint::green},
                  {"Direct (LAN) \u00B7 Relay \u00B7 Tailnet", "network", MeshTint::blue},
                  {"2 parked", "tray.full", MeshTint::orange},
                  {"1 moving", "arrow.left.arrow.right", MeshTint::blue},
                  {"4 Spanfield chat(s)", "point.3.connected.trianglepath.dotted", MeshTint::purple},
              }));
}

TEST(MeshViewerRules, TransportsSortByTheirLabelsSoTheShorterComesFirst) {
    EXPECT_EQ(meshTransportsText({}), "");
    EXPECT_EQ(meshTransportsText({SyncTransportHint::direct}), "Direct");
    // "Direct" is the beginning of "Direct (LAN)", and a string sorts before a longer one that
    // starts with it.
    EXPECT_EQ(meshTransportsText({SyncTransportHint::lan, SyncTransportHint::direct}),
              "Direct \u00B7 Direct (LAN)");
}

TEST(MeshViewerRules, PeersCountConnectedRecordsAndPhonesCountOnlyPairedPhonesConnectedInbound) {
    const std::vector<PeerPresence> peers = {meshRulesPeer("a", true), meshRulesPeer("b", false)};
    // The phone is paired twice under one identifier and must still count once.
    const std::vector<PairedDevice> paired = {
        meshRulesDevice("phone", PeerKind::iphone()), meshRulesDevice("phone", PeerKind::iphone()),
        meshRulesDevice("mac", PeerKind::mac()), meshRulesDevice("runner", PeerKind::cloud()),
        meshRulesDevice("watch", PeerKind("watch"))};
    // A paired computer or runner connected inbound is not a phone; a stranger is not paired.
    const MeshHealthCounts counts = meshHealthCounts(peers, paired, {"phone", "mac", "runner", "stranger"});
    EXPECT_EQ(counts, (MeshHealthCounts{1, 2, 1}));
    // A kind that is neither computer nor runner counts as a phone, so the watch brings the number
    // to 2.
    EXPECT_EQ(meshHealthCounts(peers, paired, {"phone", "watch"}).connectedPhones, 2u);
    // Pairing alone adds nothing: with no peer records and nobody inbound all three counts are 0.
    EXPECT_EQ(meshHealthCounts({}, paired, {}), (MeshHealthCounts{0, 0, 0}));
}

TEST(MeshViewerRules, EntriesComeSelfThenPeersThenCardsByIdentifierThenPairedOnlyInPairingOrder) {
    MeshRulesWorld world;
    MeshHostSources& s = world.s;
    s.syncHostID = "self-0001";
    // This computer also appears among the peers and has to stay a single row, marked as itself
    // and placed first.
    s.peers = {meshRulesPeer("peer-z", true, "Zed"), meshRulesPeer("self-0001", true)};
    // The cards are written with b before a, yet their rows come out by identifier. The card for
    // peer-z joins the row its peer record already made.
    s.presenceByHost = {
        {"card-b", meshRulesCard(0, 2)}, {"card-a", meshRulesCard(0, 2)}, {"peer-z", meshRulesCard(1, 2)}};
    // phone-2 was paired before phone-1 and stays ahead of it, since this last group is not
    // sorted. peer-z already has a row, so its pairing adds a device record and no new row.
    s.paired = {meshRulesDevice("phone-2", PeerKind::iphone()),
                meshRulesDevice("peer-z", PeerKind::mac(), "Z"),
                meshRulesDevice("phone-1", PeerKind::iphone())};
    s.inboundConnected = {"phone-1"};
    const std::vector<MeshHostEntry> entries = meshHostEntries(s);
    EXPECT_EQ(meshRulesIDs(entries),
              (std::vector<std::string>{"self-0001", "peer-z", "card-a", "card-b", "phone-2", "phone-1"}));
    // One row carries all three records of an identifier found in every source.
    const MeshHostEntry& z = entries[1];
    // The identifier is known as a peer, a card and a pairing, and the single row must not drop
    // any of them.
    EXPECT_TRUE(z.presence && z.peer && z.device);
    EXPECT_TRUE(entries[0].isSelf);
    EXPECT_FALSE(z.isSelf);
    EXPECT_TRUE(entries[5].inbound);
    // An inbound connection alone makes a host live; phone-2, with only its pairing record, is
    // not.
    EXPECT_TRUE(entries[5].live());
    EXPECT_FALSE(entries[4].live());

    // Without this computer's identifier no row is this computer.
    s.syncHostID.reset();
    // self-0001 is still in the peer list, so it now comes back as an ordinary host and must not
    // carry the suffix.
    for (const MeshHostEntry& entry : meshHostEntries(s)) {
        EXPECT_FALSE(entry.isSelf) << entry.id;
        EXPECT_EQ(meshHostRowName(entry, s).find("(this computer)"), std::string::npos);
    }
}

// Sources are added from the weakest to the strongest without clearing the earlier ones, so each
// new record has to override a kind that is still present.
TEST(MeshViewerRules, EffectiveKindPrefersCardThenPeerThenDeviceThenComputer) {
    MeshHostEntry entry;
    EXPECT_EQ(entry.kind(), PeerKind::mac());
    entry.device = meshRulesDevice("x", PeerKind::iphone());
    EXPECT_EQ(entry.kind(), PeerKind::iphone());
    entry.peer = meshRulesPeer("x", false, "", PeerKind::cloud());
    EXPECT_EQ(entry.kind(), PeerKind::cloud());
    entry.presence = meshRulesCard(0, 1, PeerKind::mac());
    EXPECT_EQ(entry.kind(), PeerKind::mac());
}

// Stale entries of one computer under old identifiers: paired-only, not live.
TEST(MeshViewerRules, CollapseFoldsStaleDuplicatesByNameKeepingTheLaterSeenAtTheFirstPlace) {
    struct Case {
        const char* what;
        std::vector<PairedDevice> paired;
        std::vector<PeerPresence> peers;
        std::vector<std::string> expected;
    };
    // Replacing needs a strictly later time. In the first row 20 beats 10, and old-2 moves into
    // the place of old-1 ahead of the phone that stood between them; at 10 against 10 nothing
    // moves. A live host wins whatever the times are, even over a stale entry at 99.
    const std::vector<Case> cases = {
        {"case and surrounding space ignored; the later one replaces the first in place",
         {meshRulesDevice("old-1", PeerKind::mac(), "Studio", 10),
          meshRulesDevice("x", PeerKind::iphone(), "Phone"),
          meshRulesDevice("old-2", PeerKind::mac(), "  studio\n", 20)},
         {},
         {"self", "old-2", "x"}},
        {"equal times keep the first",
         {meshRulesDevice("old-1", PeerKind::mac(), "Studio", 10),
          meshRulesDevice("old-2", PeerKind::mac(), "STUDIO", 10)},
         {},
         {"self", "old-1"}},
        {"no time at all is the distant past, and a real time beats it",
         {meshRulesDevice("old-1", PeerKind::mac(), "Studio"),
          meshRulesDevice("old-2", PeerKind::mac(), "Studio", 1)},
         {},
         {"self", "old-2"}},
        {"a stale computer named like a live one goes, and the live one stays",
         {meshRulesDevice("old", PeerKind::mac(), "studio", 99)},
         {meshRulesPeer("live", true, "Studio")},
         {"self", "live"}},
        {"a cloud runner folds like a computer",
         {meshRulesDevice("r1", PeerKind::cloud(), "Runner", 5),
          meshRulesDevice("r2", PeerKind::cloud(), "runner", 9)},
         {},
         {"self", "r2"}},
        {"phones are never folded, whatever their names",
         {meshRulesDevice("p1", PeerKind::iphone(), "Workshop"),
          meshRulesDevice("p2", PeerKind::iphone(), "Workshop")},
         {},
         {"self", "p1", "p2"}},
        {"this computer is a live anchor under its own name",
         {meshRulesDevice("old-self", PeerKind::mac(), " WORKSHOP ", 50)},
         {},
         {"self"}},
        {"a live host is never folded, even when named like another live one",
         {},
         {meshRulesPeer("twin", true, "Workshop")},
         {"self", "twin"}},
    };
    for (const Case& c : cases) {
        MeshRulesWorld world;
        MeshHostSources& s = world.s;
        // No record describes this computer in these cases, yet its identifier alone makes a row,
        // which is why "self" heads each expected list. Its name is the world's "Workshop", and
        // that is what the cases about its own name and its twin play on.
        s.syncHostID = "self";
        s.paired = c.paired;
        s.peers = c.peers;
        // A fresh world for each case keeps the peers and pairings of one from naming hosts in the
        // next.
        EXPECT_EQ(meshRulesIDs(meshHostEntries(s)), c.expected) << c.what;
    }
}

TEST(MeshViewerRules, CollapseComparesCardTimesBeforePairedTimesAndKeepsUnnamedEntries) {
    MeshRulesWorld world;
    MeshHostSources& s = world.s;
    // Names that are empty after trimming are never folded.
    s.paired = {meshRulesDevice("blank-1", PeerKind::mac(), " ", 1),
                meshRulesDevice("blank-2", PeerKind::mac(), "", 2)};
    // This world has no identifier for this computer, so no row for it comes first.
    std::vector<MeshHostEntry> entries = meshHostEntries(s);
    // blank-2 has no label of its own, so the store's short identifier names it.
    EXPECT_EQ(meshRulesIDs(entries), (std::vector<std::string>{"blank-1", "blank-2"}));

    // These entries are built by hand and passed straight to the folding step. The sources know
    // neither identifier, so the names come from the paired labels, "Box" and "box", which match
    // once case is ignored.
    MeshHostEntry a, b;
    a.id = "a";
    a.device = meshRulesDevice("a", PeerKind::mac(), "Box", 100);
    b.id = "b";
    // A card does not make a host live, so b can still be folded away.
    b.presence = meshRulesCard(0, 1);
    b.presence->updatedAt = meshRulesBase.addingSeconds(50);
    b.device = meshRulesDevice("b", PeerKind::mac(), "box", 500); // the card's time wins
    // b counts as 50 and not as 500, so a with 100 is the later one and stays. Were the paired
    // time used, b would win here.
    EXPECT_EQ(meshRulesIDs(collapsedMeshHostEntries({a, b}, s)), (std::vector<std::string>{"a"}));
    // At 150 the card is later than a's 100 and the result turns round, though the paired times
    // have not changed.
    b.presence->updatedAt = meshRulesBase.addingSeconds(150);
    EXPECT_EQ(meshRulesIDs(collapsedMeshHostEntries({a, b}, s)), (std::vector<std::string>{"b"}));
}

TEST(MeshViewerRules, RowNameUsesThePairedLabelOnlyWhereTheStoreKnowsJustTheShortIdentifier) {
    MeshRulesWorld world;
    MeshHostSources& s = world.s;
    s.syncHostID = "self-identifier";
    MeshHostEntry self;
    self.id = "self-identifier";
    self.isSelf = true;
    // The suffix follows the isSelf mark on the entry, and the name before it comes from the label
    // function.
    EXPECT_EQ(meshHostRowName(self, s), "Workshop (this computer)");

    MeshHostEntry other;
    other.id = "0123456789abcdef";
    other.device = meshRulesDevice(other.id, PeerKind::mac(), "Paired name");
    // The sources have no name for this host, so the label function returns the first 8
    // characters. That equals the short identifier, which is the sign to use the paired label.
    EXPECT_EQ(meshHostRowName(other, s), "Paired name");
    s.peers = {meshRulesPeer(other.id, false, "Peer name")};
    // A peer's label is a real name even while the peer is disconnected, so it goes before the
    // paired one.
    EXPECT_EQ(meshHostRowName(other, s), "Peer name");
    other.device->label.clear();
    s.peers.clear();
    // With both names gone the short identifier is all that is left to show.
    EXPECT_EQ(meshHostRowName(other, s), "01234567");
}

TEST(MeshViewerRules, PathNamesThePeersTransportEvenWhileDownElseInboundElseNothing) {
    MeshHostEntry entry;
    entry.id = "h";
    EXPECT_EQ(meshHostPathText(entry), "");
    entry.inbound = true;
    EXPECT_EQ(meshHostPathText(entry), "inbound");
    entry.peer = meshRulesPeer("h", false);
    // A peer record without a transport has no path to name, so it must not hide the inbound
    // connection.
    EXPECT_EQ(meshHostPathText(entry), "inbound");
    // The peer stays disconnected and the entry stays inbound throughout, so each row shows the
    // transport winning over both.
    for (auto [hint, text] : {std::pair{SyncTransportHint::lan, "via Direct (LAN)"},
                              std::pair{SyncTransportHint::tailnet, "via Tailnet"},
                              std::pair{SyncTransportHint::relay, "via Relay"},
                              std::pair{SyncTransportHint::direct, "via Direct"}}) {
        entry.peer->transport = hint;
        EXPECT_EQ(meshHostPathText(entry), text);
    }
    MeshHostEntry self;
    // This computer has no path to itself, so nothing is shown even when it is marked inbound.
    self.isSelf = self.inbound = true;
    EXPECT_EQ(meshHostPathText(self), "");
}

// For a computer the missing card is the news, so the text names that. A phone's text tells
// whether it is connected instead, so it changes with the inbound flag.
TEST(MeshViewerRules, HostWithoutACardSaysWhyOrWhetherItIsThere) {
    MeshHostEntry mac;
    mac.device = meshRulesDevice("m", PeerKind::mac());
    EXPECT_EQ(meshHostNoCardText(mac), "no presence card");
    MeshHostEntry phone;
    phone.device = meshRulesDevice("p", PeerKind::iphone());
    EXPECT_EQ(meshHostNoCardText(phone), "offline");
    phone.inbound = true;
    EXPECT_EQ(meshHostNoCardText(phone), "connected");
    EXPECT_EQ(meshHostSymbol(PeerKind::iphone()), "iphone");
    EXPECT_EQ(meshHostSymbol(PeerKind::cloud()), "cloud");
    // An unknown kind falls back to the computer's symbol.
    EXPECT_EQ(meshHostSymbol(PeerKind("watch")), "desktopcomputer");
}

TEST(MeshViewerRules, LoadGaugeRatioColourAndText) {
    struct Case {
        std::int64_t active;
        std::optional<std::int64_t> max;
        double ratio, bar;
        MeshTint tint;
        const char* text;
    };
    // Without a limit the load is measured against 8, so 3 gives 0.375 and 8 gives a full bar. The
    // tint is green at 0.375, orange at 0.5 and 0.75, and red from 1 on. The bar stops at 1 while
    // the ratio goes on, as 6 of 4 gives 1.5, and a maximum of 0 gives 0 instead of a division by
    // zero.
    const Case cases[] = {
        {3, std::nullopt, 0.375, 0.375, MeshTint::green, "3/\u221E"},
        {2, 4, 0.5, 0.5, MeshTint::orange, "2/4"},
        {3, 4, 0.75, 0.75, MeshTint::orange, "3/4"},
        {4, 4, 1, 1, MeshTint::red, "4/4"},
        {6, 4, 1.5, 1, MeshTint::red, "6/4"},
        {1, 1, 1, 1, MeshTint::red, "1/1"},
        {0, 0, 0, 0, MeshTint::green, "0/0"},
        {8, std::nullopt, 1, 1, MeshTint::red, "8/\u221E"},
    };
    for (const Case& c : cases) {
        const MeshLoadGauge gauge = meshLoadGauge(meshRulesCard(c.active, c.max));
        // The ratios are all exact in binary, so comparing them for equality is sound here.
        EXPECT_EQ(gauge, (MeshLoadGauge{c.ratio, c.bar, c.tint, c.text})) << c.text;
    }
}

TEST(MeshViewerRules, CapabilityBadgesInOrderAndTheTransferBadgeNeedsThePeer) {
    RunnerPresence card = meshRulesCard(0, 2);
    EXPECT_TRUE(meshCapabilityBadges(card, std::nullopt).empty());
    // These two flags belong to the card, while the ability to receive a transfer is read from the
    // peer. That is why dropping the peer below leaves 2 badges of the 3.
    card.acceptsMeshDispatch = card.canCreateProjects = true;
    PeerPresence peer = meshRulesPeer("h", true);
    peer.canReceiveSessionTransfer = true;
    EXPECT_EQ(meshCapabilityBadges(card, peer),
              (std::vector<MeshCapabilityBadge>{
                  {"paperplane", "Accepts Spanfield-dispatched chats"},
                  {"arrow.down.doc", "Can receive session transfers (a rebalance destination)"},
                  {"plus.square.on.square", "Can clone a repo at dispatch time"}}));
    EXPECT_EQ(meshCapabilityBadges(card, std::nullopt).size(), 2u);

    // Only the number of projects matters to the text, so default ones will do.
    card.projects.resize(3);
    EXPECT_EQ(meshProjectCountText(card), "3 project(s)");
    EXPECT_FALSE(meshCardHasUpdateTime(card)) << "a card's default time is the distant past";
    card.updatedAt = meshRulesBase;
    EXPECT_TRUE(meshCardHasUpdateTime(card));
}

// The row gains one condition at a time and keeps the earlier ones, so each check shows the new
// condition taking over from those already set.
TEST(MeshViewerRules, DispatchedChatTrailingItemIsMovingThenCooldownThenStatus) {
    SpanfieldSessionDiagnostic row;
    row.status = SessionStatus::awaitingInput;
    using Kind = MeshSessionTrailingItem::Kind;
    EXPECT_EQ(meshSessionTrailingItem(row),
              (MeshSessionTrailingItem{Kind::status, "awaitingInput", "", "", MeshTint::secondary}));
    // Seconds are cut down to whole ones, not rounded: 119.9 reads 119s. A remainder of 0.4 still
    // counts as a cooldown and shows 0s.
    row.cooldownRemaining = 0.4;
    EXPECT_EQ(meshSessionTrailingItem(row).text, "cooldown 0s");
    EXPECT_EQ(meshSessionTrailingItem(row).tooltip, meshCooldownTooltip);
    row.cooldownRemaining = 119.9;
    EXPECT_EQ(meshSessionTrailingItem(row).text, "cooldown 119s");
    // 119.9 seconds of cooldown are still set here, and the move has to hide them.
    row.isRebalancing = true;
    EXPECT_EQ(meshSessionTrailingItem(row),
              (MeshSessionTrailingItem{Kind::moving, "moving\u2026", "arrow.left.arrow.right", "",
                                       MeshTint::blue}));

    EXPECT_EQ(meshSessionTitle(row), "Untitled chat");
    row.title = "Fix the parser";
    EXPECT_EQ(meshSessionTitle(row), "Fix the parser");
    // An empty project name leaves the separator in place, so the subtitle starts with a space.
    EXPECT_EQ(meshSessionSubtitle(row, "Studio"), " \u00B7 issued from Studio");
    row.projectName = "Web";
    EXPECT_EQ(meshSessionSubtitle(row, "Studio"), "Web \u00B7 issued from Studio");
}

TEST(MeshViewerRules, ParkedRowTextsAndElapsedTime) {
    EXPECT_EQ(meshParkedProjectName(std::nullopt), "Unknown project");
    EXPECT_EQ(meshParkedProjectName(std::string("Web")), "Web");
    // 125 seconds are 2 minutes and 5 seconds, and the same elapsed text is set between "parked"
    // and "ago".
    EXPECT_EQ(meshParkedAgoText(meshRulesBase, meshRulesBase.addingSeconds(125)), "parked 2 min, 5 sec ago");
    // At most the two largest units are shown: 4205 seconds are 1 hour, 10 minutes and 5 seconds,
    // and the 5 seconds are dropped. Units that are zero are left out, fractions are cut, and a
    // start in the future reads as 0 sec. Of the units here only the day takes a plural.
    const std::pair<double, const char*> cases[] = {{-30, "0 sec"},   {0, "0 sec"},
                                                    {1, "1 sec"},     {59.9, "59 sec"},
                                                    {60, "1 min"},    {3600 + 600 + 5, "1 hr, 10 min"},
                                                    {86400, "1 day"}, {3 * 86400 + 4 * 3600, "3 days, 4 hr"}};
    for (auto [seconds, text] : cases)
        EXPECT_EQ(meshElapsedText(meshRulesBase, meshRulesBase.addingSeconds(seconds)), text) << seconds;
}

// Direction decides the symbol and the arrow, and the state decides the tint. One record is
// changed step by step, so each check also relies on the fields set before it.
TEST(MeshViewerRules, TransferRowsPointTheWayTheChatGoes) {
    SessionTransferLock transfer;
    transfer.sessionID = SessionID("0123456789abcdef");
    transfer.direction = TransferDirection::inbound;
    transfer.state = SessionTransferState::staging;
    EXPECT_EQ(meshTransferLook(transfer),
              (MeshTransferLook{"arrow.down.left.circle", MeshTint::blue, "\u2190 "}));
    // An inbound transfer turns green once activated, and an outbound one once committed; the
    // staging and tombstoned states checked here are blue.
    transfer.state = SessionTransferState::activated;
    EXPECT_EQ(meshTransferLook(transfer).tint, MeshTint::green);
    transfer.direction = TransferDirection::outbound;
    transfer.state = SessionTransferState::committed;
    EXPECT_EQ(meshTransferLook(transfer),
              (MeshTransferLook{"arrow.up.right.circle", MeshTint::green, "\u2192 "}));
    transfer.state = SessionTransferState::tombstoned;
    EXPECT_EQ(meshTransferLook(transfer).tint, MeshTint::blue);
    // The session identifier is cut to 8 characters, and a shorter one, as in the last check, is
    // shown whole.
    EXPECT_EQ(meshTransferSessionText(transfer), "session 01234567");
    transfer.sessionID = SessionID("abc");
    EXPECT_EQ(meshTransferSessionText(transfer), "session abc");
}

TEST(MeshViewerRules, EventFilterByCategoryAndProblems) {
    std::deque<MeshDiagnosticsEvent> events;
    std::uint64_t seq = 0;
    // Numbers start at 1 and follow the order of adding, so the expected lists can be read as
    // positions in the five calls below.
    const auto add = [&](MeshDiagnosticsCategory category, MeshDiagnosticsLevel level) {
        MeshDiagnosticsEvent event;
        event.seq = ++seq;
        event.category = category;
        event.level = level;
        events.push_back(event);
    };
    using C = MeshDiagnosticsCategory;
    using L = MeshDiagnosticsLevel;
    add(C::peer, L::info);
    add(C::peer, L::warning);
    add(C::dispatch, L::error);
    add(C::peer, L::error);
    add(C::dispatch, L::info);
    // The filter returns pointers and not copies, so events has to outlive the result; the numbers
    // are read out at once.
    const auto seqs = [](const std::vector<const MeshDiagnosticsEvent*>& shown) {
        std::vector<std::uint64_t> out;
        for (const MeshDiagnosticsEvent* event : shown)
            out.push_back(event->seq);
        return out;
    };
    EXPECT_EQ(seqs(meshFilteredEvents(events, std::nullopt, false)),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Warnings and errors both count as problems, which leaves out the info events 1 and 5.
    EXPECT_EQ(seqs(meshFilteredEvents(events, std::nullopt, true)), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(seqs(meshFilteredEvents(events, C::peer, false)), (std::vector<std::uint64_t>{1, 2, 4}));
    // Both conditions must hold: event 3 is an error of another category, and event 1 is a peer
    // event without a problem.
    EXPECT_EQ(seqs(meshFilteredEvents(events, C::peer, true)), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_TRUE(meshFilteredEvents(events, C::transfer, false).empty());
    EXPECT_EQ(meshShownCountText(0), "0 shown");

    EXPECT_EQ(meshLevelTint(L::info), MeshTint::primary);
    EXPECT_EQ(meshLevelTint(L::warning), MeshTint::orange);
    EXPECT_EQ(meshLevelTint(L::error), MeshTint::red);
    // The rows must stand in the order in which allCases yields the categories, since the loop
    // pairs them by position.
    const std::vector<std::pair<std::string_view, MeshTint>> categories = {
        {"Peers", MeshTint::green},      {"Presence", MeshTint::teal}, {"Casts", MeshTint::gray},
        {"Approvals", MeshTint::orange}, {"Dispatch", MeshTint::blue}, {"Rebalance", MeshTint::purple},
        {"Transfers", MeshTint::indigo}};
    std::size_t i = 0;
    for (MeshDiagnosticsCategory category : allCases<MeshDiagnosticsCategory>()) {
        // A category added to the enumeration without a row here stops the test instead of reading
        // past the end of the table.
        ASSERT_LT(i, categories.size());
        EXPECT_EQ(label(category), categories[i].first);
        EXPECT_EQ(meshCategoryTint(category), categories[i].second);
        ++i;
    }
}

} // namespace
} // namespace morvane
