// The lock ledger on real content stores: the stored bytes of an event against an independent
// CBOR encoder, the replay rules of the fold, the chain that appends build (numbering, parents,
// owner generations, appends that lose their head and chain again), compaction that changes no
// table, damaged chains that fail whole, and three computers that append and replicate in every
// order and still fold one table.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "Daveva/DavevaPythonPeer.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using LedgerKind = DavevaLockEvent::Kind;
using testing::davevaHex;
using testing::davevaUnhex;

// The Python peer script repeats this literal as its own `P`, and the fixture's key provider
// answers for this project alone. A change here has to be made in the script as well, or the byte
// comparison with the independent encoder fails.
constexpr const char* davevaLedgerProject = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Builds the head that a release can demand before its paths are free again. Only the sequence
// varies, so two fences made here differ by that number and nothing else. The script's `head`
// dictionary holds the same values for sequence 9 and leaves out `sessionID`, because an unset
// optional is not written to the record.
DavevaHead davevaLedgerFenceHead(std::uint64_t sequence) {
    return DavevaHead{.key = {.projectUUID = davevaLedgerProject,
                              .stream = DavevaStreamKind::history,
                              .sessionID = std::nullopt},
                      .manifestID = std::string(64, 'a'),
                      .ownerGeneration = 1,
                      .snapshotSeq = sequence,
                      .keyMissing = false};
}

// Sets only the fields that nearly every case needs. `ledgerSeq`, `requiredHeads`, `newParentRef`
// and `table` are left for the caller, and a replay or an append puts its own number over whatever
// `ledgerSeq` holds.
DavevaLockEvent davevaLedgerEvent(LedgerKind kind, std::optional<std::string> domain,
                                  std::optional<std::string> session, std::vector<std::string> paths,
                                  std::string device = "d1") {
    DavevaLockEvent event;
    event.kind = kind;
    event.domainRef = std::move(domain);
    event.sessionID = std::move(session);
    event.deviceID = std::move(device);
    event.paths = std::move(paths);
    return event;
}

// The list of heads has three states that the tests keep apart. No list leaves the key out of the
// record, an empty list is stored as an empty list, and a filled list turns the released paths
// into fences. In the replay the first two fence nothing. The device is "d1" unless the caller
// changes it afterwards.
DavevaLockEvent davevaLedgerReleased(std::optional<std::string> domain, std::optional<std::string> session,
                                     std::vector<std::string> paths,
                                     std::optional<std::vector<DavevaHead>> heads) {
    DavevaLockEvent event =
        davevaLedgerEvent(LedgerKind::released, std::move(domain), std::move(session), std::move(paths));
    event.requiredHeads = std::move(heads);
    return event;
}

// Entries of generation 1 numbered 1, 2, 3 … in list order: a replay that applies every one.
std::vector<DavevaLockLedgerEntry> davevaLedgerNumbered(const std::vector<DavevaLockEvent>& events) {
    std::vector<DavevaLockLedgerEntry> entries;
    for (const DavevaLockEvent& event : events) {
        entries.push_back({1, event});
        // The size is read after the push, so the first entry gets 1, as an appended chain would
        // number it. Any number the event already carried is overwritten, which lets callers pass
        // events straight from the builders.
        entries.back().event.ledgerSeq = entries.size();
    }
    return entries;
}

// The model that store-backed chains are measured against: the same fold rules applied to a plain
// list, with no store, manifests or compaction in between.
DavevaLockFold davevaLedgerReplay(const std::vector<DavevaLockEvent>& events) {
    return DavevaLockLedger::fold(davevaLedgerNumbered(events));
}

// The table with every fence's release number left out: a chain that carries snapshots and
// changes of generation numbers its events otherwise than a plain replay.
std::map<std::string, DavevaLockFold::Domain> davevaLedgerUnnumbered(DavevaLockFold fold) {
    // The fold was taken by value, so zeroing the numbers here does not touch the caller's table.
    // Returning only the domains also drops the fold's own generation and number, which differ
    // between a chain and a replay for the same reason.
    for (auto& [ref, domain] : fold.domains)
        for (auto& [path, fence] : domain.releasing)
            fence.ledgerSeq = 0;
    return fold.domains;
}

// ---------------------------------------------------------------------------------------------
// The record's bytes.

TEST(DavevaLockLedgerRecord, StoresTheWorkedQueuedEventInItsSeventySevenBytes) {
    DavevaLockEvent event = davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"a.txt"});
    event.ledgerSeq = 7;
    // The expected bytes are written out rather than computed, so a change of key order, of
    // integer width or of how absent fields are treated shows up here even if encoder and decoder
    // change together and still agree with each other.
    const std::string expected =
        "a6646b696e64667175657565646570617468738165612e747874686465766963654944626431"
        "69646f6d61696e526566646d61696e696c6564676572536571076973657373696f6e494462"
        "7331";
    const std::vector<std::uint8_t> bytes = event.canonicalCBOR();
    EXPECT_EQ(bytes.size(), 77u);
    EXPECT_EQ(davevaHex(bytes), expected);
    EXPECT_EQ(DavevaLockEvent::decode(davevaUnhex(expected)), event);
    EXPECT_EQ(event.canonicalCBOR(), bytes) << "the same event, the same bytes";
}

// One table with every shape the snapshot encoding has to carry: a held path, a fence with heads
// and a session, a fence with neither, a waiter with two paths, and a domain with nothing in it.
// The script spells out the same table by hand, so both must be edited together.
DavevaLockFold davevaLedgerSampleTable() {
    DavevaLockFold table;
    table.generation = 1;
    // One below the 64 that the snapshot event carries in the encoding test. Compaction produces
    // the same relation: the table keeps the number of the last event folded into it, and the
    // snapshot takes the next one.
    table.ledgerSeq = 63;
    DavevaLockFold::Domain& main = table.domains["refs/heads/main"];
    main.held["src/a.c"] = {"s1", "d1"};
    main.releasing["src/b.c"] = {{davevaLedgerFenceHead(9)}, "s2", "d2", 40};
    main.releasing["src/c.c"] = {{}, std::nullopt, "d1", 41};
    main.waiters.push_back({"s3", "d1", {"src/a.c", "src/z.c"}});
    // The subscript alone creates the entry, so this statement is not a leftover. Without it the
    // table would lack the domain that the script lists with empty `held`, `waiters` and
    // `releasing`.
    table.domains["refs/heads/empty"];
    return table;
}

// Reads lines of a name and our bytes in hex, and prints for each its own canonical encoding and
// whether our bytes decode to the expected record. Dictionary equality ignores key order, so the
// second answer shows that the content is right, while the printed hex is what pins order and
// integer widths. The dictionaries themselves may list keys in any order, since canonical encoding
// sorts them.
constexpr const char* davevaLedgerPeerScript = R"(import sys, cbor2
P = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
head = {"key": {"projectUUID": P, "stream": "history"}, "manifestID": "a" * 64,
        "ownerGeneration": 1, "snapshotSeq": 9, "keyMissing": False}
empty = {"held": {}, "waiters": [], "releasing": {}}
table = {"domains": {
    "refs/heads/main": {
        "held": {"src/a.c": {"deviceID": "d1", "sessionID": "s1"}},
        "waiters": [{"paths": ["src/a.c", "src/z.c"], "deviceID": "d1", "sessionID": "s3"}],
        "releasing": {"src/b.c": {"deviceID": "d2", "ledgerSeq": 40, "sessionID": "s2", "requiredHeads": [head]},
                      "src/c.c": {"deviceID": "d1", "ledgerSeq": 41, "requiredHeads": []}}},
    "refs/heads/empty": empty},
    "ledgerSeq": 63, "generation": 1}
