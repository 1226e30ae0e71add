#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/SecretServiceKeychain.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "SecretServiceSession.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::secretBytes;
using testing::SecretServiceSession;
using testing::TempDir;
namespace fs = std::filesystem;

std::optional<std::string> asText(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

KeychainQuery item(std::optional<std::string> service, std::optional<std::string> account) {
    return {std::move(service), std::move(account), std::nullopt};
}

unsigned mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// An environment variable set for one test and put back after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------------
// The behaviour both stores share, run over each.

enum class StoreKind { file, secretService };

class KeychainStoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::file) {
            keychain = std::make_shared<FileKeychain>(folder.path / "Secrets");
        } else {
            session = std::make_unique<SecretServiceSession>();
            keychain = SecretServiceKeychain::create();
        }
    }

    TempDir folder{"morvane-keychain"};
    std::unique_ptr<SecretServiceSession> session;
    std::shared_ptr<Keychain> keychain;
};

TEST_P(KeychainStoreTest, ItemsRoundTripAndStayApartByServiceAndAccount) {
    // Each item names a different thing; a store that keyed by service alone, or joined the
    // two parts without telling an absent one apart from the other, would mix some of them up.
    const std::string binary("\x00\xff\xfe{not json\x80", 12);
    struct Case {
        KeychainQuery query;
        std::string secret;
    } cases[] = {
        {item("xyz.ferrowind.morvane.credentials", "claude-oauth"), R"({"accessToken":"A1"})"},
        {item("xyz.ferrowind.morvane.credentials", "other"), "second account, same service"},
        {item("shared", std::nullopt), "service only"},
        {item(std::nullopt, "shared"), "account only"},
        {item("shared", "shared"), "both parts"},
        {item("binary", "bytes"), binary}, // NULs and bytes that are no UTF-8 come back as they went
        {item("empty", "secret"), ""},
    };
    for (const auto& c : cases)
        ASSERT_EQ(keychain->set(c.query.withData(secretBytes(c.secret)), "label"), keychainSuccess)
            << c.secret;
    for (const auto& c : cases)
        EXPECT_EQ(asText(keychain->copy(c.query)), c.secret);
    EXPECT_EQ(keychain->copy(item("xyz.ferrowind.morvane.credentials", "absent")), std::nullopt);
    EXPECT_EQ(keychain->copy(item("absent", std::nullopt)), std::nullopt);

    // An update replaces the secret of that one item.
    ASSERT_EQ(keychain->set(cases[0].query.withData(secretBytes("updated")), "label"), keychainSuccess);
    EXPECT_EQ(asText(keychain->copy(cases[0].query)), "updated");
    EXPECT_EQ(asText(keychain->copy(cases[1].query)), cases[1].secret);

    // Removal takes that item only, and removing what is not there is no failure.
    EXPECT_EQ(keychain->remove(cases[2].query), keychainSuccess);
    EXPECT_EQ(keychain->copy(cases[2].query), std::nullopt);
    EXPECT_EQ(asText(keychain->copy(cases[3].query)), cases[3].secret);
    EXPECT_EQ(asText(keychain->copy(cases[4].query)), cases[4].secret);
    EXPECT_EQ(keychain->remove(cases[2].query), keychainSuccess);
    EXPECT_EQ(keychain->remove(item("never", "written")), keychainSuccess);
}

TEST_P(KeychainStoreTest, SetWithoutDataIsAParameterErrorAndStoresNothing) {
    const KeychainQuery query = item("service", "account");
    EXPECT_EQ(keychain->set(query, "label"), keychainParamError);
    EXPECT_EQ(keychain->copy(query), std::nullopt);
    ASSERT_EQ(keychain->set(query.withData(secretBytes("kept")), "label"), keychainSuccess);
    EXPECT_EQ(keychain->set(query, "label"), keychainParamError);
    EXPECT_EQ(asText(keychain->copy(query)), "kept");
}

