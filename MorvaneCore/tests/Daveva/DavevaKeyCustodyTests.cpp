// Project keys on real files in a private folder, escrowed into the file keychain: made once and
// kept private, read back by a later run, recovered when the file is gone, a file that holds no
// key kept aside instead of written over, a failed escrow remembered across runs, the keys
// another computer made apart kept beside this one's own, and a new key to seal with that keeps
// the one it replaces.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* davevaKeyTestProject = "6B1E2C3D-4F5A-4B6C-8D7E-9F0A1B2C3D4E";

// The file keychain, refusing every write while `refuse` is set and unable to read (as a
// locked keychain is) while `unreadable` is.
class DavevaKeyTestKeychain final : public Keychain {
public:
    explicit DavevaKeyTestKeychain(fs::path folder) : files_(std::move(folder)) {}
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return read(query).secret();
    }
    KeychainRead read(const KeychainQuery& query) override {
        if (unreadable) return KeychainRead::unreadable();
        return files_.read(query);
    }
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override {
        ++writes;
        if (refuse) return keychainNotAvailable;
        return files_.set(query, label);
    }
    KeychainStatus remove(const KeychainQuery& query) override { return files_.remove(query); }

    std::atomic<bool> refuse = false;
    std::atomic<bool> unreadable = false;
    std::atomic<int> writes = 0;

private:
    FileKeychain files_;
};

struct DavevaKeyCustodyTest : ::testing::Test {
    testing::TempDir tmp{"daveva-keys"};
    fs::path root = tmp.path / "daveva";
    std::shared_ptr<DavevaKeyTestKeychain> keychain =
        std::make_shared<DavevaKeyTestKeychain>(tmp.path / "keychain");

    // A custody as one run of the application makes it.
    std::unique_ptr<DavevaKeyCustody> custody() const {
        return std::make_unique<DavevaKeyCustody>(root, DavevaKeyEscrow::escrowInto(keychain),
                                                  DavevaKeyEscrow::recoverFrom(keychain));
    }
    fs::path keyFile() const { return root / "keys" / (std::string(davevaKeyTestProject) + ".key"); }
    std::optional<DavevaCrypto::ProjectKey>
    escrowed(const std::string& account = davevaKeyTestProject) const {
        return DavevaKeyEscrow::recover(*keychain, account);
    }
};

std::vector<std::uint8_t> davevaKeyTestFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void davevaKeyTestWrite(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned davevaKeyTestMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::uint8_t> davevaKeyTestBytes(const DavevaCrypto::ProjectKey& key) {
    return {key.bytes().begin(), key.bytes().end()};
}

TEST_F(DavevaKeyCustodyTest, AFirstKeyIsMadeOncePrivatelyEscrowedAndReadBackByALaterRun) {
    std::unique_ptr<DavevaKeyCustody> first = custody();
    EXPECT_FALSE(first->key(davevaKeyTestProject));
    EXPECT_FALSE(fs::exists(root)) << "looking a key up writes nothing";

    const DavevaCrypto::ProjectKey made = first->ensureKey(davevaKeyTestProject);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(made));
    EXPECT_EQ(davevaKeyTestMode(keyFile()), 0600u);
    EXPECT_EQ(davevaKeyTestMode(root / "keys"), 0700u);
    EXPECT_EQ(escrowed(), made);
    EXPECT_FALSE(first->escrowPending(davevaKeyTestProject));
    // The account is the upper-case text: another spelling of the UUID names no item.
    EXPECT_FALSE(escrowed("6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"));
    // Any spelling reaches the same key through the custody, and no second one is made.
    EXPECT_EQ(first->ensureKey("6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"), made);
    EXPECT_EQ(keychain->writes.load(), 1);
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "keys"))
        EXPECT_EQ(entry.path(), keyFile()) << "no temporary file stays behind";

    // The cache still answers after the file went; a new run reads the file.
    fs::remove(keyFile());
    EXPECT_EQ(first->key(davevaKeyTestProject), made);
    davevaKeyTestWrite(keyFile(), davevaKeyTestBytes(made));
    keychain->remove(DavevaKeyEscrow::item(davevaKeyTestProject));
    EXPECT_EQ(custody()->key(davevaKeyTestProject), made);

    EXPECT_FALSE(first->key("not-a-uuid"));
    EXPECT_THROW(first->ensureKey("../../escape"), std::invalid_argument);
}