records = {
    "queued": {"kind": "queued", "paths": ["a.txt"], "deviceID": "d1", "domainRef": "main",
               "ledgerSeq": 7, "sessionID": "s1"},
    "fenced": {"kind": "released", "paths": ["src/b.c", "src/c.c"], "deviceID": "d2", "domainRef": "main",
               "ledgerSeq": 2 ** 32, "sessionID": "s2", "requiredHeads": [head, dict(head, snapshotSeq=2 ** 40)]},
    "emptyHeads": {"kind": "released", "paths": [], "deviceID": "d1", "domainRef": "refs/heads/main",
                   "ledgerSeq": 24, "requiredHeads": []},
    "authority": {"kind": "authorityChanged", "paths": [], "deviceID": "d3", "ledgerSeq": 1},
    "retargeted": {"kind": "retargeted", "paths": [], "deviceID": "d1", "domainRef": "refs/heads/x",
                   "ledgerSeq": 23, "newParentRef": "refs/heads/main"},
    "snapshot": {"kind": "snapshot", "paths": [], "table": table, "deviceID": "d1", "ledgerSeq": 64},
}
for line in open(sys.argv[1]):
    name, ours = line.split()
    record = records[name]
    print(cbor2.dumps(record, canonical=True).hex(), cbor2.loads(bytes.fromhex(ours)) == record)
)";

TEST(DavevaLockLedgerRecord, MatchesCbor2sCanonicalEncodingOfEveryKindOfEvent) {
    std::vector<std::pair<std::string, DavevaLockEvent>> cases;
    DavevaLockEvent queued = davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"a.txt"});
    queued.ledgerSeq = 7;
    cases.emplace_back("queued", queued);
    DavevaHead far = davevaLedgerFenceHead(9);
    // Two to the 40th does not fit in 32 bits, so a head's sequence that was narrowed anywhere on
    // the way to the bytes would give a different encoding.
    far.snapshotSeq = std::uint64_t{1} << 40;
    DavevaLockEvent fenced = davevaLedgerReleased("main", "s2", {"src/b.c", "src/c.c"},
                                                  std::vector{davevaLedgerFenceHead(9), far});
    fenced.deviceID = "d2";
    // The smallest number that CBOR has to write with an eight-byte argument. One less would still
    // fit in four bytes, so this sits exactly on the change of width.
    fenced.ledgerSeq = std::uint64_t{1} << 32;
    cases.emplace_back("fenced", fenced);
    DavevaLockEvent emptyHeads =
        davevaLedgerReleased("refs/heads/main", std::nullopt, {}, std::vector<DavevaHead>{});
    // CBOR packs an unsigned value up to 23 into the initial byte and needs a following byte from
    // 24 on. This case takes 24 and the retargeted one below takes 23, so the two cover both sides
    // of that step.
    emptyHeads.ledgerSeq = 24;
    cases.emplace_back("emptyHeads", emptyHeads);
    // The barest record of the set. The script expects just four keys for it, so unset optionals
    // must be left out rather than written as null, while `paths` is written even though it is
    // empty.
    DavevaLockEvent authority =
        davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt, std::nullopt, {}, "d3");
    authority.ledgerSeq = 1;
    cases.emplace_back("authority", authority);
    DavevaLockEvent retargeted = davevaLedgerEvent(LedgerKind::retargeted, "refs/heads/x", std::nullopt, {});
    retargeted.newParentRef = "refs/heads/main";
    retargeted.ledgerSeq = 23;
    cases.emplace_back("retargeted", retargeted);
    DavevaLockEvent snapshot = davevaLedgerEvent(LedgerKind::snapshot, std::nullopt, std::nullopt, {});
    snapshot.table = davevaLedgerSampleTable();
    snapshot.ledgerSeq = 64;
    cases.emplace_back("snapshot", snapshot);

    std::string input;
    for (const auto& [name, event] : cases)
        input += name + " " + davevaHex(event.canonicalCBOR()) + "\n";
    const std::vector<std::string> answers = testing::davevaPythonRun(davevaLedgerPeerScript, input);
    // An assertion and not an expectation, because the loop below indexes `answers` by case. On a
    // mismatch it prints the first line that came back, which is the quickest hint at what the
    // Python side did.
    ASSERT_EQ(answers.size(), cases.size()) << (answers.empty() ? "" : answers.front());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const std::vector<std::uint8_t> ours = cases[i].second.canonicalCBOR();
        // `print` joins its two values with one space, so a full match reads as the hex, a space
        // and Python's `True`. Comparing the whole line checks both answers at once.
        EXPECT_EQ(answers[i], davevaHex(ours) + " True");
        EXPECT_EQ(DavevaLockEvent::decode(ours), cases[i].second) << "reads back to the same event";
    }
}

// A map of text keys with the given values, in the order given (the decoder takes any order).
CBORValue davevaLedgerMap(std::vector<std::pair<std::string, CBORValue>> entries) {
    CBORMap map;
    for (auto& [key, value] : entries)
        map.emplace_back(CBORValue(key), std::move(value));
    return CBORValue(std::move(map));
}

// Serialises a hand-built value without going through the event type, which makes it possible to
// feed the decoder maps that `canonicalCBOR` would not produce.
std::vector<std::uint8_t> davevaLedgerBytes(const CBORValue& value) {
    std::vector<std::uint8_t> out;
    value.write(out);
    return out;
}

TEST(DavevaLockLedgerRecord, ReadsKeysInAnyOrderAndRefusesWhatIsNoEvent) {
    using V = CBORValue;
    auto text = [](const char* s) { return V(std::string(s)); };
    auto paths = [] { return V(CBORArray{V(std::string("a"))}); };
    auto seq = [](std::uint64_t n) { return V(V::Unsigned{n}); };
    // Reversed order and a key no event has: still the event.
    const V reordered = davevaLedgerMap({{"sessionID", text("s1")},
                                         {"ledgerSeq", seq(3)},
                                         {"future", text("ignored")},
                                         {"domainRef", text("main")},
                                         {"deviceID", text("d1")},
                                         {"paths", paths()},
                                         {"kind", text("acquired")}});
    DavevaLockEvent expected = davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"a"});
    expected.ledgerSeq = 3;
    EXPECT_EQ(DavevaLockEvent::decode(davevaLedgerBytes(reordered)), expected);

    // Everything but `held` is present here and in the table around it, so the refusal can only
    // come from that one key deep inside the record. It shows that a snapshot's table is checked
    // down to its domains and not just at the top level.
    const V domainWithoutHeld = davevaLedgerMap({{"waiters", V(CBORArray{})}, {"releasing", V(CBORMap{})}});
    const V tableWithoutHeld = davevaLedgerMap({{"domains", davevaLedgerMap({{"main", domainWithoutHeld}})},
                                                {"ledgerSeq", seq(1)},
                                                {"generation", seq(1)}});
    struct Refused {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Starts from a record with exactly the four keys that every record in the script has, and
    // drops one. Each of the four cases is therefore short of a single key. `domainRef` and
    // `sessionID` are not among them, because events without those are valid.
    auto without = [&](const char* key) {
        std::vector<std::pair<std::string, V>> entries = {
            {"kind", text("acquired")}, {"paths", paths()}, {"deviceID", text("d1")}, {"ledgerSeq", seq(3)}};
        std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
        return davevaLedgerBytes(davevaLedgerMap(std::move(entries)));
    };
    // These bytes decoded to an event a few lines up, so the one extra byte is the sole reason for
    // the refusal. A decoder that stopped at the end of the map would let it pass.
    std::vector<std::uint8_t> trailing = davevaLedgerBytes(reordered);
    trailing.push_back(0x00);
    const std::vector<Refused> refused = {
        {"empty payload", {}},
        {"no kind", without("kind")},
        {"no paths", without("paths")},
        {"no deviceID", without("deviceID")},
        {"no ledgerSeq", without("ledgerSeq")},
        {"a seventh kind", davevaLedgerBytes(davevaLedgerMap({{"kind", text("granted")},
                                                              {"paths", paths()},
                                                              {"deviceID", text("d1")},
                                                              {"ledgerSeq", seq(1)}}))},
        {"paths not a list", davevaLedgerBytes(davevaLedgerMap({{"kind", text("queued")},
                                                                {"paths", text("a")},
                                                                {"deviceID", text("d1")},
                                                                {"ledgerSeq", seq(1)}}))},
        {"negative sequence", davevaLedgerBytes(davevaLedgerMap({{"kind", text("queued")},
                                                                 {"paths", paths()},
                                                                 {"deviceID", text("d1")},
                                                                 {"ledgerSeq", V::integer(-1)}}))},
        {"a table domain without held", davevaLedgerBytes(davevaLedgerMap({{"kind", text("snapshot")},
                                                                           {"paths", V(CBORArray{})},
                                                                           {"deviceID", text("d1")},
                                                                           {"ledgerSeq", seq(1)},
                                                                           {"table", tableWithoutHeld}}))},
        {"bytes after the map", trailing},
        {"not a map", davevaLedgerBytes(paths())},
    };
    for (const Refused& bad : refused) {
        SCOPED_TRACE(bad.name);
        // Any exception type is accepted: what counts is that the decoder raises instead of
        // returning a partly filled event. The trace names the case that got through.
        EXPECT_ANY_THROW(DavevaLockEvent::decode(bad.bytes));
    }
}