TEST_P(KeychainStoreTest, ConcurrentWritersOfOneItemLeaveOneItem) {
    // Writers on several threads: each write either wins whole or is replaced whole; none fails
    // on another's half-done write, and no second copy of the item appears.
    const KeychainQuery query = item("concurrent", "writers");
    std::vector<std::string> written;
    for (int i = 0; i < 4; ++i)
        written.push_back("secret from writer " + std::to_string(i));
    std::vector<KeychainStatus> statuses(written.size() * 10, keychainSuccess);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < written.size(); ++i)
        threads.emplace_back([&, i] {
            for (std::size_t round = 0; round < 10; ++round)
                statuses[i * 10 + round] = keychain->set(query.withData(secretBytes(written[i])), "label");
        });
    for (auto& thread : threads)
        thread.join();
    for (const KeychainStatus status : statuses)
        EXPECT_EQ(status, keychainSuccess);
    const auto last = asText(keychain->copy(query));
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(std::find(written.begin(), written.end(), *last), written.end()) << *last;
    if (session) {
        const auto found = session->secretTool({"search", "--all", "service", "concurrent"});
        EXPECT_EQ(found.output.find("label = "), found.output.rfind("label = ")) << found.output;
    } else {
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path / "Secrets"), fs::directory_iterator()),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, KeychainStoreTest,
                         ::testing::Values(StoreKind::file, StoreKind::secretService), [](const auto& info) {
                             return info.param == StoreKind::file ? "file" : "secretService";
                         });

// ---------------------------------------------------------------------------------------------
// The Secret Service: what other programs see.

TEST(SecretServiceKeychainTest, AgreesWithSecretToolBothWays) {
    SecretServiceSession session;
    const auto keychain = SecretServiceKeychain::create();

    const auto stored =
        session.secretTool({"store", "--label=x", "service", "S", "account", "A"}, "from the tool");
    ASSERT_EQ(stored.exitCode, 0) << stored.error;
    EXPECT_EQ(asText(keychain->copy(item("S", "A"))), "from the tool");
    // Updating it keeps it one item, the tool's.
    ASSERT_EQ(keychain->set(item("S", "A").withData(secretBytes("updated by us")), "ignored"),
              keychainSuccess);
    EXPECT_EQ(session.secretTool({"lookup", "service", "S", "account", "A"}).output, "updated by us");
    const auto tools = session.secretTool({"search", "--all", "service", "S"});
    EXPECT_EQ(tools.output.find("label = "), tools.output.rfind("label = ")) << tools.output;
    EXPECT_NE(tools.output.find("label = x"), std::string::npos) << tools.output;

    ASSERT_EQ(keychain->set(item("S2", "A2").withData(secretBytes("from us")), "Morvane login"),
              keychainSuccess);
    EXPECT_EQ(session.secretTool({"lookup", "service", "S2", "account", "A2"}).output, "from us");
    const auto ours = session.secretTool({"search", "--all", "service", "S2"});
    EXPECT_NE(ours.output.find("label = Morvane login"), std::string::npos) << ours.output;
    EXPECT_NE(ours.output.find(std::string("schema = ") + SecretServiceKeychain::schemaName),
              std::string::npos)
        << ours.output;

    // A service-only item has no account attribute at all.
    ASSERT_EQ(keychain->set(item("S3", std::nullopt).withData(secretBytes("service only")), "l"),
              keychainSuccess);
    EXPECT_EQ(session.secretTool({"lookup", "service", "S3"}).output, "service only");
    EXPECT_EQ(session.secretTool({"search", "--all", "service", "S3"}).output.find("attribute.account"),
              std::string::npos);

    // What we remove is gone for the tool too; its other items stay.
    EXPECT_EQ(keychain->remove(item("S2", "A2")), keychainSuccess);
    EXPECT_NE(session.secretTool({"lookup", "service", "S2", "account", "A2"}).exitCode, 0);
    EXPECT_EQ(session.secretTool({"lookup", "service", "S", "account", "A"}).output, "updated by us");
}

TEST(SecretServiceKeychainTest, AnItemWithMoreAttributesIsAnotherItem) {
    // The Secret Service finds every item that has at least the attributes asked for; here the
    // service-only query must neither read nor overwrite nor remove the item of one account.
    SecretServiceSession session;
    const auto keychain = SecretServiceKeychain::create();
    ASSERT_EQ(
        session.secretTool({"store", "--label=x", "service", "S", "account", "A"}, "account item").exitCode,
        0);
    EXPECT_EQ(keychain->copy(item("S", std::nullopt)), std::nullopt);
    ASSERT_EQ(keychain->set(item("S", std::nullopt).withData(secretBytes("service item")), "l"),
              keychainSuccess);
    EXPECT_EQ(keychain->remove(item("S", std::nullopt)), keychainSuccess);
    EXPECT_EQ(asText(keychain->copy(item("S", "A"))), "account item");
    EXPECT_EQ(keychain->copy(item("S", std::nullopt)), std::nullopt);
}

