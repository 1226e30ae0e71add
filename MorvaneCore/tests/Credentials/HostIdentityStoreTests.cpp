#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Credentials/SecretServiceSession.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/SecretServiceKeychain.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using IdentityBytes = std::vector<std::uint8_t>;

// A keychain over another that counts writes, can refuse them, can forget what it was given (a
// store that takes writes and gives nothing back) and can slow its reads down to widen races.
class IdentityTestKeychain final : public Keychain {
public:
    explicit IdentityTestKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}

    std::optional<IdentityBytes> copy(const KeychainQuery& query) override {
        if (slowReads) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (forgets) return std::nullopt;
        return inner_->copy(query);
    }
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override {
        ++writes;
        if (refuses) return keychainNotAvailable;
        return inner_->set(query, label);
    }
    KeychainStatus remove(const KeychainQuery& query) override { return inner_->remove(query); }

    std::atomic<int> writes = 0;
    bool refuses = false;
    bool forgets = false;
    bool slowReads = false;

private:
    std::shared_ptr<Keychain> inner_;
};

class HostIdentityStoreTests : public ::testing::Test {
protected:
    testing::TempDir dir{"morvane-identity"};
    std::shared_ptr<FileKeychain> files = std::make_shared<FileKeychain>(dir.path / "Secrets");
    std::shared_ptr<IdentityTestKeychain> keychain = std::make_shared<IdentityTestKeychain>(files);
    HostIdentityStore store{keychain};
};

TEST_F(HostIdentityStoreTests, CreatesOnceThenReadsTheSameIdentity) {
    const DeviceIdentity first = store.loadOrCreate();
    EXPECT_EQ(keychain->writes, 1);
    const auto stored = files->copy(HostIdentityStore::identityQuery());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, first.exportRaw());

    const DeviceIdentity again = HostIdentityStore(keychain).loadOrCreate();
    EXPECT_EQ(keychain->writes, 1);
    EXPECT_EQ(again.staticPublicKey(), first.staticPublicKey());
    EXPECT_EQ(again.signingPublicKey(), first.signingPublicKey());

    // The first 32 bytes are the key-agreement private key itself.
    const auto staticKey = X25519PrivateKey::fromRaw(std::span(*stored).first(32));
    EXPECT_EQ(IdentityBytes(staticKey.publicKey().begin(), staticKey.publicKey().end()),
              first.staticPublicKey());
}

TEST_F(HostIdentityStoreTests, BytesThatAreNoIdentityAreReplaced) {
    for (std::size_t size : {0u, 63u, 65u}) {
        ASSERT_EQ(files->set(HostIdentityStore::identityQuery().withData(IdentityBytes(size, 1)), "x"),
                  keychainSuccess);
        const DeviceIdentity fresh = store.loadOrCreate();
        EXPECT_EQ(files->copy(HostIdentityStore::identityQuery()), fresh.exportRaw()) << size;
    }
}

TEST_F(HostIdentityStoreTests, ResetGivesANewIdentity) {
    const auto before = store.loadOrCreate().staticPublicKey();
    store.reset();
    EXPECT_FALSE(files->copy(HostIdentityStore::identityQuery()));
    EXPECT_NE(store.loadOrCreate().staticPublicKey(), before);
}

// A keychain that cannot keep the identity must not yield one that lives only as long as the
// process: every start would make another host identifier.
TEST_F(HostIdentityStoreTests, AKeychainThatCannotKeepTheIdentityFailsLoudly) {
    keychain->refuses = true;
    EXPECT_THROW(store.loadOrCreate(), HostIdentityUnavailable);
    keychain->refuses = false;
    keychain->forgets = true;
    EXPECT_THROW(store.loadOrCreate(), HostIdentityUnavailable);
}

// A stand-in Secret Service whose reads say "none" or "cannot be read" as told, and which takes
// every write.
class IdentityServiceStandIn final : public Keychain {
public:
    std::optional<IdentityBytes> copy(const KeychainQuery& query) override { return read(query).secret(); }
    KeychainRead read(const KeychainQuery&) override {
        return unreadable ? KeychainRead::unreadable() : KeychainRead::absent();
    }
    KeychainStatus set(const KeychainQuery&, const std::string&) override {
        ++writes;
        return keychainSuccess;
    }
    KeychainStatus remove(const KeychainQuery&) override { return keychainSuccess; }