// ---------------------------------------------------------------------------------------------
// The replay.

TEST(DavevaLockLedgerReplay, CountsOnlyRisingSequenceNumbersOfTheNewestGeneration) {
    auto acquire = [](const char* path, std::uint64_t seq) {
        DavevaLockEvent event = davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {path});
        event.ledgerSeq = seq;
        return event;
    };
    // An entry applies when its generation is newer, or when it is in the current generation and
    // its number is above the last one applied. Here 1 applies, the second 1 does not, 3 applies
    // in spite of the gap, and 2 is then too low. Generation 2 restarts at 1, after which number 9
    // of generation 1 is skipped although 9 is greater than 1.
    const DavevaLockFold fold = DavevaLockLedger::fold({
        {1, acquire("a", 1)},
        {1, acquire("repeated", 1)}, // not above the last applied
        {1, acquire("b", 3)},
        {1, acquire("behind", 2)},
        {2, acquire("c", 1)}, // a newer generation starts again at 1
        {1, acquire("older generation", 9)},
        {2, acquire("d", 2)},
    });
    std::set<std::string> held;
    for (const auto& [path, holder] : fold.domains.at("main").held)
        held.insert(path);
    // "a" and "b" come from generation 1 and are still held, so a newer generation restarts the
    // numbering but does not clear the table.
    EXPECT_EQ(held, (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(fold.generation, 2u);
    EXPECT_EQ(fold.ledgerSeq, 2u);

    // Generation 0 and number 0 stand for nothing applied yet. They lie below the generation 1 and
    // number 1 that the first entry of a replay carries, so that entry always counts.
    const DavevaLockFold none = DavevaLockLedger::fold(std::vector<DavevaLockLedgerEntry>{});
    EXPECT_TRUE(none.domains.empty());
    EXPECT_EQ(none.generation, 0u);
    EXPECT_EQ(none.ledgerSeq, 0u);

    // An event that changes nothing still takes its number.
    DavevaLockEvent bare = davevaLedgerEvent(LedgerKind::snapshot, std::nullopt, std::nullopt, {});
    bare.ledgerSeq = 5;
    const DavevaLockFold counted =
        DavevaLockLedger::fold({{1, acquire("a", 1)}, {1, bare}, {1, acquire("x", 4)}});
    // The snapshot without a table raised the last number from 1 to 5, and that alone is why "x"
    // with number 4 is skipped. If no-op events did not count, "x" would be held.
    EXPECT_EQ(counted.ledgerSeq, 5u);
    EXPECT_EQ(counted.domains.at("main").held.count("x"), 0u);
    EXPECT_EQ(counted.domains.at("main").held.count("a"), 1u) << "a snapshot without a table changes nothing";
}

TEST(DavevaLockLedgerReplay, AcquiresAndQueuesPerSessionWithinTheirDomain) {
    const std::vector<DavevaHead> fence = {davevaLedgerFenceHead(3)};
    const DavevaLockFold fold = davevaLedgerReplay({
        davevaLedgerReleased("main", "s0", {"a"}, fence), // a fenced path, nobody holding it
        davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"a"}),
        davevaLedgerEvent(LedgerKind::queued, "main", "s2", {"b"}, "d2"),
        davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"a", "c"}), // replaces s1's, at the end
        davevaLedgerEvent(LedgerKind::queued, "dev", "s1", {"z"}),
        davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"a"}), // clears the fence and s1's waiters
        davevaLedgerEvent(LedgerKind::acquired, "other", "s3", {}),   // an empty domain, kept
        davevaLedgerEvent(LedgerKind::acquired, std::nullopt, "s9", {"q"}),
        davevaLedgerEvent(LedgerKind::queued, "main", std::nullopt, {"q"}),
    });
    // Followed through for "main": the first release fences "a" for nobody's benefit, s1 and s2
    // queue, and s1's second entry moves it behind s2. The acquisition by s1 then takes "a", lifts
    // the fence and removes s1 from the queue, which leaves s2 as the one waiter. The two events
    // at the end lack a domain or a session and leave no trace of "q".
    const DavevaLockFold::Domain& main = fold.domains.at("main");
    EXPECT_EQ(main.held, (std::map<std::string, DavevaLockFold::Holder>{{"a", {"s1", "d1"}}}));
    EXPECT_TRUE(main.releasing.empty());
    EXPECT_EQ(main.waiters, (std::vector<DavevaLockFold::Waiter>{{"s2", "d2", {"b"}}}));
    EXPECT_EQ(fold.domains.at("dev").waiters, (std::vector<DavevaLockFold::Waiter>{{"s1", "d1", {"z"}}}))
        << "waiters of another domain stay";
    ASSERT_EQ(fold.domains.count("other"), 1u);
    // Acquiring an empty list of paths still creates its domain. A release that leaves a domain
    // with nothing erases it instead, as the next test shows, so an empty domain in a table is
    // meaningful and the comparison of tables notices it.
    EXPECT_TRUE(fold.domains.at("other").isEmpty());
    EXPECT_EQ(fold.domains.size(), 3u) << "events without a domain or session change nothing";

    // Two queued events of one session leave the later one alone.
    const DavevaLockFold twice =
        davevaLedgerReplay({davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"a"}),
                            davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"b"})});
    EXPECT_EQ(twice.domains.at("main").waiters, (std::vector<DavevaLockFold::Waiter>{{"s1", "d1", {"b"}}}));
}

TEST(DavevaLockLedgerReplay, ReleasesOnlyWhatTheSessionHoldsAndFencesWithTheReleasesNumber) {
    const std::vector<DavevaHead> fence = {davevaLedgerFenceHead(3)};
    // The common starting point of all cases: s1 holds two paths and waits for a third, s2 on
    // another computer holds one, and s3 waits for that one. Four events, so the release that each
    // case adds becomes number 5.
    const std::vector<DavevaLockEvent> start = {
        davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"mine", "fenced-before"}),
        davevaLedgerEvent(LedgerKind::acquired, "main", "s2", {"theirs"}, "d2"),
        davevaLedgerEvent(LedgerKind::queued, "main", "s1", {"later"}),
        davevaLedgerEvent(LedgerKind::queued, "main", "s3", {"theirs"}),
    };
    // What one release should leave behind. `fenced` lists only the paths, since heads, number and
    // session are checked for each fence in the loop, and `waiters` lists sessions in queue order.
    struct Case {
        const char* name;
        DavevaLockEvent release;
        std::map<std::string, DavevaLockFold::Holder> held;
        std::set<std::string> fenced;
        std::vector<std::string> waiters;
    };
    // The first case shows the ownership rule: s1 gives up "mine", and "free", which nobody held,
    // is fenced all the same, while "theirs" belongs to s2 and is neither released nor fenced.
    // s1's own waiter goes with its release. Without a session there is no owner to match, so both
    // named paths are released and both waiters stay.
    const std::vector<Case> cases = {
        {"a session with heads: its own paths and a free one become fences, another's stays",
         davevaLedgerReleased("main", "s1", {"mine", "theirs", "free"}, fence),
         {{"fenced-before", {"s1", "d1"}}, {"theirs", {"s2", "d2"}}},
         {"mine", "free"},
         {"s3"}},
        {"an empty list of heads fences nothing",
         davevaLedgerReleased("main", "s1", {"mine"}, std::vector<DavevaHead>{}),
         {{"fenced-before", {"s1", "d1"}}, {"theirs", {"s2", "d2"}}},
         {},
         {"s3"}},
        {"no session: whoever holds the paths, every waiter stays",
         davevaLedgerReleased("main", std::nullopt, {"mine", "theirs"}, std::nullopt),
         {{"fenced-before", {"s1", "d1"}}},
         {},
         {"s1", "s3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a fresh copy of the start, so the cases do not depend on one another
        // or on their order.
        std::vector<DavevaLockEvent> events = start;
        events.push_back(c.release);
        const DavevaLockFold fold = davevaLedgerReplay(events);
        const DavevaLockFold::Domain& main = fold.domains.at("main");
        EXPECT_EQ(main.held, c.held);
        std::set<std::string> fenced;
        for (const auto& [path, f] : main.releasing) {
            fenced.insert(path);
            EXPECT_EQ(f.requiredHeads, fence);
            // The release is the last event and numbers follow list order, so the fence must carry
            // 5. The fence takes the number of the release that made it, not that of the
            // acquisition it ends.
            EXPECT_EQ(f.ledgerSeq, events.size()) << "the release's own number";
            EXPECT_EQ(f.sessionID, c.release.sessionID);
        }
        EXPECT_EQ(fenced, c.fenced);
        std::vector<std::string> waiters;
        for (const DavevaLockFold::Waiter& waiter : main.waiters)
            waiters.push_back(waiter.sessionID);
        EXPECT_EQ(waiters, c.waiters);
    }

    // A release without heads lifts an older fence; the domain left with nothing goes.
    const DavevaLockFold lifted = davevaLedgerReplay({
        davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"a"}),
        davevaLedgerReleased("main", "s1", {"a"}, fence),
        davevaLedgerReleased("main", "s1", {"a"}, std::nullopt),
    });
    // After the second event nobody holds "a" but its fence keeps the domain alive. The third has
    // no heads and removes that fence even though s1 no longer holds the path, and with nothing
    // held, fenced or queued the domain is erased.
    EXPECT_EQ(lifted.domains.count("main"), 0u);
}