// A key write cut off by a crash leaves its temporary file, which holds a key: the next run removes
// the stale one, and leaves one young enough to be another custody's write under way.
TEST_F(DavevaKeyCustodyTest, ANewRunSweepsTheTemporaryFilesOfInterruptedWrites) {
    const fs::path stale = root / "keys" / ".tmp-0D5C0C4E-1B7D-4E0B-9C55-3E2F6A0B9D11";
    const fs::path fresh = root / "keys" / ".tmp-7A1F3C2B-2D4E-4F60-8A1B-5C6D7E8F9A0B";
    davevaKeyTestWrite(stale, std::vector<std::uint8_t>(32, 0x17));
    davevaKeyTestWrite(fresh, std::vector<std::uint8_t>(32, 0x18));
    davevaKeyTestWrite(keyFile(), std::vector<std::uint8_t>(32, 0x19));
    const auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(stale, hoursAgo);
    fs::last_write_time(keyFile(), hoursAgo);

    const std::unique_ptr<DavevaKeyCustody> run = custody();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(davevaKeyTestFile(keyFile()), std::vector<std::uint8_t>(32, 0x19));
}

TEST_F(DavevaKeyCustodyTest, AMissingKeyFileIsRecoveredFromEscrowAndWrittenAgain) {
    const DavevaCrypto::ProjectKey made = custody()->ensureKey(davevaKeyTestProject);
    fs::remove_all(root);

    std::unique_ptr<DavevaKeyCustody> later = custody();
    EXPECT_EQ(later->key(davevaKeyTestProject), made);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(made));
    EXPECT_EQ(davevaKeyTestMode(keyFile()), 0600u);
    EXPECT_EQ(keychain->writes.load(), 1) << "a recovered key is not escrowed again";

    // An item of another length is no key: nothing is recovered from it.
    fs::remove_all(root);
    keychain->set(DavevaKeyEscrow::item(davevaKeyTestProject).withData(std::vector<std::uint8_t>(31, 7)),
                  "test");
    EXPECT_THROW(escrowed(), DavevaCryptoError);
    EXPECT_FALSE(custody()->key(davevaKeyTestProject));
}