    bool unreadable = false;
    std::atomic<int> writes = 0;
};

// A keychain that cannot say whether it holds the identity may hold it: no new one is made
// (nor stored over it, nor the file copy removed), even where the write would be taken.
TEST_F(HostIdentityStoreTests, AKeychainThatCannotBeReadGetsNoNewIdentity) {
    const IdentityBytes stored = store.loadOrCreate().exportRaw();
    // A folder where the item's file should be: something is there, and it cannot be read.
    const auto itemFile = dir.path / "Secrets" / FileKeychain::fileName(HostIdentityStore::identityQuery());
    const struct {
        const char* what;
        bool serviceUnreadable;
        bool fileUnreadable;
    } cases[] = {
        {"the Secret Service cannot be read, the file store holds the identity", true, false},
        {"the Secret Service holds none, the file store's item cannot be read", false, true},
        {"neither can be read", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(itemFile);
        if (c.fileUnreadable) {
            std::filesystem::create_directory(itemFile);
        } else {
            ASSERT_EQ(files->set(HostIdentityStore::identityQuery().withData(stored), "x"), keychainSuccess);
        }
        auto service = std::make_shared<IdentityServiceStandIn>();
        service->unreadable = c.serviceUnreadable;
        HostIdentityStore gateway(std::make_shared<KeychainOwnedAccess>(service, files));
        if (c.fileUnreadable) {
            EXPECT_THROW(gateway.loadOrCreate(), HostIdentityUnavailable);
            EXPECT_EQ(service->writes, 0);
            EXPECT_TRUE(std::filesystem::is_directory(itemFile));
        } else {
            // The copy the file store holds is the identity, whatever the Secret Service says.
            EXPECT_EQ(gateway.loadOrCreate().exportRaw(), stored);
        }
    }
    // And alone: a store whose reads fail while its writes pass.
    auto service = std::make_shared<IdentityServiceStandIn>();
    service->unreadable = true;
    EXPECT_THROW(HostIdentityStore(service).loadOrCreate(), HostIdentityUnavailable);
    EXPECT_EQ(service->writes, 0);
}

TEST_F(HostIdentityStoreTests, FirstCallsAtOnceMakeOneIdentity) {
    keychain->slowReads = true;
    std::mutex mutex;
    std::set<IdentityBytes> keys;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto key = HostIdentityStore(keychain).loadOrCreate().staticPublicKey();
            std::lock_guard lock(mutex);
            keys.insert(std::move(key));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(keychain->writes, 1);
}

TEST_F(HostIdentityStoreTests, ThroughTheSecretService) {
    testing::SecretServiceSession session;
    auto gateway = std::make_shared<KeychainOwnedAccess>(SecretServiceKeychain::create(), files);
    const DeviceIdentity identity = HostIdentityStore(gateway).loadOrCreate();
    // The item of the account alone, no service, holding the 64 bytes; nothing in the file store.
    const auto lookup = session.secretTool({"lookup", "account", std::string(HostIdentityStore::account)});
    EXPECT_EQ(lookup.exitCode, 0) << lookup.error;
    EXPECT_EQ(lookup.output.size(), 64u);
    EXPECT_FALSE(files->copy(HostIdentityStore::identityQuery()));
    EXPECT_EQ(HostIdentityStore(gateway).loadOrCreate().staticPublicKey(), identity.staticPublicKey());

    // Locked, the Secret Service gives nothing and takes nothing: that is no absent identity.
    session.lockDefaultCollection();
    EXPECT_THROW(HostIdentityStore(gateway).loadOrCreate(), HostIdentityUnavailable);
}

TEST_F(HostIdentityStoreTests, AnIdentityLeftInTheFileStoreIsTheOneTheSecretServiceTakesOver) {
    const DeviceIdentity headless = store.loadOrCreate();
    testing::SecretServiceSession session;
    auto gateway = std::make_shared<KeychainOwnedAccess>(SecretServiceKeychain::create(), files);
    EXPECT_EQ(HostIdentityStore(gateway).loadOrCreate().staticPublicKey(), headless.staticPublicKey());
    EXPECT_FALSE(files->copy(HostIdentityStore::identityQuery()));
    EXPECT_EQ(
        session.secretTool({"lookup", "account", std::string(HostIdentityStore::account)}).output.size(),
        64u);
}

} // namespace
} // namespace morvane