TEST(DavevaLockLedgerReplay, AuthorityChangesEmptyEveryQueueAndSnapshotsReplaceTheTable) {
    const std::vector<DavevaHead> fence = {davevaLedgerFenceHead(3)};
    const DavevaLockFold fold = davevaLedgerReplay({
        davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"a"}),
        davevaLedgerReleased("main", "s1", {"b"}, fence),
        davevaLedgerEvent(LedgerKind::queued, "main", "s2", {"a"}),
        davevaLedgerEvent(LedgerKind::queued, "dev", "s2", {"a"}),
        davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt, std::nullopt, {}),
    });
    // A change of authority touches nothing but the queues. "a" stays held by s1 and the fence on
    // "b" stays, while the waiters disappear in both domains although the event names no domain at
    // all.
    EXPECT_EQ(fold.domains.at("main").held.size(), 1u);
    EXPECT_EQ(fold.domains.at("main").releasing.size(), 1u);
    EXPECT_TRUE(fold.domains.at("main").waiters.empty());
    ASSERT_EQ(fold.domains.count("dev"), 1u) << "an emptied domain stays";
    EXPECT_TRUE(fold.domains.at("dev").isEmpty());

    DavevaLockEvent snapshot = davevaLedgerEvent(LedgerKind::snapshot, std::nullopt, std::nullopt, {});
    snapshot.table = davevaLedgerSampleTable();
    snapshot.table->generation = 7; // the table's own numbers are not the fold's
    snapshot.table->ledgerSeq = 99;
    const DavevaLockFold replaced =
        davevaLedgerReplay({davevaLedgerEvent(LedgerKind::acquired, "x", "s1", {"a"}), snapshot});
    // Comparing the whole map also proves that domain "x", acquired just before, is gone: a
    // snapshot replaces the table and does not merge into it.
    EXPECT_EQ(replaced.domains, davevaLedgerSampleTable().domains);
    EXPECT_EQ(replaced.generation, 1u);
    EXPECT_EQ(replaced.ledgerSeq, 2u);
}

TEST(DavevaLockLedgerReplay, ShowsHeldPathsAndUnsatisfiedFencesAsBlocked) {
    const DavevaLockFold table = davevaLedgerSampleTable();
    // Counts the calls so that a fence evaluated twice, or a held path passed to the predicate,
    // would be noticed.
    int asked = 0;
    const auto blocked =
        table.observedBlockedPaths("refs/heads/main", [&](const std::vector<DavevaHead>& heads) {
            ++asked;
            return heads.empty(); // the fence without heads is satisfied, the other is not
        });
    // "src/a.c" is blocked because it is held, and "src/b.c" because the predicate refuses its
    // heads. "src/c.c" has an empty list, which the predicate accepts, so it is free. "src/z.c" is
    // merely waited for, and waiting does not block a path.
    EXPECT_EQ(blocked, (std::set<std::string>{"src/a.c", "src/b.c"}));
    EXPECT_EQ(asked, 2) << "once per releasing path";
    // The predicate refuses everything here, so an empty answer can only mean that an unknown
    // domain has nothing to show. Asking for it is not an error.
    EXPECT_TRUE(table.observedBlockedPaths("refs/heads/none", [](const auto&) { return false; }).empty());
}

// ---------------------------------------------------------------------------------------------
// Ledgers over real stores.

template <class T> T davevaLedgerRun(asio::io_context& io, asio::awaitable<T> operation) {
    // Turns an asynchronous ledger or store call into a plain one. Nothing happens until the
    // context runs on this thread, and `run` returns once no work is left, so the future is ready
    // when it is read. An exception from the coroutine travels through the future and is raised
    // again by `get`.
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    // A context that has run out of work counts as stopped, and a further `run` would return at
    // once without doing anything. Since all helpers share one context, it has to be restarted
    // before each use.
    io.restart();
    io.run();
    return result.get();
}