TEST(SecretServiceKeychainTest, ALockedCollectionFailsWithoutPrompting) {
    SecretServiceSession session;
    const auto keychain = SecretServiceKeychain::create();
    ASSERT_EQ(keychain->set(item("S", "A").withData(secretBytes("s3cr3t-value")), "l"), keychainSuccess);
    session.lockDefaultCollection();
    // No prompter runs on the test bus: a call that asked to unlock would fail only after
    // trying, or hang; these answer at once.
    CapturedLog log;
    EXPECT_EQ(keychain->copy(item("S", "A")), std::nullopt);
    EXPECT_EQ(keychain->set(item("S", "A").withData(secretBytes("new")), "l"), keychainNotAvailable);
    EXPECT_EQ(keychain->remove(item("S", "A")), keychainNotAvailable);
    EXPECT_FALSE(log.records().empty());
    EXPECT_EQ(session.daemonLog().find("prompt"), std::string::npos) << session.daemonLog();
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos);
}

TEST(SecretServiceKeychainTest, TheSessionBusGoingAwayOnlyMakesItUnavailable) {
    SecretServiceSession session;
    const auto keychain = SecretServiceKeychain::create();
    ASSERT_EQ(keychain->set(item("S", "A").withData(secretBytes("x")), "l"), keychainSuccess);
    session.endBusAbruptly();
    EXPECT_EQ(keychain->copy(item("S", "A")), std::nullopt);
    EXPECT_EQ(keychain->set(item("S", "A").withData(secretBytes("y")), "l"), keychainNotAvailable);
    EXPECT_EQ(keychain->remove(item("S", "A")), keychainNotAvailable);
}

// ---------------------------------------------------------------------------------------------
// The file store on disk.

class FileKeychainTest : public ::testing::Test {
protected:
    fs::path itemPath(const KeychainQuery& query) const {
        return keychain.folder() / FileKeychain::fileName(query);
    }
    fs::path temporaryPath(const KeychainQuery& query) const {
        return keychain.folder() / ("." + FileKeychain::fileName(query) + ".tmp");
    }

    TempDir dir{"morvane-filekeychain"};
    FileKeychain keychain{dir.path / "Morvane" / "Secrets"};
    KeychainQuery query = item("xyz.ferrowind.morvane.credentials", "claude-oauth");
};

TEST_F(FileKeychainTest, FileNamesFollowTheNamingRule) {
    struct Case {
        KeychainQuery query;
        std::string name;
    } cases[] = {
        // "genp\0xyz.ferrowind.morvane.credentials\0claude-oauth"
        {item("xyz.ferrowind.morvane.credentials", "claude-oauth"),
         "Z2VucAB4eXouZmVycm93aW5kLm1vcnZhbmUuY3JlZGVudGlhbHMAY2xhdWRlLW9hdXRo"},
        {item(std::nullopt, "acct"), "Z2VucAAAYWNjdA"}, // no service: the class, two NULs, the account
        {item("svc", std::nullopt), "Z2VucABzdmMA"},    // no account
        {item(std::nullopt, std::nullopt), "Z2VucAAA"}, // "=" padding removed
        {item("\xfb\xff", "?>"), "Z2VucAD7_wA_Pg"},     // "/" and "+" in the URL-safe alphabet
        {item("svc", ""), "Z2VucABzdmMA"},              // an empty part names what an absent one does
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileKeychain::fileName(c.query), c.name);
    // Only the service and account name the file: the data is no part of it.
    EXPECT_EQ(FileKeychain::fileName(cases[0].query.withData(secretBytes("x"))), cases[0].name);
}

TEST_F(FileKeychainTest, ItemsAre0600InA0700FolderWhateverTheUmask) {
    const mode_t old = ::umask(0);
    const KeychainStatus status = keychain.set(query.withData(secretBytes("secret")), "label");
    ::umask(old);
    ASSERT_EQ(status, keychainSuccess);
    EXPECT_EQ(mode(keychain.folder()), 0700u);
    EXPECT_EQ(mode(itemPath(query)), 0600u);
    EXPECT_EQ(dir.read("Morvane/Secrets/" + FileKeychain::fileName(query)), "secret");
    // The write leaves nothing else behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(keychain.folder()), fs::directory_iterator()), 1);
}

TEST_F(FileKeychainTest, AFolderOthersCanReadIsNotWrittenInto) {
    fs::create_directories(keychain.folder());
    fs::permissions(keychain.folder(), fs::perms(0755));
    EXPECT_EQ(keychain.set(query.withData(secretBytes("secret")), "label"), keychainIOError);
    EXPECT_FALSE(fs::exists(itemPath(query)));
}

