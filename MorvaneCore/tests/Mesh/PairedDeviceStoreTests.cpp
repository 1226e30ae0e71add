/*
 * Runs the file-backed and the in-memory paired-device store through loading, pairing, revoking,
 * updating and failing writes, and compares what they hold with what lands on disk. The helpers
 * build records from an ID and a time, and look at the file from outside: its inode shows a write,
 * its mode shows who may read it, and a search of the folder finds copies set aside. Most checks
 * on persistence open a second store on the same path, so they see only what was really written.
 * Both stores are driven through the shared PairedDeviceStore interface where their rules have to
 * agree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Only the ID and the pairing time vary, so two calls with the same arguments give equal records,
// and the time alone decides how a device fares against a tombstone.
PairedDevice pairedPhone(const std::string& id, double pairedAt) {
    PairedDevice device;
    device.deviceID = id;
    device.label = "Phone " + id;
    device.staticPublicKey = std::vector<std::uint8_t>(32, 9);
    device.scope = DeviceScope::approve;
    device.pairedAt = Date::fromReferenceSeconds(pairedAt);
    return device;
}

MeshTombstone pairedRevoked(const std::string& id, double at) {
    return MeshTombstone{id, Date::fromReferenceSeconds(at)};
}

// Sorted here, so a test can compare the IDs without relying on the order in which the store
// returns its devices.
std::vector<std::string> pairedDeviceIDs(PairedDeviceStore& store) {
    std::vector<std::string> ids;
    for (const auto& device : store.all())
        ids.push_back(device.deviceID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The file is replaced by a rename on every write, so its inode tells whether a write happened.
ino_t pairedFileInode(const fs::path& path) {
    struct stat st {};
    // A missing file gives 0, so the first write also shows as a change, from 0 to a real inode
    // number.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

mode_t pairedFileMode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
    // regular file whose st_mode is 0100600 gives 0600.
    return st.st_mode & 07777;
}

std::vector<fs::path> pairedAsideCopies(const fs::path& folder) {
    std::vector<fs::path> out;
    // rfind with position 0 can only match at the start of the name, so this is a prefix test.
    // What follows the prefix in the copy's name is left open.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("paired-devices.json.unreadable-", 0) == 0)
            out.push_back(entry.path());
    return out;
}

// The smallest record that loads: kind, capabilities and the tokens are left out, and the
// label-less record below fails for want of one more key.
constexpr const char* pairedPhoneJSON =
    R"({"deviceID":"p1","label":"Phone","staticPublicKey":"AAAA","scope":"view","pairedAt":10})";
// Shares the ID "p1" with the record above but has another label, so the label that survives tells
// which of the two entries won.
constexpr const char* pairedSecondPhoneJSON =
    R"({"deviceID":"p1","label":"Second","staticPublicKey":"AAAA","scope":"control","pairedAt":20})";
constexpr const char* pairedLabelLessJSON =
    R"({"deviceID":"p2","staticPublicKey":"AAAA","scope":"view","pairedAt":10})";

TEST(PairedDeviceStoreTests, LoadingTheFileKeepsWhatReadsAndSetsTheFileAsideWhenSomethingDoesNot) {
    // Each case gives the text on disk and what must come out of it. One bad record costs only
    // itself: the devices beside it still load, but the file is set aside. An object needs both
    // keys, so {"devices":[]} is set aside, while the bare array, which has no place for
    // tombstones, is not.
    const struct {
        const char* what;
        std::string content;
        std::vector<std::string> devices;
        std::size_t tombstones;
        bool setAside;
    } cases[] = {
        {"the object form",
         std::string(R"({"devices":[)") + pairedPhoneJSON +
             R"(],"tombstones":[{"deviceID":"gone","revokedAt":5}]})",
         {"p1"},
         1,
         false},
        {"the older bare array", std::string("[") + pairedPhoneJSON + "]", {"p1"}, 0, false},
        {"no tombstones key and no devices", R"({"devices":[]})", {}, 0, true},
        {"one record without a label",
         std::string(R"({"devices":[)") + pairedPhoneJSON + "," + pairedLabelLessJSON +
             R"(],"tombstones":[]})",
         {"p1"},
         0,
         true},
        {"a tombstone without a date",
         std::string(R"({"devices":[)") + pairedPhoneJSON + R"(],"tombstones":[{"deviceID":"x"}]})",
         {"p1"},
         0,
         true},
        {"not JSON", "{\"devices\": [", {}, 0, true},
        {"neither form", "42", {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        // The text is on disk before the store is built, and the copy is looked for only after the
        // first reads, so the test holds whether loading happens at construction or at first use.
        const fs::path url = dir.write("paired-devices.json", c.content);
        FilePairedDeviceStore store(url);
        EXPECT_EQ(pairedDeviceIDs(store), c.devices);
        EXPECT_EQ(store.tombstones().size(), c.tombstones);
        const auto aside = pairedAsideCopies(dir.path);
        // Fatal on a mismatch, because the lines below call front(), which is undefined on an
        // empty list.
        ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
        if (!c.setAside) continue;
        // The copy keeps the file as found, also once the store has written its own.
        store.upsert(pairedPhone("new", 30));
        std::ifstream in(aside.front());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        // The copy can hold the same tokens as the file itself, so it must be just as private.
        EXPECT_EQ(pairedFileMode(aside.front()), 0600u);
    }
}

TEST(PairedDeviceStoreTests, AMissingFileIsAnEmptyStoreAndNothingIsSetAside) {
    testing::TempDir dir;
    FilePairedDeviceStore store(dir.path / "paired-devices.json");
    EXPECT_TRUE(store.all().empty());
    // A file that does not exist is a normal start and must not be treated like one that cannot be
    // read.
    EXPECT_TRUE(pairedAsideCopies(dir.path).empty());
}

TEST(PairedDeviceStoreTests, LaterEntryOfOneIDWinsAndTheOlderFormIsRewrittenAsAnObject) {
    testing::TempDir dir;
    const fs::path url = dir.write("paired-devices.json",
                                   std::string("[") + pairedPhoneJSON + "," + pairedSecondPhoneJSON + "]");
    {
        FilePairedDeviceStore store(url);
        // Stops the test here if the device is absent, since the next line dereferences the
        // result.
        ASSERT_TRUE(store.device("p1"));
        EXPECT_EQ(store.device("p1")->label, "Second");
        store.remove("none"); // a remove rewrites the file even when nothing was stored
    }
    const JSONValue written = JSONValue::parse(dir.read("paired-devices.json"));
    ASSERT_TRUE(written.objectValue());
    ASSERT_TRUE(written["tombstones"] && written["tombstones"]->arrayValue());
    EXPECT_TRUE(written["tombstones"]->arrayValue()->empty());
    // Two entries went in and one comes out: they share "p1", and loading had merged them before
    // the rewrite.
    EXPECT_EQ(written["devices"]->arrayValue()->size(), 1u);
}

TEST(PairedDeviceStoreTests, RecordDefaultsAndTheKeysOfAMinimalRecord) {
    const auto minimal = fromJSONText<PairedDevice>(pairedPhoneJSON);
    EXPECT_EQ(minimal.kind, PeerKind::iphone());
    EXPECT_EQ(minimal.capabilities, PeerCapabilities::none());
    EXPECT_EQ(minimal.staticPublicKey, std::vector<std::uint8_t>({0, 0, 0}));
    EXPECT_EQ(minimal.pairedAt, Date::fromReferenceSeconds(10));
    // A capabilities object may name only some of its flags; those it leaves out read as false.
    const auto mac = fromJSONText<PairedDevice>(
        R"({"deviceID":"m","label":"Mac","staticPublicKey":"","scope":"control","pairedAt":1,"kind":"mac",)"
        R"("capabilities":{"canHost":true}})");
    EXPECT_EQ(mac.kind, PeerKind::mac());
    EXPECT_TRUE(mac.capabilities.canHost);
    EXPECT_FALSE(mac.capabilities.canRunAgents);

    // Encoding writes the defaults out: the five keys that were read become seven, with kind and
    // capabilities added. The tokens, which were never set, get no key.
    const JSONValue encoded = toJSON(minimal);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *encoded.objectValue())
        keys.push_back(key);
    // Sorted so that the test fixes which keys are written and not their order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "deviceID", "kind", "label", "pairedAt",
                                              "scope", "staticPublicKey"}));
}

// The rules both stores follow; for the file store, whether the operation wrote.
TEST(PairedDeviceStoreTests, TombstoneAndUpsertRules) {
    enum class Op { upsert, tombstone, removeTombstone, remove };
    // A tie goes to the revocation. With a device paired at 10, a tombstone at 9 is ignored and
    // one at 10 removes it. With a tombstone at 10, an upsert paired at 11 clears it, while one
    // paired at 10 is stored beside it. Between two tombstones the later one stays.
    const struct {
        const char* what;
        std::optional<double> storedPairedAt;  // a device "d" stored, paired then
        std::optional<double> storedRevokedAt; // a tombstone of "d" stored, revoked then
        Op op;
        // Not used by remove and removeTombstone, whose cases pass 0.
        double at; // the pairedAt of the upserted device or the revokedAt of the tombstone
        bool deviceAfter;
        // Empty when no tombstone may be left after the operation.
        std::optional<double> tombstoneAfter;
        // Checked on the file store only.
        bool writes;
    } cases[] = {
        {"upsert paired after the revocation drops it", std::nullopt, 10, Op::upsert, 11, true, std::nullopt,
         true},
        {"upsert paired at the revocation keeps it", std::nullopt, 10, Op::upsert, 10, true, 10, true},
        {"revocation before the pairing changes nothing", 10, std::nullopt, Op::tombstone, 9, true,
         std::nullopt, false},
        {"revocation at the pairing removes the device", 10, std::nullopt, Op::tombstone, 10, false, 10,
         true},
        {"same revocation again removes a device stored beside it", 5, 10, Op::tombstone, 10, false, 10,
         true},
        {"same revocation again without a device writes nothing", std::nullopt, 10, Op::tombstone, 10, false,
         10, false},
        {"an earlier revocation keeps the stored one", std::nullopt, 10, Op::tombstone, 8, false, 10, false},
        {"a later revocation replaces the stored one", std::nullopt, 10, Op::tombstone, 12, false, 12, true},
        {"removing no tombstone writes nothing", 5, std::nullopt, Op::removeTombstone, 0, true, std::nullopt,
         false},
        {"removing a tombstone", std::nullopt, 10, Op::removeTombstone, 0, false, std::nullopt, true},
        {"removing an unknown device still writes", std::nullopt, std::nullopt, Op::remove, 0, false,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PairedDevice> devices;
        std::vector<MeshTombstone> tombstones;
        if (c.storedPairedAt) devices.push_back(pairedPhone("d", *c.storedPairedAt));
        if (c.storedRevokedAt) tombstones.push_back(pairedRevoked("d", *c.storedRevokedAt));

        testing::TempDir dir;
        const fs::path url = dir.path / "paired-devices.json";
        {
            FilePairedDeviceStore seed(url);
            // Tombstones go in before devices. In the case with a pairing at 5 and a revocation at
            // 10, the upsert leaves the tombstone alone and both are stored; the other way round,
            // the tombstone would remove the device and the starting state would be lost.
            for (const auto& t : tombstones)
                seed.tombstone(t);
            for (const auto& d : devices)
                seed.upsert(d);
        }
        FilePairedDeviceStore file(url);
        InMemoryPairedDeviceStore memory(devices, tombstones);
        // Makes sure that seeding gave the intended starting state, so that a later failure
        // belongs to the operation under test.
        ASSERT_EQ(file.all().size(), devices.size());
        ASSERT_EQ(file.tombstones().size(), tombstones.size());
        // Taken right before the one operation under test. A file system may hand out a freed
        // inode number again, so over several writes an equal number would prove nothing. Where
        // nothing was seeded this is 0, and the remove of an unknown device is seen as the file
        // appearing.
        const ino_t before = pairedFileInode(url);
        // The casts give both pointers one type, without which the braced list could not be
        // deduced.
        for (PairedDeviceStore* store :
             {static_cast<PairedDeviceStore*>(&file), static_cast<PairedDeviceStore*>(&memory)}) {
            switch (c.op) {
            case Op::upsert:
                store->upsert(pairedPhone("d", c.at));
                break;
            case Op::tombstone:
                store->tombstone(pairedRevoked("d", c.at));
                break;
            case Op::removeTombstone:
                store->removeTombstone("d");
                break;
            case Op::remove:
                store->remove("d");
                break;
            }
            EXPECT_EQ(store->device("d").has_value(), c.deviceAfter);
            EXPECT_EQ(store->isTombstoned("d"), c.tombstoneAfter.has_value());
            // The second condition keeps front() off an empty list when the expectation above has
            // already failed.
            if (c.tombstoneAfter && store->isTombstoned("d"))
                EXPECT_EQ(store->tombstones().front().revokedAt,
                          Date::fromReferenceSeconds(*c.tombstoneAfter));
        }
        EXPECT_EQ(pairedFileInode(url) != before, c.writes);
        // What was written is what a new store reads.
        FilePairedDeviceStore reopened(url);
        EXPECT_EQ(reopened.all(), file.all());
        EXPECT_EQ(reopened.tombstones(), file.tombstones());
    }
}

TEST(PairedDeviceStoreTests, InMemorySeedKeepsTheLaterEntryOfAnID) {
    // Both lists name one ID twice: "a" is paired at 1 and then 2, and "x" is revoked at 1 and
    // then 3. The second entry of each must remain.
    InMemoryPairedDeviceStore store({pairedPhone("a", 1), pairedPhone("a", 2)},
                                    {pairedRevoked("x", 1), pairedRevoked("x", 3)});
    EXPECT_EQ(store.device("a")->pairedAt, Date::fromReferenceSeconds(2));
    EXPECT_EQ(store.tombstones().front().revokedAt, Date::fromReferenceSeconds(3));
}

// Two threads that each change one field of one device, over and over: neither loses the
// other's writes, and a change that says it changed nothing writes nothing.
TEST(PairedDeviceStoreTests, AnUpdateKeepsWhatAnotherThreadWroteMeanwhile) {
    testing::TempDir dir;
    const fs::path file = dir.path / "paired-devices.json";
    FilePairedDeviceStore store(file);
    store.upsert(pairedPhone("d", 1));
    // The result says whether the device was found. The change function here would return true,
    // yet an unknown ID still gives false and no device is created.
    EXPECT_FALSE(store.update("missing", [](PairedDevice&) { return true; }));
    EXPECT_FALSE(store.device("missing"));

    constexpr int rounds = 400;
    // This thread is the only writer of the token, and the loop below the only writer of the
    // label. If update read a device and stored it back without excluding the other thread, a
    // label change that had read token 399 could put it back after 400 was stored.
    std::thread tokens([&] {
        for (int i = 1; i <= rounds; ++i)
            store.update("d", [&](PairedDevice& device) {
                device.relayMembershipToken = std::to_string(i);
                return true;
            });
    });
    for (int i = 1; i <= rounds; ++i)
        store.update("d", [&](PairedDevice& device) {
            device.label = "Seen " + std::to_string(i);
            return true;
        });
    // Both loops must be finished before the final values are read, and a std::thread that is
    // destroyed while joinable ends the program.
    tokens.join();
    EXPECT_EQ(store.device("d")->label, "Seen " + std::to_string(rounds));
    EXPECT_EQ(store.device("d")->relayMembershipToken, std::to_string(rounds));
    EXPECT_EQ(FilePairedDeviceStore(file).device("d"), store.device("d")) << "the file has both";

    // The ID is the store's key: a change cannot file the device under another.
    fs::remove(file);
    // True although the function reported no change, because the device exists. With the file
    // deleted just before, a write would show as the file being there again.
    EXPECT_TRUE(store.update("d", [](PairedDevice&) { return false; }));
    EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing written";
    EXPECT_TRUE(store.update("d", [](PairedDevice& device) {
        device.deviceID = "other";
        return true;
    }));
    EXPECT_EQ(pairedDeviceIDs(store), std::vector<std::string>{"d"});
}

// The file names every device with its push and relay tokens: nobody else may read it, not even
// while it is written, and its folder lets nobody else in.
TEST(PairedDeviceStoreTests, FileIsPrivateInAPrivateFolder) {
    testing::TempDir dir;
    // The first folder and its parent do not exist, so the store has to make them. The second
    // exists with mode 0755 and has to be narrowed to 0700.
    for (const fs::path folder : {dir.path / "new" / "nested", dir.path / "open"}) {
        fs::create_directories(dir.path / "open");
        fs::permissions(dir.path / "open", fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
        // With an empty mask the system takes no permission bits away, so the modes checked below
        // come from the store and not from the user's settings. The mask belongs to the whole
        // process, which is why it is put back before the checks.
        const ::mode_t oldMask = ::umask(0);
        FilePairedDeviceStore store(folder / "paired-devices.json");
        PairedDevice device = pairedPhone("t", 1);
        device.relayMembershipToken = "member.secret";
        store.upsert(device);
        ::umask(oldMask);
        EXPECT_EQ(pairedFileMode(folder / "paired-devices.json"), 0600u) << folder;
        EXPECT_EQ(pairedFileMode(folder), 0700u) << folder;
    }
}

TEST(PairedDeviceStoreTests, AFolderThatCannotBeMadeKeepsTheStoreWorkingInMemoryWithoutLoggingTokens) {
    testing::TempDir dir;
    const fs::path url = dir.path / "blocked" / "paired-devices.json";
    // Created before the store, so that messages logged while the store is being built are
    // captured too.
    CapturedLog log;
    {
        // A plain file takes the folder's name, so creating the folder fails whatever rights the
        // test runs with.
        dir.write("blocked", "a file where the folder should be");
        FilePairedDeviceStore store(url);
        PairedDevice device = pairedPhone("t", 1);
        device.pushToken = "push-token-value";
        device.relayMembershipToken = "relay.secret-value";
        store.upsert(device);
        EXPECT_EQ(store.device("t"), device);
    }
    // Without at least one record the loop below would pass without having checked anything.
    ASSERT_FALSE(log.records().empty());
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("push-token-value"), std::string::npos);
        // Searches for the tail of the relay token only, so a message that logs just the part
        // after the dot is caught as well.
        EXPECT_EQ(record.message.find("secret-value"), std::string::npos);
    }
    // Once the folder can be made, a reopened store shows what the file held: nothing.
    fs::remove(dir.path / "blocked");
    EXPECT_TRUE(FilePairedDeviceStore(url).all().empty());
}

} // namespace
} // namespace morvane