// Tells whether an exception is a store error of one particular case and, if so, hands back a copy
// of it for further checks. A store error of another case, any other exception and a null pointer
// all give an empty result, so a test can assert on the result directly.
template <class Case> std::optional<Case> davevaLedgerStoreCase(const std::exception_ptr& error) {
    try {
        // Rethrowing a null exception pointer is undefined behaviour, and `failure` returns null
        // when nothing was raised. Such a call then falls through to the empty result.
        if (error) std::rethrow_exception(error);
    } catch (const DavevaStoreError& e) {
        if (const Case* c = std::get_if<Case>(&e.which())) return *c;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

// One computer: its own content store and ledger, one project key shared by all.
struct DavevaLedgerMachine {
    std::string device;
    // Members are destroyed in reverse order, so the ledger and this computer's reference to the
    // store go before the folder they work in. Keeping `dir` ahead of them preserves that order.
    std::unique_ptr<testing::TempDir> dir;
    std::shared_ptr<DavevaShardStore> store;
    std::unique_ptr<DavevaLockLedger> ledger;
};

// Where the ledger tests' stores live: in memory where the machine has a memory file system. The
// property test below makes and replicates thousands of small chains; on this machine's disk the
// stores' folders and flushes took a third of a second a run, ten times the folds it checks.
fs::path davevaLedgerScratch() {
    // The overload with an error code answers false when `/dev/shm` is missing instead of
    // throwing. Being a directory is not enough, so the next check also asks for the right to
    // create and reach files in it.
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

struct DavevaLockLedgerTest : ::testing::Test {
    asio::io_context io;
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x5c)};
    bool haveKey = true;
    // Captures the fixture and reads `haveKey` on each call, so a test can take the key away or
    // give it back after stores and ledgers have been built. Another project's identifier gets no
    // key either.
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (!haveKey || uuid != davevaLedgerProject) return std::nullopt;
        return key;
    };
    DavevaManifest::ProjectRef project{.uuid = davevaLedgerProject,
                                       .rootCommitSHA = std::string(40, '1'),
                                       .normalizedRemote = "github.com/owner/repo",
                                       .cloneURL = std::nullopt,
                                       .localOnly = false};

    DavevaLedgerMachine machine(std::string device) {
        DavevaLedgerMachine m;
        m.device = std::move(device);
        m.dir = std::make_unique<testing::TempDir>("daveva-ledger", davevaLedgerScratch());
        // One executor for every actor: the interleavings are then the same on every run.
        m.store = std::make_shared<DavevaShardStore>(io.get_executor(), m.dir->path / "daveva", provider);
        m.ledger = std::make_unique<DavevaLockLedger>(io.get_executor(), m.store, provider);
        return m;
    }
    // Must stay below `io`, `provider` and `project`: members are initialised in the order of
    // declaration and `machine` already uses the context and the provider. The same order makes
    // this computer go before the context when the fixture is destroyed.
    DavevaLedgerMachine local = machine("d1");

    // The generation is a lower bound and not an order: the ledger keeps the head's generation
    // when that is greater. The default of 1 therefore works for chains that have long moved on.
    DavevaHead append(DavevaLedgerMachine& m, DavevaLockEvent event, std::uint64_t generation = 1) {
        return davevaLedgerRun(io, m.ledger->append(std::move(event), project, m.device, generation));
    }
    DavevaLockFold fold(DavevaLedgerMachine& m) {
        return davevaLedgerRun(io, m.ledger->fold(davevaLedgerProject));
    }
    std::optional<DavevaHead> compact(DavevaLedgerMachine& m) {
        return davevaLedgerRun(io, m.ledger->compact(project, m.device, 1));
    }
    // Empty while the chain has no event. Callers that dereference the result do so after at least
    // one append or sync has given the computer a head.
    std::optional<DavevaHead> head(DavevaLedgerMachine& m) {
        const auto heads = davevaLedgerRun(io, m.store->heads(davevaLedgerProject));
        const auto found = heads.find(DavevaLockLedger::streamKey(davevaLedgerProject));
        if (found == heads.end()) return std::nullopt;
        return found->second;
    }
    // GoogleTest's assertions return void and cannot be used in a function with a result, so a
    // missing manifest is recorded as a failure and an empty one is returned for the caller to go
    // on with.
    DavevaManifest manifest(DavevaLedgerMachine& m, const std::string& id) {
        auto found = davevaLedgerRun(io, m.store->manifest(davevaLedgerProject, id));
        EXPECT_TRUE(found.has_value());
        return found.value_or(DavevaManifest{});
    }
    // Reads one event straight from its shards with the project key, past the ledger's fold, so a
    // test can see what was really stored. It uses `key` itself and is not affected by `haveKey`.
    DavevaLockEvent storedEvent(DavevaLedgerMachine& m, const DavevaManifest& carrier) {
        const DavevaCrypto crypto(key);
        const auto payload = davevaLedgerRun(
            io, DavevaPayload::assemble(carrier.shards, davevaLedgerProject, crypto, *m.store));
        return DavevaLockEvent::decode(payload);
    }
    // Every file under the machine's project folder.
    std::set<std::string> files(DavevaLedgerMachine& m) {
        // Paths are relative to the project folder, which makes a listing taken before an
        // operation comparable with one taken after it. A folder that does not exist yet gives the
        // empty set, the same as a folder without files.
        std::set<std::string> paths;
        const fs::path folder = m.store->root() / davevaLedgerProject;
        if (!fs::exists(folder)) return paths;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) paths.insert(fs::relative(entry.path(), folder).string());
        return paths;
    }
    // Runs something that is expected to raise and returns the exception for inspection. If
    // nothing is raised the test is marked as failed at once and the result is null.
    std::exception_ptr failure(std::function<void()> run) {
        try {
            run();
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "nothing raised";
        return nullptr;
    }
};

TEST_F(DavevaLockLedgerTest, ChainsEachEventOntoTheHeadWithTheNextNumber) {
    DavevaLockEvent first = davevaLedgerEvent(LedgerKind::acquired, "refs/heads/main", "s1", {"a"});
    // A number that would be wrong for a first event. The ledger has to replace it with 1, both in
    // the head and in the stored record.
    first.ledgerSeq = 41; // whatever the caller passed
    const DavevaHead one = append(local, first);
    EXPECT_EQ(one.key, DavevaLockLedger::streamKey(davevaLedgerProject));
    EXPECT_EQ(one.snapshotSeq, 1u);
    EXPECT_EQ(one.ownerGeneration, 1u);
    EXPECT_FALSE(one.keyMissing);
    EXPECT_EQ(head(local), one);

    const DavevaManifest m1 = manifest(local, one.manifestID);
    EXPECT_EQ(m1.v, 1);
    EXPECT_EQ(m1.project, project);
    EXPECT_EQ(m1.stream, DavevaStreamKind::lock);
    EXPECT_FALSE(m1.sessionID);
    EXPECT_EQ(m1.branch, "refs/heads/main");
    EXPECT_EQ(m1.ownerDeviceID, "d1");
    EXPECT_EQ(m1.snapshotSeq, 1u);
    EXPECT_FALSE(m1.parentManifest);
    EXPECT_EQ(m1.payloadKind, DavevaPayloadKind::lockEvent);
    EXPECT_FALSE(m1.indexUnavailable);
    // A floor in milliseconds. A clock read in seconds, or a field left at zero, would lie far
    // below it.
    EXPECT_GT(m1.createdAtMs, 1'700'000'000'000u);
    // Setting the expected number lets the whole event be compared, so every other field must have
    // been stored exactly as it was passed.
    first.ledgerSeq = 1;
    EXPECT_EQ(storedEvent(local, m1), first) << "the stored record carries the new number";

    const DavevaHead two =
        append(local, davevaLedgerReleased(std::nullopt, "s1", {"a"}, std::vector<DavevaHead>{}));
    EXPECT_EQ(two.snapshotSeq, 2u);
    const DavevaManifest m2 = manifest(local, two.manifestID);
    EXPECT_EQ(m2.parentManifest, one.manifestID);
    EXPECT_FALSE(m2.branch) << "an event without a domain";
    const DavevaLockEvent stored = storedEvent(local, m2);
    // Checked before the list is opened, since an absent list would make the next line dereference
    // an empty optional. Absent and empty mean different things in the record, and the round trip
    // must not turn one into the other.
    ASSERT_TRUE(stored.requiredHeads);
    EXPECT_TRUE(stored.requiredHeads->empty()) << "an empty list stays a list";
}

TEST_F(DavevaLockLedgerTest, AuthorityChangesMoveTheGenerationAndLaterEventsKeepIt) {
    const DavevaHead one =
        append(local, davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt, std::nullopt, {}));
    EXPECT_EQ(one.ownerGeneration, 1u) << "the chain's first event keeps the generation passed";
    const DavevaHead two = append(local, davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {"a"}));
    EXPECT_EQ(std::pair(two.ownerGeneration, two.snapshotSeq), std::pair(std::uint64_t{1}, std::uint64_t{2}));

    // With a head to build on, a change of authority takes the head's generation plus one and
    // starts again at number 1: from generation 1, number 2 to generation 2, number 1. The lower
    // number is still the newer head, because the generation is compared first.
    const DavevaHead changed =
        append(local, davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt, std::nullopt, {}, "d2"));
    EXPECT_EQ(std::pair(changed.ownerGeneration, changed.snapshotSeq),
              std::pair(std::uint64_t{2}, std::uint64_t{1}));
    EXPECT_EQ(manifest(local, changed.manifestID).parentManifest, two.manifestID)
        << "the parent link crosses the generations";

    // The service passes 1; the event lands in the head's generation rather than behind it.
    const DavevaHead after = append(local, davevaLedgerEvent(LedgerKind::queued, "main", "s2", {"a"}), 1);
    EXPECT_EQ(std::pair(after.ownerGeneration, after.snapshotSeq),
              std::pair(std::uint64_t{2}, std::uint64_t{2}));
    // A greater generation passed starts its own numbering.
    const DavevaHead bumped = append(local, davevaLedgerEvent(LedgerKind::queued, "main", "s3", {"b"}), 5);
    EXPECT_EQ(std::pair(bumped.ownerGeneration, bumped.snapshotSeq),
              std::pair(std::uint64_t{5}, std::uint64_t{1}));

    // The fold crosses all three generations. s1's hold from generation 1 survives the change of
    // authority, and the two waiters are there because they queued after it. Number 1 is that of
    // the last event in generation 5, not a count of events.
    const DavevaLockFold folded = fold(local);
    EXPECT_EQ(folded.generation, 5u);
    EXPECT_EQ(folded.ledgerSeq, 1u);
    const DavevaLockFold::Domain& main = folded.domains.at("main");
    EXPECT_EQ(main.held.at("a").sessionID, "s1");
    ASSERT_EQ(main.waiters.size(), 2u) << "events after the change are replayed in the new generation";
    EXPECT_EQ(main.waiters[0].sessionID, "s2");
    EXPECT_EQ(main.waiters[1].sessionID, "s3");
}