TEST_F(FileKeychainTest, PlantedLinksAreNeverFollowed) {
    const fs::path victim = dir.write("victim", "not a secret of ours");
    ASSERT_EQ(keychain.set(query.withData(secretBytes("first")), "label"), keychainSuccess);

    // A link in the item's place is not read through, and a write replaces the link itself.
    fs::remove(itemPath(query));
    fs::create_symlink(victim, itemPath(query));
    EXPECT_EQ(keychain.copy(query), std::nullopt);
    ASSERT_EQ(keychain.set(query.withData(secretBytes("second")), "label"), keychainSuccess);
    EXPECT_FALSE(fs::is_symlink(itemPath(query)));
    EXPECT_EQ(asText(keychain.copy(query)), "second");

    // A link where the temporary is made is not written through either.
    fs::create_symlink(victim, temporaryPath(query));
    ASSERT_EQ(keychain.set(query.withData(secretBytes("third")), "label"), keychainSuccess);
    EXPECT_EQ(asText(keychain.copy(query)), "third");
    EXPECT_EQ(mode(itemPath(query)), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporaryPath(query))));

    EXPECT_EQ(dir.read("victim"), "not a secret of ours");
}

TEST_F(FileKeychainTest, ReadsRefuseWhatNoWriteOfOursLeaves) {
    ASSERT_EQ(keychain.set(query.withData(secretBytes("x")), "label"), keychainSuccess);
    const std::string name = "Morvane/Secrets/" + FileKeychain::fileName(query);
    const std::size_t limit = 1 << 20;

    dir.write(name, std::string(limit, 'a'));
    EXPECT_EQ(keychain.copy(query).value_or(std::vector<std::uint8_t>{}).size(), limit);
    dir.write(name, std::string(limit + 1, 'a'));
    EXPECT_EQ(keychain.copy(query), std::nullopt);
    // Nothing is written that could not be read back.
    EXPECT_EQ(keychain.set(query.withData(std::vector<std::uint8_t>(limit + 1, 'b')), "label"),
              keychainIOError);

    // A FIFO in the item's place neither blocks the read nor yields anything.
    fs::remove(itemPath(query));
    ASSERT_EQ(::mkfifo(itemPath(query).c_str(), 0600), 0);
    EXPECT_EQ(keychain.copy(query), std::nullopt);
}

TEST_F(FileKeychainTest, ARemovalThatFailsIsReportedAndLogged) {
    // Something other than a secret file sits where the item would be: it cannot be unlinked.
    fs::create_directories(itemPath(query) / "inside");
    CapturedLog log;
    EXPECT_EQ(keychain.remove(query), keychainIOError);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].category, LogCategory::keychain);
    EXPECT_EQ(log.records()[0].level, LogLevel::error);
    // A store whose folder was never made has nothing to remove.
    EXPECT_EQ(FileKeychain(dir.path / "missing").remove(query), keychainSuccess);
}

// ---------------------------------------------------------------------------------------------
// The gateway over the chosen store.

// A Secret Service stand-in that refuses every write and removal.
class RefusingKeychain final : public Keychain {
public:
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override { return keychainNotAvailable; }
    KeychainStatus remove(const KeychainQuery&) override { return keychainNotAvailable; }
};

class KeychainOwnedAccessTest : public ::testing::Test {
protected:
    TempDir dir{"morvane-owned"};
    std::shared_ptr<FileKeychain> fileStore = std::make_shared<FileKeychain>(dir.path / "Secrets");
    KeychainQuery query = item("xyz.ferrowind.morvane.credentials", "claude-oauth");
};

TEST_F(KeychainOwnedAccessTest, AFileItemMovesIntoTheSecretServiceOnFirstRead) {
    SecretServiceSession session;
    KeychainOwnedAccess access(SecretServiceKeychain::create(), fileStore);
    ASSERT_EQ(fileStore->set(query.withData(secretBytes("from a run without one")), "l"), keychainSuccess);

    EXPECT_EQ(asText(access.copyData(query)), "from a run without one");
    EXPECT_EQ(fileStore->copy(query), std::nullopt);
    EXPECT_FALSE(fs::exists(fileStore->folder() / FileKeychain::fileName(query)));
    EXPECT_EQ(
        session
            .secretTool({"lookup", "service", "xyz.ferrowind.morvane.credentials", "account", "claude-oauth"})
            .output,
        "from a run without one");
    EXPECT_EQ(asText(access.copyData(query)), "from a run without one");
}