// An escrow that cannot be read may hold the project's key: no fresh key is made (and escrowed
// over it) while the key file is missing or holds no key, and the escrowed key comes back once
// the keychain can be read again.
TEST_F(DavevaKeyCustodyTest, NoFreshKeyIsMadeWhileTheEscrowCannotBeRead) {
    const DavevaCrypto::ProjectKey made = custody()->ensureKey(davevaKeyTestProject);
    const struct {
        const char* what;
        std::optional<std::vector<std::uint8_t>> keyFileBytes; // none: no key file
    } cases[] = {
        {"no key file", std::nullopt},
        {"a key file that holds no key", std::vector<std::uint8_t>(5, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        if (c.keyFileBytes) davevaKeyTestWrite(keyFile(), *c.keyFileBytes);
        const int writesBefore = keychain->writes.load();
        keychain->unreadable = true;
        EXPECT_THROW(custody()->ensureKey(davevaKeyTestProject), std::runtime_error);
        EXPECT_EQ(keychain->writes.load(), writesBefore);
        if (c.keyFileBytes) {
            EXPECT_EQ(davevaKeyTestFile(keyFile()), *c.keyFileBytes) << "left where it was";
        } else {
            EXPECT_FALSE(fs::exists(keyFile()));
        }
        keychain->unreadable = false;
        EXPECT_EQ(escrowed(), made);
        EXPECT_EQ(custody()->ensureKey(davevaKeyTestProject), made);
    }
}

// Whatever a key file holds that is no key may be the only copy of one: it is moved aside and
// reported, never written over, and only the next call makes a fresh key.
TEST_F(DavevaKeyCustodyTest, AKeyFileThatHoldsNoKeyIsKeptAsideNotReplaced) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes; // empty with `folder`
        bool folder = false;
    };
    const std::vector<Case> cases = {
        {"31 bytes", std::vector<std::uint8_t>(31, 0xA1)},
        {"33 bytes", std::vector<std::uint8_t>(33, 0xB2)},
        {"empty", {}},
        {"a folder", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        if (c.folder)
            fs::create_directories(keyFile() / "inside");
        else
            davevaKeyTestWrite(keyFile(), c.bytes);

        std::unique_ptr<DavevaKeyCustody> run = custody();
        EXPECT_FALSE(run->key(davevaKeyTestProject));
        try {
            run->ensureKey(davevaKeyTestProject);
            ADD_FAILURE() << "a fresh key was made over the file";
        } catch (const DavevaKeyFileError& error) {
            EXPECT_EQ(error.projectUUID(), davevaKeyTestProject);
            const fs::path aside =
                root / "keys" / "quarantine" / (std::string(davevaKeyTestProject) + ".key");
            ASSERT_EQ(error.movedTo(), aside);
            if (c.folder)
                EXPECT_TRUE(fs::is_directory(aside / "inside"));
            else
                EXPECT_EQ(davevaKeyTestFile(aside), c.bytes);
        }
        EXPECT_FALSE(fs::exists(keyFile()));
        EXPECT_EQ(keychain->writes.load(), 0);

        const DavevaCrypto::ProjectKey fresh = run->ensureKey(davevaKeyTestProject);
        EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(fresh));
        keychain->remove(DavevaKeyEscrow::item(davevaKeyTestProject));
        keychain->writes = 0;
    }

    // A second bad file goes beside the first, which is kept.
    fs::remove_all(root);
    davevaKeyTestWrite(keyFile(), {1, 2, 3});
    EXPECT_THROW(custody()->ensureKey(davevaKeyTestProject), DavevaKeyFileError);
    davevaKeyTestWrite(keyFile(), {4, 5});
    EXPECT_THROW(custody()->ensureKey(davevaKeyTestProject), DavevaKeyFileError);
    const fs::path aside = root / "keys" / "quarantine" / (std::string(davevaKeyTestProject) + ".key");
    EXPECT_EQ(davevaKeyTestFile(aside), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(davevaKeyTestFile(aside.string() + ".1"), (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(DavevaKeyCustodyTest, TheEscrowsKeyReplacesABadFileWhichIsKeptAside) {
    const DavevaCrypto::ProjectKey escrowedKey(std::vector<std::uint8_t>(32, 0x5C));
    DavevaKeyEscrow::escrow(*keychain, escrowedKey, davevaKeyTestProject);
    davevaKeyTestWrite(keyFile(), std::vector<std::uint8_t>(31, 0x11));

    EXPECT_EQ(custody()->key(davevaKeyTestProject), escrowedKey);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(escrowedKey));
    EXPECT_EQ(davevaKeyTestFile(root / "keys" / "quarantine" / (std::string(davevaKeyTestProject) + ".key")),
              std::vector<std::uint8_t>(31, 0x11));
}

TEST_F(DavevaKeyCustodyTest, AFailedEscrowIsRememberedOnDiskAndRetriedUntilItSucceeds) {
    keychain->refuse = true;
    std::unique_ptr<DavevaKeyCustody> first = custody();
    const DavevaCrypto::ProjectKey made = first->ensureKey(davevaKeyTestProject);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(made)) << "the key serves without its escrow";
    EXPECT_TRUE(first->escrowPending(davevaKeyTestProject));
    EXPECT_FALSE(escrowed());

    // Still refused: still pending, tried again on each call.
    EXPECT_EQ(first->ensureKey(davevaKeyTestProject), made);
    EXPECT_EQ(keychain->writes.load(), 2);
    EXPECT_TRUE(first->escrowPending(davevaKeyTestProject));

    // A later run knows of the failure from the disk alone and retries it.
    keychain->refuse = false;
    std::unique_ptr<DavevaKeyCustody> later = custody();
    EXPECT_TRUE(later->escrowPending(davevaKeyTestProject));
    EXPECT_EQ(later->key(davevaKeyTestProject), made);
    EXPECT_EQ(keychain->writes.load(), 2) << "a lookup alone does not escrow";
    EXPECT_EQ(later->ensureKey(davevaKeyTestProject), made);
    EXPECT_EQ(escrowed(), made);
    EXPECT_FALSE(later->escrowPending(davevaKeyTestProject));
    EXPECT_FALSE(custody()->escrowPending(davevaKeyTestProject));
    EXPECT_EQ(later->ensureKey(davevaKeyTestProject), made);
    EXPECT_EQ(keychain->writes.load(), 3) << "an escrowed key is not escrowed again";

    // Without an escrow installed nothing is ever pending.
    DavevaKeyCustody bare(tmp.path / "bare");
    bare.ensureKey(davevaKeyTestProject);
    EXPECT_FALSE(bare.escrowPending(davevaKeyTestProject));
}

TEST_F(DavevaKeyCustodyTest, ConcurrentFirstCallsMakeOneKey) {
    std::unique_ptr<DavevaKeyCustody> shared = custody();
    std::vector<DavevaCrypto::ProjectKey> keys(8, DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 0)));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = shared->ensureKey(davevaKeyTestProject); });
    for (std::thread& thread : threads)
        thread.join();
    for (const DavevaCrypto::ProjectKey& key : keys)
        EXPECT_EQ(key, keys.front());
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(keys.front()));
    EXPECT_EQ(keychain->writes.load(), 1);
}