TEST_F(DavevaLockLedgerTest, WithoutTheKeyAppendsWriteNothingAndOnlyAHeadlessFoldAnswers) {
    haveKey = false;
    EXPECT_TRUE(fold(local).domains.empty()) << "no head: the empty table without the key";
    EXPECT_EQ(fold(local).generation, 0u);
    // With no chain there is nothing to compact, so the answer is an empty result and not an
    // error, even without the key.
    EXPECT_FALSE(compact(local));
    const auto missing =
        failure([&] { append(local, davevaLedgerEvent(LedgerKind::acquired, "m", "s", {"a"})); });
    const auto keyMissing = davevaLedgerStoreCase<DavevaStoreError::KeyMissing>(missing);
    ASSERT_TRUE(keyMissing);
    EXPECT_EQ(keyMissing->projectUUID, davevaLedgerProject);
    // The missing key must be noticed before the first write. Otherwise shards or manifests that
    // no head names would be left in the store.
    EXPECT_TRUE(files(local).empty());

    haveKey = true;
    append(local, davevaLedgerEvent(LedgerKind::acquired, "m", "s", {"a"}));
    haveKey = false;
    EXPECT_TRUE(davevaLedgerStoreCase<DavevaStoreError::KeyMissing>(failure([&] { fold(local); })));
}

// A run of events over three domains and four sessions, the same for every seed.
std::vector<DavevaLockEvent> davevaLedgerRandomEvents(std::mt19937_64& random, std::size_t count,
                                                      const std::string& device) {
    static const std::vector<std::string> domains = {"refs/heads/main", "refs/heads/dev", "refs/heads/x"};
    static const std::vector<std::string> sessions = {"s1", "s2", "s3", "s4"};
    static const std::vector<std::string> paths = {"a", "b", "c/d"};
    std::vector<DavevaLockEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string domain = domains[random() % domains.size()];
        const std::string session = sessions[random() % sessions.size()];
        // Each path is taken with even odds, so about one event in eight has no paths at all. That
        // is wanted, since an event with an empty list can still create a domain or move a waiter.
        std::vector<std::string> chosen;
        for (const std::string& path : paths)
            if (random() % 2) chosen.push_back(path);
        switch (random() % 4) {
        case 0:
            events.push_back(davevaLedgerEvent(LedgerKind::acquired, domain, session, chosen, device));
            break;
        case 1:
            events.push_back(davevaLedgerEvent(LedgerKind::queued, domain, session, chosen, device));
            break;
        case 2:
            events.push_back(davevaLedgerReleased(domain, session, chosen, std::nullopt));
            break;
        default:
            // Half of these releases name no session and so free whatever they list, no matter who
            // holds it. Fence numbers run from 0 to 8, which makes equal and different fences on
            // one path both likely.
            events.push_back(davevaLedgerReleased(domain,
                                                  random() % 2 ? std::optional(session) : std::nullopt,
                                                  chosen, std::vector{davevaLedgerFenceHead(random() % 9)}));
            break;
        }
        // The release builder fills in "d1", so the device is set once more here for every kind.
        // Without it the holders and fences of other computers would appear under the wrong
        // device.
        events.back().deviceID = device;
    }
    return events;
}

TEST_F(DavevaLockLedgerTest, CompactionChangesNoTableAndLaterFoldsStopAtIt) {
    // A fixed seed gives one list of thirty events: twenty go in before the compaction and ten
    // after it, which makes the snapshot number 21 and the last event number 31.
    std::mt19937_64 random(7);
    std::vector<DavevaLockEvent> events = davevaLedgerRandomEvents(random, 30, "d1");
    for (const DavevaLockEvent& event : std::vector(events.begin(), events.begin() + 20))
        append(local, event);
    const DavevaLockFold before = fold(local);
    EXPECT_EQ(before.domains,
              davevaLedgerReplay(std::vector<DavevaLockEvent>(events.begin(), events.begin() + 20)).domains);
    EXPECT_EQ(before.ledgerSeq, 20u);
    // Kept so that this manifest can be deleted later. It is the last one before the snapshot, so
    // a fold that walked on past the snapshot would meet the gap and fail as a damaged chain does.
    const DavevaHead beforeHead = *head(local);

    const std::optional<DavevaHead> compacted = compact(local);
    ASSERT_TRUE(compacted);
    EXPECT_EQ(compacted->snapshotSeq, 21u);
    EXPECT_EQ(head(local), compacted);
    const DavevaManifest carrier = manifest(local, compacted->manifestID);
    // The snapshot starts the chain afresh: nothing behind it is needed to fold or to catch up.
    EXPECT_FALSE(carrier.parentManifest);
    EXPECT_FALSE(carrier.branch);
    const DavevaLockEvent snapshot = storedEvent(local, carrier);
    EXPECT_EQ(snapshot.kind, LedgerKind::snapshot);
    EXPECT_EQ(snapshot.table, before) << "the table with its own generation and number";
    EXPECT_TRUE(snapshot.paths.empty());
    EXPECT_FALSE(snapshot.domainRef || snapshot.sessionID || snapshot.requiredHeads);

    // The newest event a snapshot: exactly its table, at its own number.
    const DavevaLockFold atSnapshot = fold(local);
    // The table inside the snapshot still says 20, but the fold reports 21, the number of the
    // event that carries it. The next append must count on from there.
    EXPECT_EQ(atSnapshot.domains, before.domains);
    EXPECT_EQ(atSnapshot.ledgerSeq, 21u);

    // What lies behind the snapshot is no longer read.
    fs::remove(local.store->blobPath(DavevaShardStore::BlobKind::manifest, davevaLedgerProject,
                                     beforeHead.manifestID));
    for (const DavevaLockEvent& event : std::vector(events.begin() + 20, events.end()))
        append(local, event);
    // The snapshot took number 21; a no-op in its place keeps the fences' numbers in step.
    events.insert(events.begin() + 20,
                  davevaLedgerEvent(LedgerKind::retargeted, std::nullopt, std::nullopt, {}));
    // With the no-op at index 20 the replay gives the ten later events the numbers 22 to 31, the
    // same as in the chain. Fences store the number of their release, so without this shift the
    // tables would differ in those numbers alone.
    EXPECT_EQ(fold(local).domains, davevaLedgerReplay(events).domains);
}