TEST_F(KeychainOwnedAccessTest, AFailedMoveKeepsTheFile) {
    // The Secret Service is there but its collection locked: the add fails, the file must stay.
    SecretServiceSession session;
    session.lockDefaultCollection();
    KeychainOwnedAccess access(SecretServiceKeychain::create(), fileStore);
    ASSERT_EQ(fileStore->set(query.withData(secretBytes("kept")), "l"), keychainSuccess);
    EXPECT_EQ(asText(access.copyData(query)), "kept");
    EXPECT_EQ(asText(fileStore->copy(query)), "kept");
    EXPECT_EQ(asText(access.copyData(query)), "kept");
    EXPECT_EQ(session.daemonLog().find("prompt"), std::string::npos) << session.daemonLog();
}

TEST_F(KeychainOwnedAccessTest, WritesGoToTheChosenStoreAndRemovalTakesEveryCopy) {
    SecretServiceSession session;
    const auto secretService = SecretServiceKeychain::create();
    KeychainOwnedAccess withService(secretService, fileStore);
    KeychainOwnedAccess fileOnly(nullptr, fileStore);
    EXPECT_EQ(withService.store(), KeychainOwnedAccess::Store::secretService);
    EXPECT_EQ(fileOnly.store(), KeychainOwnedAccess::Store::file);

    ASSERT_EQ(withService.set(query.withData(secretBytes("in the service")), "l"), keychainSuccess);
    EXPECT_EQ(fileStore->copy(query), std::nullopt);
    ASSERT_EQ(fileOnly.set(query.withData(secretBytes("in the file")), "l"), keychainSuccess);
    EXPECT_EQ(asText(secretService->copy(query)), "in the service");
    EXPECT_EQ(asText(fileOnly.copyData(query)), "in the file");
    // The Secret Service's copy is the one read while both exist.
    EXPECT_EQ(asText(withService.copyData(query)), "in the service");

    EXPECT_EQ(withService.remove(query), keychainSuccess);
    EXPECT_EQ(secretService->copy(query), std::nullopt);
    EXPECT_EQ(fileStore->copy(query), std::nullopt);
    EXPECT_EQ(withService.copyData(query), std::nullopt);

    EXPECT_EQ(withService.set(query, "l"), keychainParamError);
    EXPECT_EQ(fileOnly.set(query, "l"), keychainParamError);

    // A write to the Secret Service takes an older file copy with it, so that a later run
    // without the service cannot read the old secret back as the current one.
    ASSERT_EQ(fileOnly.set(query.withData(secretBytes("old")), "l"), keychainSuccess);
    ASSERT_EQ(withService.set(query.withData(secretBytes("new")), "l"), keychainSuccess);
    EXPECT_EQ(fileOnly.copyData(query), std::nullopt);
    EXPECT_EQ(asText(withService.copyData(query)), "new");
}

TEST_F(KeychainOwnedAccessTest, RemovalReportsTheStoreThatFailed) {
    ASSERT_EQ(fileStore->set(query.withData(secretBytes("x")), "l"), keychainSuccess);
    KeychainOwnedAccess refusing(std::make_shared<RefusingKeychain>(), fileStore);
    // The file copy goes even though the Secret Service refused.
    EXPECT_EQ(refusing.remove(query), keychainNotAvailable);
    EXPECT_EQ(fileStore->copy(query), std::nullopt);

    fs::create_directories(fileStore->folder() / FileKeychain::fileName(query) / "inside");
    EXPECT_EQ(KeychainOwnedAccess(nullptr, fileStore).remove(query), keychainIOError);
}

TEST_F(KeychainOwnedAccessTest, DescriptionNamesTheStore) {
    EXPECT_EQ(KeychainOwnedAccess(std::make_shared<RefusingKeychain>(), fileStore).description(),
              "Secrets: Secret Service");
    EXPECT_EQ(KeychainOwnedAccess(nullptr, fileStore).description(),
              "Secrets: file at " + (dir.path / "Secrets").string() + " (not encrypted)");
}

// ---------------------------------------------------------------------------------------------
// The probe and the choice at start-up.