// A key another computer carried here: taken through the escrow where this computer has none,
// never in place of one it holds (in its file, its escrow or an unusable file kept aside) but
// beside it, and listed with the projects whose keys this computer can hand on.
TEST_F(DavevaKeyCustodyTest, ACarriedKeyIsTakenThroughTheEscrowOnlyWhereThisComputerHasNone) {
    using Carried = DavevaKeyCustody::CarriedKey;
    const DavevaCrypto::ProjectKey carried = DavevaCrypto::ProjectKey::random();
    {
        std::unique_ptr<DavevaKeyCustody> fresh = custody();
        EXPECT_TRUE(fresh->projectUUIDs().empty());
        EXPECT_EQ(fresh->adoptCarriedKey(carried, "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"), Carried::adopted);
        EXPECT_EQ(escrowed(), carried);
        EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(carried));
        EXPECT_EQ(davevaKeyTestMode(keyFile()), 0600u);
        EXPECT_EQ(fresh->adoptCarriedKey(carried, davevaKeyTestProject), Carried::alreadyHeld);
        EXPECT_EQ(fresh->projectUUIDs(), std::vector<std::string>{davevaKeyTestProject});
        EXPECT_THROW(fresh->adoptCarriedKey(carried, "not a project"), std::invalid_argument);
    }

    // Another key for a project this computer holds a key of, wherever it holds it: the own key
    // stays the one that seals, the other is kept beside it to open with.
    const DavevaCrypto::ProjectKey other = DavevaCrypto::ProjectKey::random();
    EXPECT_EQ(custody()->adoptCarriedKey(other, davevaKeyTestProject), Carried::keptBeside) << "in its file";
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(carried));
    fs::remove(keyFile());
    const DavevaCrypto::ProjectKey third = DavevaCrypto::ProjectKey::random();
    EXPECT_EQ(custody()->adoptCarriedKey(third, davevaKeyTestProject), Carried::keptBeside)
        << "in its escrow";
    EXPECT_EQ(escrowed(), carried);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(carried)) << "recovered, not replaced";
    EXPECT_EQ(custody()->adoptCarriedKey(other, davevaKeyTestProject), Carried::alreadyHeld) << "sent again";
    EXPECT_EQ(custody()->adoptCarriedKey(carried, davevaKeyTestProject), Carried::alreadyHeld) << "its own";
    {
        // A later run reads the ring back, each file private.
        std::unique_ptr<DavevaKeyCustody> later = custody();
        const std::optional<DavevaCrypto::KeyRing> ring = later->keyRing(davevaKeyTestProject);
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->sealing, carried);
        ASSERT_EQ(ring->alsoOpens.size(), 2u);
        EXPECT_NE(std::find(ring->alsoOpens.begin(), ring->alsoOpens.end(), other), ring->alsoOpens.end());
        EXPECT_NE(std::find(ring->alsoOpens.begin(), ring->alsoOpens.end(), third), ring->alsoOpens.end());
        EXPECT_EQ(later->key(davevaKeyTestProject), carried);
        EXPECT_EQ(later->projectUUIDs(), std::vector<std::string>{davevaKeyTestProject});
        const fs::path others = root / "keys" / "others" / davevaKeyTestProject;
        EXPECT_EQ(davevaKeyTestMode(others), 0700u);
        for (const auto& entry : fs::directory_iterator(others))
            EXPECT_EQ(davevaKeyTestMode(entry.path()), 0600u) << entry.path();

        // What either other computer sealed opens here; what this one seals opens under its own key.
        const std::vector<std::uint8_t> text{'w', 'o', 'r', 'k'};
        const DavevaCrypto crypto(*ring);
        for (const DavevaCrypto::ProjectKey& sender : {other, third})
            EXPECT_EQ(crypto.open(DavevaCrypto(sender).seal(text).ciphertext), text);
        const DavevaCrypto::Sealed own = crypto.seal(text);
        EXPECT_EQ(own, DavevaCrypto(carried).seal(text));
        EXPECT_EQ(DavevaCrypto(carried).open(own.ciphertext), text);
        EXPECT_THROW(crypto.open(DavevaCrypto(DavevaCrypto::ProjectKey::random()).seal(text).ciphertext),
                     DavevaCryptoError);
    }

    // An escrow that cannot be read may hold the project's key: nothing is taken meanwhile.
    fs::remove(keyFile());
    keychain->unreadable = true;
    EXPECT_EQ(custody()->adoptCarriedKey(other, davevaKeyTestProject), Carried::kept);
    EXPECT_FALSE(fs::exists(keyFile()));
    keychain->unreadable = false;

    // Without an escrow the key file is the only copy, and an unusable one is kept aside first.
    DavevaKeyCustody bare(tmp.path / "bare");
    const fs::path bareFile = tmp.path / "bare" / "keys" / (std::string(davevaKeyTestProject) + ".key");
    davevaKeyTestWrite(bareFile, {1, 2, 3});
    EXPECT_EQ(bare.adoptCarriedKey(other, davevaKeyTestProject), Carried::adopted);
    EXPECT_EQ(davevaKeyTestFile(bareFile), davevaKeyTestBytes(other));
    EXPECT_EQ(davevaKeyTestFile(tmp.path / "bare" / "keys" / "quarantine" /
                                (std::string(davevaKeyTestProject) + ".key")),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(bare.key(davevaKeyTestProject), other);
}