TEST_F(DavevaLockLedgerTest, AChainWithAMissingOrDamagedLinkFailsWholeAndSoDoesItsCompaction) {
    std::vector<DavevaHead> heads;
    for (const char* path : {"a", "b", "c"})
        heads.push_back(append(local, davevaLedgerEvent(LedgerKind::acquired, "main", "s1", {path})));
    // The middle of three events, so the damage lies behind an intact head. Reading only the
    // newest event would miss it.
    const DavevaManifest middle = manifest(local, heads[1].manifestID);
    const fs::path shardFile =
        local.store->blobPath(DavevaShardStore::BlobKind::shard, davevaLedgerProject, middle.shards.at(0).id);
    const fs::path manifestFile =
        local.store->blobPath(DavevaShardStore::BlobKind::manifest, davevaLedgerProject, heads[1].manifestID);

    // Runs both operations against the same damage, one after the other. The first may already
    // have moved the bad file to quarantine, so the second can find it missing instead of damaged,
    // and both must still report the same error. In either case the head stays where it was.
    auto expectFoldAndCompactionFail = [&](const DavevaRestoreError& expected) {
        for (const char* operation : {"fold", "compact"}) {
            SCOPED_TRACE(operation);
            const std::set<std::string> before = files(local);
            const auto error = failure([&] {
                if (std::string(operation) == "fold")
                    fold(local);
                else
                    compact(local);
            });
            try {
                std::rethrow_exception(error);
            } catch (const DavevaRestoreError& raised) {
                EXPECT_EQ(raised, expected);
            } catch (const std::exception& other) {
                ADD_FAILURE() << "raised " << other.what();
            }
            const std::set<std::string> after = files(local);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [&](const std::string& f) {
                return before.count(f) || f.find("quarantine") != std::string::npos;
            })) << "nothing written but the quarantine";
            EXPECT_EQ(head(local), heads.back());
        }
    };

    // A piece overwritten on disk goes into quarantine and names the piece.
    const std::vector<std::uint8_t> good = [&] {
        // The good bytes are saved before the file is overwritten, because the test files them
        // again under the same identifier afterwards to show that the chain recovers without any
        // repair of the ledger.
        std::ifstream in(shardFile, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    // The temporary stream is closed at the end of this statement, so the damaged content is on
    // file before the fold reads it. In a named stream it could still sit in the buffer.
    std::ofstream(shardFile, std::ios::binary | std::ios::trunc) << "damaged";
    expectFoldAndCompactionFail(DavevaRestoreError(DavevaRestoreError::MissingShard{middle.shards.at(0).id}));
    EXPECT_FALSE(fs::exists(shardFile));
    davevaLedgerRun(io, local.store->putShard(davevaLedgerProject, good, middle.shards.at(0).id));
    EXPECT_EQ(fold(local).domains.at("main").held.size(), 3u) << "the piece filed again heals the chain";

    // A manifest missing, then one whose file no longer matches its name.
    fs::rename(manifestFile, manifestFile.string() + ".away");
    // Both manifest cases expect the same error. A file that is absent and a file whose content
    // has changed are equally unusable to the chain, and the error names the manifest that was
    // asked for.
    expectFoldAndCompactionFail(DavevaRestoreError(DavevaRestoreError::MissingManifest{heads[1].manifestID}));
    fs::rename(manifestFile.string() + ".away", manifestFile);
    std::ofstream(manifestFile, std::ios::binary | std::ios::app) << "x";
    expectFoldAndCompactionFail(DavevaRestoreError(DavevaRestoreError::MissingManifest{heads[1].manifestID}));
}

TEST_F(DavevaLockLedgerTest, AppendsThatRaceForOneHeadAreAllKept) {
    // Each append suspends at every store call, so these all read the same first head.
    std::vector<std::future<DavevaHead>> pending;
    std::vector<DavevaLockEvent> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(davevaLedgerEvent(LedgerKind::acquired, "refs/heads/d" + std::to_string(i),
                                           "s" + std::to_string(i), {"a"}));
        pending.push_back(
            asio::co_spawn(io, local.ledger->append(events.back(), project, "d1", 1), asio::use_future));
    }
    // And a compaction among them, which must never hide one of them.
    auto compacting = asio::co_spawn(io, local.ledger->compact(project, "d1", 1), asio::use_future);
    // Spawning only queues the work. The five appends and the compaction all start inside this one
    // `run`, on one thread, and take turns whenever one of them suspends.
    io.restart();
    io.run();
    // Only distinctness is checked, not the values 1 to 5, because the compaction may take a
    // number of its own somewhere among them.
    std::set<std::uint64_t> numbers;
    for (auto& result : pending)
        numbers.insert(result.get().snapshotSeq);
    // The result is ignored because it depends on the turn the compaction got, but reading it
    // still raises any exception it ended with.
    compacting.get();
    EXPECT_EQ(numbers.size(), 5u) << "no two events share a number";

    const DavevaLockFold folded = fold(local);
    EXPECT_EQ(folded.domains.size(), 5u) << "every event is in the table";
    // The events live in five separate domains and the acquisitions fence nothing, so their order
    // does not show in the table. A replay in spawning order therefore matches whichever append
    // won each race.
    EXPECT_EQ(folded.domains, davevaLedgerReplay(events).domains);
    // The chain is one line: numbers n, n - 1 … each the parent of the next, down to the first
    // event or to the snapshot, which names none: the events before it are in its table.
    std::optional<std::string> cursor = head(local)->manifestID;
    std::uint64_t expected = head(local)->snapshotSeq;
    while (cursor) {
        const DavevaManifest link = manifest(local, *cursor);
        EXPECT_EQ(link.snapshotSeq, expected--);
        // `expected` has just been lowered to the number before this link. If it is above 0 and
        // the link has no parent, the chain ends early, which only a snapshot may do: one with
        // number 3 leaves 2 here. An event with number 1 leaves 0 and needs no check.
        if (!link.parentManifest && expected > 0) {
            EXPECT_EQ(storedEvent(local, link).kind, LedgerKind::snapshot);
        }
        cursor = link.parentManifest;
    }
}

// ---------------------------------------------------------------------------------------------
// Three computers.

// What a sync does: files every blob of `from`'s chain that `to` lacks, then offers the head.
// True when `to` took it.
asio::awaitable<bool> davevaLedgerReplicate(std::shared_ptr<DavevaShardStore> from,
                                            std::shared_ptr<DavevaShardStore> to) {
    // The stores are held by value and the identifier is copied into the coroutine, so all of them
    // stay alive while it is suspended.
    const std::string uuid = davevaLedgerProject;
    auto readingHeads = from->heads(uuid);
    const DavevaShardStore::HeadsTable heads = co_await std::move(readingHeads);
    const auto found = heads.find(DavevaLockLedger::streamKey(uuid));
    if (found == heads.end()) co_return false;
    const DavevaHead offered = found->second;
    std::optional<std::string> cursor = offered.manifestID;
    // Walks from the offered head towards older events and stops at the first manifest the target
    // already has, taking that as a sign that the rest of the chain behind it is there too. It
    // also ends at a link without a parent, which is the first event or a snapshot.
    while (cursor) {
        auto checking = to->manifestBlob(uuid, *cursor);
        if (co_await std::move(checking)) break;
        auto readingBlob = from->manifestBlob(uuid, *cursor);
        std::optional<DavevaShardStore::Bytes> blob = co_await std::move(readingBlob);
        auto readingLink = from->manifest(uuid, *cursor);
        std::optional<DavevaManifest> link = co_await std::move(readingLink);
        if (!blob || !link) throw std::runtime_error("the source's chain is broken");
        // The pieces are filed ahead of the manifest that names them, so while the target is being
        // filled no manifest refers to a piece that is not there yet.
        for (const DavevaManifest::ShardRef& shard : link->shards) {
            auto readingShard = from->shard(uuid, shard.id);
            std::optional<DavevaShardStore::Bytes> bytes = co_await std::move(readingShard);
            if (!bytes) throw std::runtime_error("the source lacks a piece");
            auto filingShard = to->putShard(uuid, std::move(*bytes), shard.id);
            co_await std::move(filingShard);
        }
        auto filing = to->putManifest(uuid, std::move(*blob), *cursor);
        co_await std::move(filing);
        cursor = link->parentManifest;
    }
    bool taken = true;
    try {
        // The head comes last, after the whole chain has been filed, so a target that takes it can
        // fold at once. A target with a newer head refuses with `StaleHead`, which is an ordinary
        // outcome and becomes false; other store errors are passed on.
        auto advancing = to->advanceHead(offered);
        co_await std::move(advancing);
    } catch (const DavevaStoreError& error) {
        if (!std::holds_alternative<DavevaStoreError::StaleHead>(error.which())) throw;
        taken = false;
    }
    co_return taken;
}

// A ledger compacted and then collected still brings every computer up to date: one that stood
// before the snapshot and one that had nothing both stop at the snapshot and fold the same table.
TEST_F(DavevaLockLedgerTest, AfterCompactionAndCollectionEveryComputerStillCatchesUp) {
    // This computer will hold events 1 to 10 and a head that predates the snapshot, and the one
    // below nothing at all. They are the two positions a computer can be in when the part of the
    // chain it would have asked for is no longer at the source.
    DavevaLedgerMachine behind = machine("d2");
    DavevaLedgerMachine fresh = machine("d3");
    std::mt19937_64 random(11);
    const std::vector<DavevaLockEvent> events = davevaLedgerRandomEvents(random, 30, "d1");
    for (std::size_t i = 0; i < 10; ++i)
        append(local, events[i]);
    ASSERT_TRUE(davevaLedgerRun(io, davevaLedgerReplicate(local.store, behind.store)));
    for (std::size_t i = 10; i < 20; ++i)
        append(local, events[i]);
    ASSERT_TRUE(compact(local));
    for (std::size_t i = 20; i < 30; ++i)
        append(local, events[i]);

    // Moves the time of every file back by the same two hours, so whatever the collection keeps it
    // does not keep for being freshly written.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& entry : fs::recursive_directory_iterator(local.store->root() / davevaLedgerProject))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
    const DavevaGCReport report = davevaLedgerRun(
        io, local.store->collectGarbage(davevaLedgerProject, DavevaRetention(30, {}, false, 3600)));
    // Events 1 to 20 must go, and exactly those. The snapshot with number 21 and events 22 to 31
    // form the remaining chain of eleven manifests.
    EXPECT_EQ(report.manifestsRemoved, 20) << "the twenty events behind the snapshot";

    // Both walks go from 31 down to 21 and end there, because the snapshot names no parent. The
    // ten old manifests on the first computer are never met and do not matter. The last check
    // compares generation and number as well as the domains.
    for (DavevaLedgerMachine* m : {&behind, &fresh}) {
        SCOPED_TRACE(m->device);
        ASSERT_TRUE(davevaLedgerRun(io, davevaLedgerReplicate(local.store, m->store)));
        EXPECT_EQ(head(*m), head(local));
        EXPECT_EQ(fold(*m), fold(local));
    }
}