// Whether the probe answered, and within the bound.
::testing::AssertionResult probeAnswersWithin(bool expected, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    const bool answer = SecretServiceKeychain::probe(timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    if (answer != expected) return ::testing::AssertionFailure() << "the probe answered " << answer;
    if (took > bound)
        return ::testing::AssertionFailure()
               << "the probe took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
               << " ms";
    return ::testing::AssertionSuccess();
}

TEST(SecretServiceProbeTest, AnUnlockedDefaultCollectionIsChosen) {
    SecretServiceSession session;
    EXPECT_TRUE(probeAnswersWithin(true, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
}

TEST(SecretServiceProbeTest, NoBusMeansTheFileStore) {
    TempDir runtime{"morvane-runtime"};
    {
        const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                 "unix:path=" + (runtime.path / "nobody").string());
        EXPECT_TRUE(
            probeAnswersWithin(false, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
    }
    {
        // Nothing named and nothing at the runtime folder's usual place: nothing is launched.
        const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        const ScopedVariable folder("XDG_RUNTIME_DIR", runtime.path.string());
        EXPECT_TRUE(
            probeAnswersWithin(false, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
    }
}

TEST(SecretServiceProbeTest, ABusThatNeverAnswersIsGivenUpAtTheTimeOut) {
    // A socket that takes connections but never speaks: the handshake would wait for ever.
    TempDir runtime{"morvane-silent"};
    const fs::path path = runtime.path / "bus";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());
    EXPECT_TRUE(probeAnswersWithin(false, std::chrono::milliseconds(300), std::chrono::milliseconds(1500)));
}

TEST(SecretServiceProbeTest, AnEmptyDaemonStartedOnDemandIsNotChosenAndGetsNoCollection) {
    SecretServiceSession session(SecretServiceSession::Kind::emptyOnDemand);
    EXPECT_TRUE(probeAnswersWithin(false, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
    // Writing there anyway fails at once rather than asking to create a keyring.
    EXPECT_EQ(SecretServiceKeychain::create()->set(item("S", "A").withData(secretBytes("x")), "l"),
              keychainNotAvailable);
    EXPECT_FALSE(SecretServiceKeychain::probe());
    const fs::path keyrings = session.home() / ".local/share/keyrings";
    EXPECT_TRUE(!fs::exists(keyrings) || fs::is_empty(keyrings));
    EXPECT_EQ(session.daemonLog().find("prompt"), std::string::npos) << session.daemonLog();
    // What the daemon notes when a client does ask for the collection to be made.
    EXPECT_NE(session.secretTool({"store", "--label=x", "service", "S", "account", "A"}, "x").exitCode, 0);
    EXPECT_NE(session.daemonLog().find("prompt"), std::string::npos) << session.daemonLog();
}

TEST(KeychainChoiceTest, WithoutASecretServiceTheFileStoreIsChosenAndNamed) {
    TempDir data{"morvane-data"};
    const ScopedVariable home("XDG_DATA_HOME", data.path.string());
    const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data.path / "nobody").string());
    CapturedLog log;
    const auto access = KeychainOwnedAccess::chooseAtStartup(FileKeychain::defaultFolder());
    ASSERT_EQ(access->store(), KeychainOwnedAccess::Store::file);
    const fs::path folder = data.path / "Morvane" / "Secrets";
    EXPECT_EQ(access->description(), "Secrets: file at " + folder.string() + " (not encrypted)");

    ASSERT_EQ(access->set(item("S", "A").withData(secretBytes("x")), "l"), keychainSuccess);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / FileKeychain::fileName(item("S", "A"))), 0600u);

    // The choice and the warning once, and the writes add nothing to them.
    int choices = 0;
    int warnings = 0;
    for (const auto& record : log.records()) {
        if (record.category != LogCategory::keychain) continue;
        choices += record.message.find("Secrets are kept in") != std::string::npos;
        warnings += record.message.find("not encrypted") != std::string::npos;
    }
    EXPECT_EQ(choices, 1);
    EXPECT_EQ(warnings, 1);
}

TEST(KeychainChoiceTest, AnUnlockedSecretServiceIsChosen) {
    SecretServiceSession session;
    CapturedLog log;
    const auto access = KeychainOwnedAccess::chooseAtStartup(session.home() / "Secrets");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Secrets are kept in the Secret Service");
    EXPECT_EQ(access->store(), KeychainOwnedAccess::Store::secretService);
    EXPECT_EQ(access->description(), "Secrets: Secret Service");
    ASSERT_EQ(access->set(item("S", "A").withData(secretBytes("x")), "l"), keychainSuccess);
    EXPECT_EQ(session.secretTool({"lookup", "service", "S", "account", "A"}).output, "x");
}

} // namespace
} // namespace morvane