TEST_F(DavevaKeyCustodyTest, ANewKeySealsFromNowOnAndTheKeysItReplacesStillOpen) {
    const std::vector<std::uint8_t> text{'c', 'o', 'p', 'y'};
    const DavevaCrypto::ProjectKey first = custody()->ensureKey(davevaKeyTestProject);
    const DavevaCrypto::ProjectKey fromAnother = DavevaCrypto::ProjectKey::random();
    ASSERT_EQ(custody()->adoptCarriedKey(fromAnother, davevaKeyTestProject),
              DavevaKeyCustody::CarriedKey::keptBeside);

    std::optional<DavevaCrypto::ProjectKey> second;
    std::optional<DavevaCrypto::ProjectKey> third;
    {
        std::unique_ptr<DavevaKeyCustody> run = custody();
        second = run->rotateKey(davevaKeyTestProject);
        ASSERT_TRUE(second);
        EXPECT_NE(*second, first);
        // Served at once, from the same custody, to whatever seals next.
        EXPECT_EQ(run->key(davevaKeyTestProject), second);
        EXPECT_EQ(run->keyRing(davevaKeyTestProject)->sealing, *second);
        third = run->rotateKey("6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
        ASSERT_TRUE(third);
        EXPECT_NE(*third, *second);
    }

    // A later run seals with the newest, escrowed and in the key file, and opens with every key
    // the project had.
    std::unique_ptr<DavevaKeyCustody> later = custody();
    const std::optional<DavevaCrypto::KeyRing> ring = later->keyRing(davevaKeyTestProject);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->sealing, *third);
    EXPECT_EQ(escrowed(), third);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(*third));
    EXPECT_EQ(ring->alsoOpens.size(), 3u);
    for (const DavevaCrypto::ProjectKey& old : {first, fromAnother, *second})
        EXPECT_NE(std::find(ring->alsoOpens.begin(), ring->alsoOpens.end(), old), ring->alsoOpens.end());
    const DavevaCrypto crypto(*ring);
    for (const DavevaCrypto::ProjectKey& old : {first, fromAnother, *second})
        EXPECT_EQ(crypto.open(DavevaCrypto(old).seal(text).ciphertext), text);
    // What is sealed now opens under none of the keys a removed computer may hold.
    const DavevaCrypto::Sealed sealed = crypto.seal(text);
    for (const DavevaCrypto::ProjectKey& old : {first, fromAnother, *second})
        EXPECT_THROW(DavevaCrypto(old).open(sealed.ciphertext), DavevaCryptoError);
    for (const auto& entry : fs::directory_iterator(root / "keys" / "others" / davevaKeyTestProject))
        EXPECT_EQ(davevaKeyTestMode(entry.path()), 0600u) << entry.path();

    // A project without a key gets none; a text that is no project is refused.
    EXPECT_EQ(later->rotateKey("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), std::nullopt);
    EXPECT_FALSE(later->key("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    EXPECT_THROW(later->rotateKey("not a project"), std::invalid_argument);
}

TEST_F(DavevaKeyCustodyTest, AKeyThatCannotBeKeptBesideANewOneGoesOnSealing) {
    const DavevaCrypto::ProjectKey first = custody()->ensureKey(davevaKeyTestProject);
    // Something that is no folder where the replaced key would be kept.
    davevaKeyTestWrite(root / "keys" / "others", {0});
    std::unique_ptr<DavevaKeyCustody> run = custody();
    EXPECT_EQ(run->rotateKey(davevaKeyTestProject), std::nullopt);
    EXPECT_EQ(run->key(davevaKeyTestProject), first);
    EXPECT_EQ(davevaKeyTestFile(keyFile()), davevaKeyTestBytes(first));
    EXPECT_EQ(escrowed(), first);
}

} // namespace
} // namespace morvane