TEST_F(DavevaLockLedgerTest, ThreeComputersAppendingAndReplicatingInAnyOrderFoldOneTable) {
    // Each run derives its seed from this one by adding its index, and the trace prints it, so a
    // failing run can be repeated alone by starting from its seed.
    constexpr std::uint64_t firstSeed = 0x1edce2;
    constexpr int runs = 1000;
    int appendsOverwrittenBySync = 0;
    for (int run = 0; run < runs; ++run) {
        const std::uint64_t seed = firstSeed + run;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        std::vector<DavevaLedgerMachine> machines;
        for (const char* device : {"m1", "m2", "m3"})
            machines.push_back(machine(device));
        // The events each computer's chain holds, oldest first.
        std::vector<std::vector<DavevaLockEvent>> chains(3);
        bool failed = false;
        auto one = [&](int m) { return davevaLedgerRandomEvents(random, 1, machines[m].device).front(); };

        // Between 8 and 17 operations: enough for chains to diverge, be compacted and overwrite
        // each other, and short enough for a thousand runs.
        const int operations = 8 + static_cast<int>(random() % 10);
        for (int op = 0; op < operations && !failed; ++op) {
            const int m = static_cast<int>(random() % 3);
            // Adds 1 or 2 modulo 3, so the partner is one of the other two computers and never `m`
            // itself. For `m` = 2 this gives 0 or 1.
            const int other = (m + 1 + static_cast<int>(random() % 2)) % 3;
            DavevaLedgerMachine& here = machines[m];
            // Of ten draws three append, one appends twice at once, two sync, two sync during an
            // append, one compacts and one changes authority. Each branch has to keep `chains` in
            // step with what the store's chain then holds.
            switch (random() % 10) {
            case 0:
            case 1:
            case 2: {
                DavevaLockEvent event = one(m);
                append(here, event);
                chains[m].push_back(std::move(event));
                break;
            }
            case 3: { // two appends at once, in two domains: they commute
                DavevaLockEvent first = one(m), second = one(m);
                first.domainRef = "refs/heads/p";
                second.domainRef = "refs/heads/q";
                auto a =
                    asio::co_spawn(io, here.ledger->append(first, project, here.device, 1), asio::use_future);
                auto b = asio::co_spawn(io, here.ledger->append(second, project, here.device, 1),
                                        asio::use_future);
                io.restart();
                io.run();
                const DavevaHead ha = a.get(), hb = b.get();
                // The spawning order does not decide which append lands first. If the first one
                // has the newer head, it was chained second, so the two are swapped to keep the
                // model oldest first.
                if (ha.isNewer(hb)) std::swap(first, second);
                chains[m].push_back(std::move(first));
                chains[m].push_back(std::move(second));
                break;
            }
            case 4:
            case 5:
                // A taken head brings the other computer's whole history with it, so the model is
                // replaced and not merged. Events that only this computer had are dropped, and
                // when the head is refused nothing changes.
                if (davevaLedgerRun(io, davevaLedgerReplicate(machines[other].store, here.store)))
                    chains[m] = chains[other];
                break;
            case 6:
            case 7: { // a sync lands while this computer appends
                DavevaLockEvent event = one(m);
                auto syncing = asio::co_spawn(io, davevaLedgerReplicate(machines[other].store, here.store),
                                              asio::use_future);
                auto appending =
                    asio::co_spawn(io, here.ledger->append(event, project, here.device, 1), asio::use_future);
                io.restart();
                io.run();
                const bool taken = syncing.get();
                const DavevaHead appended = appending.get();
                const DavevaHead now = *head(here);
                // The append ended up as the head. If the sync was taken as well, it came first
                // and the event was chained onto the other computer's history, so the model is
                // that history plus the event. If it was refused, the event simply follows this
                // computer's own.
                if (now == appended) {
                    if (taken) chains[m] = chains[other];
                    chains[m].push_back(std::move(event));
                } else {
                    // The sync's newer head replaced the append's, as any newer head would.
                    EXPECT_TRUE(taken);
                    EXPECT_EQ(now, *head(machines[other]));
                    chains[m] = chains[other];
                    ++appendsOverwrittenBySync;
                }
                break;
            }
            case 8:
                // Nothing is added to the model, because compaction changes no table. It does use
                // up a number, and that is why the final comparison with the replay leaves the
                // fences' numbers out.
                compact(here);
                break;
            default: {
                DavevaLockEvent change = davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt,
                                                           std::nullopt, {}, here.device);
                append(here, change);
                chains[m].push_back(std::move(change));
                break;
            }
            }
            // Stops this run at the first failure, so that later operations do not bury the one
            // that caused it.
            failed = ::testing::Test::HasFailure();
        }

        // The computer with the newest head takes authority, and everyone syncs from it.
        int winner = -1;
        // Computers without a chain are passed over. If none of them has one, the first computer
        // is chosen below and its change of authority becomes the first event of its chain.
        for (int m = 0; m < 3; ++m)
            if (head(machines[m]) && (winner < 0 || head(machines[m])->isNewer(*head(machines[winner]))))
                winner = m;
        if (winner < 0) winner = 0;
        DavevaLockEvent change = davevaLedgerEvent(LedgerKind::authorityChanged, std::nullopt, std::nullopt,
                                                   {}, machines[winner].device);
        // The change takes a generation above the newest head of all, so both other computers must
        // accept it, whatever they hold. That is what makes one common table reachable from any
        // state the operations left behind.
        const DavevaHead final = append(machines[winner], change);
        chains[winner].push_back(change);
        for (int m = 0; m < 3; ++m) {
            if (m == winner) continue;
            EXPECT_TRUE(davevaLedgerRun(io, davevaLedgerReplicate(machines[winner].store, machines[m].store)))
                << "a change of authority is newer than every head";
        }

        // The model is replayed as a single generation numbered from 1, so its own generation and
        // numbers mean nothing here and only the domains are compared with it. Between the
        // computers the folds must agree in full, numbers included, since they read the same
        // chain.
        const DavevaLockFold expected = davevaLedgerReplay(chains[winner]);
        for (int m = 0; m < 3; ++m) {
            EXPECT_EQ(head(machines[m]), final);
            const DavevaLockFold folded = fold(machines[m]);
            EXPECT_EQ(davevaLedgerUnnumbered(folded), davevaLedgerUnnumbered(expected))
                << "computer " << m + 1;
            EXPECT_EQ(folded, fold(machines[winner])) << "computer " << m + 1;
            // The fold reports the position of the last event applied, which must be the final
            // change of authority. A fold that skipped it would still show the older generation.
            EXPECT_EQ(folded.generation, final.ownerGeneration);
            EXPECT_EQ(folded.ledgerSeq, final.snapshotSeq);
        }
        // One failing seed is enough to work with, and further runs would only add output.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "the run of seed " << seed << " failed";
            break;
        }
    }
    // Proves that the branch in which a sync replaces a fresh append was really taken at least
    // once in all the runs. Without this check a change in the interleaving could quietly leave
    // that branch untested.
    EXPECT_GT(appendsOverwrittenBySync, 0) << "some syncs replaced a fresh head";
}

} // namespace
} // namespace morvane
