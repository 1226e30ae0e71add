/*
 * Exercises how a stored Claude login and the .credentials.json of a sandbox folder are kept in
 * step. Login builds the JSON text, which goes either into CountingKeychain or into the sandbox
 * file; a ClaudeLoginKeychain then writes back, exports or removes, and the tests compare what the
 * store and the file hold afterwards. Both sides are judged by expiry against the fixture's fixed
 * clock, so the same offset gives the same text wherever it is built. Objects made in one test
 * share the fixture's store but not their cached login. The last test swaps the in-memory store
 * for a real Secret Service session.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Credentials/SecretServiceSession.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/SecretServiceKeychain.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A Secret Service held in memory, counting what it was asked.
class CountingKeychain final : public Keychain {
public:
    using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;

    // The count rises before the lookup, so a miss counts as a request too. Tests use it to tell a
    // cached answer from one fetched from the store.
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        ++copies;
        const auto it = items.find({query.service, query.account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    // Counts refused and malformed requests as well as successful ones, so a count of zero means
    // the store was not asked to write at all. An existing item under the same service and account
    // is overwritten.
    KeychainStatus set(const KeychainQuery& query, const std::string&) override {
        ++sets;
        if (refuseWrites) return keychainNotAvailable;
        if (!query.valueData) return keychainParamError;
        items[{query.service, query.account}] = *query.valueData;
        return keychainSuccess;
    }
    // Removing an absent item also reports success, and removals are not counted.
    KeychainStatus remove(const KeychainQuery& query) override {
        items.erase({query.service, query.account});
        return keychainSuccess;
    }

    // Looks into the map directly rather than through copy, so checking the store in a test leaves
    // the copies count unchanged.
    std::optional<std::string> text(std::string_view account) const {
        const auto it = items.find({std::string(ClaudeLoginKeychain::service), std::string(account)});
        if (it == items.end()) return std::nullopt;
        return std::string(it->second.begin(), it->second.end());
    }
    // Seeds the store past set: it neither raises the sets count nor obeys refuseWrites, so a test
    // can prepare an item and still expect both counters to be zero.
    void put(std::string_view account, std::string_view value) {
        items[{std::string(ClaudeLoginKeychain::service), std::string(account)}] = {value.begin(),
                                                                                    value.end()};
    }

    std::map<Key, std::vector<std::uint8_t>> items;
    int copies = 0;
    int sets = 0;
    // Makes each later set fail with keychainNotAvailable while copy and remove go on working, as
    // with a store that can be read but not written.
    bool refuseWrites = false;
};

// A double, so that tests can ask for fractions such as 1.5 * hourMillis, which is 5,400,000 ms.
constexpr double hourMillis = 3600 * 1000.0;

// Builds credential JSON whose fields can be changed one at a time. The defaults give a complete
// login apart from the expiry, so a rejected variant can be traced to the one field a test
// altered.
struct Login {
    std::string access = "A1";
    std::string refresh = "R1";
    // Milliseconds since the epoch. While unset, the key is left out of the JSON altogether rather
    // than written as null.
    std::optional<double> expiresAt;
    // Spliced into the text as raw JSON, so a test controls the order of the entries as well as
    // their content.
    std::string scopes = R"(["user:inference","user:profile"])";
    std::optional<std::string> subscription = "max";

    // Joins the pieces without escaping, so token and subscription values must not contain quotes
    // or backslashes.
    std::string text() const {
        std::string out =
            R"({"claudeAiOauth":{"accessToken":")" + access + R"(","refreshToken":")" + refresh + "\"";
        // The cast makes to_string print a plain integer: with the fixture's clock, one hour ahead
        // becomes 1800003600000. Passing the double itself would append six decimals.
        if (expiresAt) out += ",\"expiresAt\":" + std::to_string(static_cast<long long>(*expiresAt));
        out += ",\"scopes\":" + scopes;
        if (subscription) out += R"(,"subscriptionType":")" + *subscription + "\"";
        return out + "}}";
    }
};

class ClaudeLoginKeychainTest : public ::testing::Test {
protected:
    // Clears the switch in case the test process inherited it, since the two-argument constructor
    // of ClaudeLoginKeychain takes its disabled state from the environment.
    ClaudeLoginKeychainTest() {
        fs::create_directories(sandbox);
        ::unsetenv("MORVANE_DISABLE_LOGIN_SYNC");
    }

    double nowMillis() const {
        return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    }
    // The clock does not move, so two calls with equal arguments return logins with identical
    // text. Many expectations rebuild the expected text this way instead of keeping a copy.
    Login loginExpiringIn(double millis, std::string access = "A1") const {
        Login login;
        login.access = std::move(access);
        login.expiresAt = nowMillis() + millis;
        return login;
    }
    // Gives an object with nothing cached yet over the shared store, so its first read shows what
    // the store really holds. The clock callback captures this fixture and reads now at each call,
    // so the object must not outlive the test.
    ClaudeLoginKeychain makeLogins(bool disabled = false) {
        return ClaudeLoginKeychain(
            access, [this] { return now; }, disabled);
    }
    fs::path file() const { return sandbox / ".credentials.json"; }
    std::string fileText() const { return folder.read("sandbox/.credentials.json"); }
    void writeFile(const std::string& text) const { folder.write("sandbox/.credentials.json", text); }

    // Members are initialised in the order they are declared: sandbox and fileStore need the
    // folder's path, and access needs both stores. Reordering them would use members before they
    // are constructed.
    testing::TempDir folder;
    fs::path sandbox = folder.path / "sandbox";
    std::shared_ptr<CountingKeychain> memory = std::make_shared<CountingKeychain>();
    std::shared_ptr<FileKeychain> fileStore = std::make_shared<FileKeychain>(folder.path / "secrets");
    std::shared_ptr<KeychainOwnedAccess> access = std::make_shared<KeychainOwnedAccess>(memory, fileStore);
    // A fixed instant, 1,800,000,000,000 ms since the epoch, so that equal expiries and exact
    // bounds can be tested without depending on how fast the test runs.
    system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

// Checks the bare comparison, which takes two texts and touches no store. Scopes, subscription and
// lifetime limits are covered by the tests of writeBackIfNewer.
TEST_F(ClaudeLoginKeychainTest, WriteBackTakesOnlyAValidLoginThatExpiresStrictlyLater) {
    const std::string current = loginExpiringIn(hourMillis).text();
    struct Case {
        std::optional<std::string> candidate;
        std::optional<std::string> current;
        bool expected;
        const char* fault;
    };
    // Expires later than the current login, so the empty refresh token is the one thing that can
    // get it rejected.
    Login noRefresh = loginExpiringIn(2 * hourMillis, "A2");
    noRefresh.refresh = "";
    Login noExpiry = loginExpiringIn(0, "A2");
    noExpiry.expiresAt.reset();
    const Case cases[] = {
        {loginExpiringIn(2 * hourMillis, "A2").text(), current, true, "a later expiry is newer"},
        {loginExpiringIn(hourMillis, "A2").text(), current, false, "an equal expiry is not newer"},
        {loginExpiringIn(hourMillis / 2, "A2").text(), current, false, "an earlier expiry is older"},
        {current, current, false, "the identical text is never written again"},
        {noRefresh.text(), current, false, "a login without a refresh token is not valid"},
        {noExpiry.text(), current, false, "a candidate without expiry is never taken"},
        {loginExpiringIn(hourMillis).text(), std::nullopt, true, "nothing stored yet"},
        {loginExpiringIn(hourMillis).text(), noExpiry.text(), false, "a current login without expiry stays"},
        {std::string("not json"), current, false, "a non-JSON file"},
    };
    // The string_view points into the string held by the cases array, which outlives the call. The
    // empty optional stands for nothing being stored.
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeLoginKeychain::shouldWriteBack(
                      *c.candidate, c.current ? std::optional<std::string_view>(*c.current) : std::nullopt),
                  c.expected)
            << c.fault;
}

// The export rule leans the opposite way from write-back: when expiries are equal or the file's
// cannot be judged, the stored text wins. With the stored login at one hour, a file at one hour or
// half an hour is replaced, and one at two hours stays.
TEST_F(ClaudeLoginKeychainTest, ExportLeavesOnlyAStrictlyNewerValidFileAlone) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    Login noExpiry = loginExpiringIn(0, "A2");
    noExpiry.expiresAt.reset();
    struct Case {
        std::optional<std::string> file;
        bool expected;
        const char* fault;
    };
    const Case cases[] = {
        {std::nullopt, true, "no file"},
        {std::string("{}"), true, "an invalid file"},
        {noExpiry.text(), true, "a file without expiry"},
        {loginExpiringIn(hourMillis, "A2").text(), true, "an equal expiry: the stored text wins"},
        {loginExpiringIn(hourMillis / 2, "A2").text(), true, "an older file"},
        {loginExpiringIn(2 * hourMillis, "A2").text(), false, "a newer file stays"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeLoginKeychain::shouldExport(stored, c.file ? std::optional<std::string_view>(*c.file)
                                                                   : std::nullopt),
                  c.expected)
            << c.fault;
    // The reverse of the row with a file lacking expiry: here the file has an expiry and the
    // stored login has none, so nothing can show the file to be newer.
    EXPECT_TRUE(ClaudeLoginKeychain::shouldExport(noExpiry.text(), loginExpiringIn(hourMillis).text()))
        << "a stored login without expiry always exports";
}

// A token of the wrong type, an empty one, or one outside the claudeAiOauth object counts as
// absent, and text that is not JSON gives nullopt rather than an exception.
TEST_F(ClaudeLoginKeychainTest, AccessTokenIsTheNonEmptyTextOnly) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"claudeAiOauth":{"accessToken":"A1"}})", "A1"},
        {R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt},
        {R"({"claudeAiOauth":{"accessToken":7}})", std::nullopt},
        {R"({"claudeAiOauth":{}})", std::nullopt},
        {R"({"accessToken":"A1"})", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ClaudeLoginKeychain::accessToken(text), expected) << text;
}

TEST_F(ClaudeLoginKeychainTest, OnlyTheValueOneSwitchesTheSyncOff) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"true", false}, {"0", false}, {"", false}, {" 1", false}};
    // Each value is checked twice: through the static function, and through an object built
    // without an explicit flag, which must pick up the same answer.
    for (const auto& [value, expected] : cases) {
        ::setenv("MORVANE_DISABLE_LOGIN_SYNC", value, 1);
        EXPECT_EQ(ClaudeLoginKeychain::disabledByEnvironment(), expected) << '"' << value << '"';
        EXPECT_EQ(ClaudeLoginKeychain(access, [this] { return now; }).disabled(), expected) << value;
    }
    ::unsetenv("MORVANE_DISABLE_LOGIN_SYNC");
    // An unset variable must read like any value other than 1: the sync stays on.
    EXPECT_FALSE(ClaudeLoginKeychain::disabledByEnvironment());
}

TEST_F(ClaudeLoginKeychainTest, DisabledNeitherReadsNorWritesTheItemNorExports) {
    memory->put(ClaudeLoginKeychain::account, loginExpiringIn(hourMillis).text());
    writeFile(loginExpiringIn(2 * hourMillis, "A2").text());
    auto logins = makeLogins(true);

    // This login is valid and newer than the stored one, so being disabled is the only reason left
    // for the write to fail.
    EXPECT_FALSE(logins.write(loginExpiringIn(3 * hourMillis, "A3").text()));
    EXPECT_EQ(logins.read(), std::nullopt);
    // With the file gone, an export would have to create it, so its absence below shows that
    // nothing was exported.
    fs::remove(file());
    logins.reconcileAndExport(sandbox);
    // put bypasses the counters, so zero means that neither write, read nor reconcileAndExport
    // reached the store while the switch was off.
    EXPECT_EQ(memory->copies, 0);
    EXPECT_EQ(memory->sets, 0);
    EXPECT_FALSE(fs::exists(file()));

    logins.setDisabled(false);
    EXPECT_EQ(logins.read(), loginExpiringIn(hourMillis).text()) << "switched back on at run time";
}

TEST_F(ClaudeLoginKeychainTest, TheLastLoginIsCachedAndReplacedByEveryWriteAndDelete) {
    memory->put(ClaudeLoginKeychain::account, loginExpiringIn(hourMillis).text());
    auto logins = makeLogins();
    EXPECT_EQ(logins.read(), loginExpiringIn(hourMillis).text());
    EXPECT_EQ(logins.read(), loginExpiringIn(hourMillis).text());
    EXPECT_EQ(memory->copies, 1) << "the second read is served from the cache";

    const std::string newer = loginExpiringIn(2 * hourMillis, "A2").text();
    // The second argument is the login's lifetime in seconds. It is stored as text under its own
    // account beside the login, where write-back later finds it to bound plausible expiries.
    ASSERT_TRUE(logins.write(newer, 7200));
    EXPECT_EQ(logins.read(), newer);
    // Still one copy: the write itself replaced the cached text, so the read after it needed no
    // request.
    EXPECT_EQ(memory->copies, 1);
    EXPECT_EQ(memory->text(ClaudeLoginKeychain::account), newer);
    // Compares just the leading digits, leaving open how the number is formatted after them; 7200
    // and 7200.0 would both pass.
    EXPECT_EQ(memory->text(ClaudeLoginKeychain::lifetimeAccount).value_or("").substr(0, 4), "7200");

    EXPECT_TRUE(logins.remove());
    EXPECT_EQ(logins.read(), std::nullopt);
    EXPECT_FALSE(memory->text(ClaudeLoginKeychain::account));
    EXPECT_FALSE(memory->text(ClaudeLoginKeychain::lifetimeAccount)) << "the lifetime goes with the login";
}

TEST_F(ClaudeLoginKeychainTest, AFailedOrRefusedWriteKeepsWhatTheStoreHolds) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    memory->put(ClaudeLoginKeychain::account, stored);
    auto logins = makeLogins();
    // Fills the cache before the failing writes, so the last read can show whether a failure
    // altered it.
    ASSERT_EQ(logins.read(), stored);

    // The text has an access token but no refresh token, so it is turned down for its content
    // while the store still accepts writes.
    EXPECT_FALSE(logins.write(R"({"claudeAiOauth":{"accessToken":"A2"}})")) << "not a valid login";
    memory->refuseWrites = true;
    EXPECT_FALSE(logins.write(loginExpiringIn(2 * hourMillis, "A2").text()));
    EXPECT_EQ(logins.read(), stored) << "the cache must not claim what the store refused";
}

TEST_F(ClaudeLoginKeychainTest, UndecodableItemDataReadsAsNothing) {
    // Fills the map directly because put takes text, and these bytes are not valid UTF-8. The item
    // exists, yet read must report it as no login.
    memory->items[{std::string(ClaudeLoginKeychain::service), std::string(ClaudeLoginKeychain::account)}] = {
        0xff, 0xfe, 0x7b};
    EXPECT_EQ(makeLogins().read(), std::nullopt);
}

TEST_F(ClaudeLoginKeychainTest, ANewerSandboxLoginIsWrittenBackAnOlderOrEqualOneIsNot) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    struct Case {
        std::string file;
        bool takenOver;
        const char* fault;
    };
    // One and a half hours is later than the stored hour yet inside the two-hour limit for a login
    // without a recorded lifetime, so the missing refresh token alone decides.
    Login noRefresh = loginExpiringIn(1.5 * hourMillis, "A2");
    noRefresh.refresh = "";
    const Case cases[] = {
        {loginExpiringIn(1.5 * hourMillis, "A2").text(), true, "newer"},
        {loginExpiringIn(hourMillis, "A2").text(), false, "equal expiry"},
        {loginExpiringIn(hourMillis / 2, "A2").text(), false, "older"},
        {noRefresh.text(), false, "no refresh token, whatever its expiry"},
        {"{\"claudeAiOauth\":", false, "not JSON"},
    };
    // Each row restores the stored login and builds a new object, so neither a takeover nor a
    // cached text from an earlier row affects the next. Store and cache are then checked
    // separately, since updating one without the other would go unnoticed until a later read.
    for (const auto& c : cases) {
        memory->put(ClaudeLoginKeychain::account, stored);
        writeFile(c.file);
        auto logins = makeLogins();
        logins.writeBackIfNewer(file());
        EXPECT_EQ(memory->text(ClaudeLoginKeychain::account), c.takenOver ? c.file : stored) << c.fault;
        EXPECT_EQ(logins.read(), c.takenOver ? c.file : stored) << c.fault;
    }

    memory->put(ClaudeLoginKeychain::account, stored);
    writeFile(stored);
    // The counter still includes the takeover from the rows above, so the comparison needs this
    // baseline instead of zero.
    const int setsBefore = memory->sets;
    makeLogins().writeBackIfNewer(file());
    EXPECT_EQ(memory->sets, setsBefore) << "an identical text is not written again";
}

// A sandbox runs code the user did not write: its file may replace the stored login only as a
// refresh of that very login could have produced it.
TEST_F(ClaudeLoginKeychainTest, WriteBackTakesOnlyWhatARefreshOfTheStoredLoginCouldHaveGranted) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    struct Case {
        Login file;
        // Text placed in the lifetime item, in seconds; nullopt leaves the item out, which makes
        // the limit rest on an assumed hour.
        std::optional<std::string> recordedLifetime;
        bool takenOver;
        const char* fault;
    };
    Login otherScopes = loginExpiringIn(1.5 * hourMillis, "A2");
    otherScopes.scopes = R"(["user:inference","user:profile","org:create_api_key"])";
    Login reorderedScopes = loginExpiringIn(1.5 * hourMillis, "A2");
    reorderedScopes.scopes = R"(["user:profile","user:inference"])";
    Login otherSubscription = loginExpiringIn(1.5 * hourMillis, "A2");
    otherSubscription.subscription = "pro";
    Login noSubscription = loginExpiringIn(1.5 * hourMillis, "A2");
    noSubscription.subscription.reset();
    // Another account on the same plan: the same scopes and subscription, its own refresh token.
    Login otherAccount = loginExpiringIn(1.5 * hourMillis, "A2");
    otherAccount.refresh = "R-other";
    // The latest expiry accepted is now plus twice the lifetime. Without a record that is 2 * 3600
    // s, so two hours ahead passes and one second more fails. A recorded 7200 raises the limit to
    // four hours, so three pass; a recorded 1800 lowers it to one hour, so one and a half fail.
    const Case cases[] = {
        {loginExpiringIn(1.5 * hourMillis, "A2"), std::nullopt, true, "a plausible refresh"},
        {otherAccount, std::nullopt, false, "another sign-in with the same scopes and subscription"},
        {otherScopes, std::nullopt, false, "wider scopes"},
        {reorderedScopes, std::nullopt, true, "the same scopes in another order"},
        {otherSubscription, std::nullopt, false, "another subscription"},
        {noSubscription, std::nullopt, false, "a subscription dropped"},
        {loginExpiringIn(2 * hourMillis, "A2"), std::nullopt, true, "at the bound of twice an assumed hour"},
        {loginExpiringIn(2 * hourMillis + 1000, "A2"), std::nullopt, false, "past twice an assumed hour"},
        {loginExpiringIn(365 * 24 * hourMillis, "A2"), std::nullopt, false, "a login that never expires"},
        {loginExpiringIn(3 * hourMillis, "A2"), "7200", true, "within twice a recorded two hours"},
        {loginExpiringIn(1.5 * hourMillis, "A2"), "1800", false, "past twice a recorded half hour"},
        {loginExpiringIn(1.5 * hourMillis, "A2"), "garbage", true,
         "an unreadable lifetime counts as an hour"},
    };
    for (const auto& c : cases) {
        // Empties the whole store rather than just replacing the login, because a lifetime left
        // over from an earlier row would shift the limit for the next one.
        memory->items.clear();
        memory->put(ClaudeLoginKeychain::account, stored);
        if (c.recordedLifetime) memory->put(ClaudeLoginKeychain::lifetimeAccount, *c.recordedLifetime);
        writeFile(c.file.text());
        makeLogins().writeBackIfNewer(file());
        EXPECT_EQ(memory->text(ClaudeLoginKeychain::account), c.takenOver ? c.file.text() : stored)
            << c.fault;
    }

    // shouldWriteBack alone accepts a valid candidate when nothing is stored; writeBackIfNewer is
    // stricter and needs a stored login to compare scopes, subscription and refresh token with.
    memory->items.clear();
    writeFile(loginExpiringIn(hourMillis).text());
    makeLogins().writeBackIfNewer(file());
    EXPECT_FALSE(memory->text(ClaudeLoginKeychain::account))
        << "a sandbox cannot plant a login where none is stored";
}

TEST_F(ClaudeLoginKeychainTest, SandboxFilesAreReadWithoutFollowingLinksAndWithASizeCap) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    // A login that would be taken over from an ordinary file. An unchanged store therefore shows
    // that the way the file was reached, or its size, stopped it.
    const std::string newer = loginExpiringIn(1.5 * hourMillis, "A2").text();
    const fs::path outside = folder.write("outside.json", newer);

    struct Case {
        const char* name;
        std::function<fs::path()> arrange; // gives the file to write back from
    };
    const Case cases[] = {
        {"a linked credential file",
         [&] {
             fs::create_symlink(outside, file());
             return file();
         }},
        {"a linked sandbox folder",
         [&] {
             // Here the file itself is ordinary and its parent folder is the link, so checking
             // just the last path component would miss it.
             fs::create_directories(folder.path / "real");
             folder.write("real/.credentials.json", newer);
             fs::create_directory_symlink(folder.path / "real", folder.path / "linked");
             return folder.path / "linked" / ".credentials.json";
         }},
        {"a file past the cap",
         [&] {
             std::string huge = newer;
             // Inserts the padding before the final brace, as an extra key of the outer object.
             // The text stays valid JSON with a newer login in it, so only the size can cause the
             // rejection.
             huge.insert(huge.size() - 1,
                         ",\"pad\":\"" + std::string(ClaudeLoginKeychain::maxFileBytes, 'x') + "\"");
             writeFile(huge);
             return file();
         }},
        {"a FIFO that nobody writes",
         [&] {
             ::mkfifo(file().c_str(), 0600);
             // Opening a FIFO for reading normally waits until someone opens it for writing. A
             // blocking open would hang the test here instead of failing it.
             return file();
         }},
    };
    for (const auto& c : cases) {
        // The link, oversized file or FIFO of the previous row must go before the next is
        // arranged. Removing a symlink this way deletes the link and leaves its target alone.
        fs::remove_all(sandbox);
        fs::remove_all(folder.path / "real");
        fs::remove(folder.path / "linked");
        fs::create_directories(sandbox);
        memory->put(ClaudeLoginKeychain::account, stored);
        const fs::path from = c.arrange();
        makeLogins().writeBackIfNewer(from);
        EXPECT_EQ(memory->text(ClaudeLoginKeychain::account), stored) << c.name;
    }
}

// Two runs ending at once: each write-back's read, compare and write is one step, so the newer
// of the two logins is what remains, whichever thread comes second.
TEST_F(ClaudeLoginKeychainTest, ConcurrentWriteBacksNeverPutAnOlderLoginBack) {
    fs::create_directories(folder.path / "a");
    fs::create_directories(folder.path / "b");
    folder.write("a/.credentials.json", loginExpiringIn(1.25 * hourMillis, "A2").text());
    folder.write("b/.credentials.json", loginExpiringIn(1.5 * hourMillis, "A3").text());
    // Repeated because a single round may happen to run the threads one after the other and hide
    // an interleaving.
    for (int round = 0; round < 200; ++round) {
        memory->put(ClaudeLoginKeychain::account, loginExpiringIn(hourMillis).text());
        auto logins = std::make_shared<ClaudeLoginKeychain>(
            access, [this] { return now; }, false);
        std::thread first([&] { logins->writeBackIfNewer(folder.path / "a" / ".credentials.json"); });
        std::thread second([&] { logins->writeBackIfNewer(folder.path / "b" / ".credentials.json"); });
        // Both threads must finish before the map is inspected: CountingKeychain has no lock, and
        // the threads use the local logins pointer by reference.
        first.join();
        second.join();
        ASSERT_EQ(ClaudeLoginKeychain::accessToken(memory->text(ClaudeLoginKeychain::account).value_or("")),
                  "A3")
            << "round " << round;
    }
}

TEST_F(ClaudeLoginKeychainTest, ExportWritesAPrivateFileUnlessTheSandboxHoldsANewerLogin) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    struct Case {
        std::optional<std::string> existing;
        bool overwritten;
        const char* fault;
    };
    Login newerForeign = loginExpiringIn(1.5 * hourMillis, "A2");
    newerForeign.subscription = "pro"; // newer, but not taken over: so it stays as it is
    const Case cases[] = {
        {std::nullopt, true, "no file"},
        {std::string("not a login"), true, "an invalid file is replaced"},
        {loginExpiringIn(hourMillis, "A2").text(), true, "an equal expiry is overwritten"},
        {newerForeign.text(), false, "a newer file is left untouched"},
    };
    for (const auto& c : cases) {
        // The previous row's file has to go, or the row without a file would start with one.
        fs::remove(file());
        memory->items.clear();
        memory->put(ClaudeLoginKeychain::account, stored);
        if (c.existing) writeFile(*c.existing);
        makeLogins().reconcileAndExport(sandbox);
        // existing is dereferenced only when the file should be kept, so a row with overwritten
        // set to false must supply one.
        EXPECT_EQ(fileText(), c.overwritten ? stored : *c.existing) << c.fault;
        struct stat info {};
        ASSERT_EQ(::stat(file().c_str(), &info), 0) << c.fault;
        // The mode is checked just for files the export wrote; the kept file was created by the
        // test's own helper. Masking with 0777 drops the file type bits, leaving owner read and
        // write.
        if (c.overwritten) EXPECT_EQ(info.st_mode & 0777, 0600u) << c.fault;
    }
    // The folder is not emptied between rows, so one scan at the end would find a temporary file
    // left by any of them.
    for (const auto& entry : fs::directory_iterator(sandbox))
        EXPECT_EQ(entry.path().filename(), ".credentials.json") << "no temporary file is left behind";
}

TEST_F(ClaudeLoginKeychainTest, ExportReplacesALinkInsteadOfWritingThroughIt) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    memory->put(ClaudeLoginKeychain::account, stored);
    const fs::path outside = folder.write("victim.txt", "keep me");
    // The target is not a valid login, so the export goes ahead. Opening the existing path for
    // writing would follow the link and overwrite the target; the link itself has to be replaced
    // by a regular file.
    fs::create_symlink(outside, file());
    makeLogins().reconcileAndExport(sandbox);
    EXPECT_EQ(folder.read("victim.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(fileText(), stored);

    // A link in place of the folder is treated differently from a link in place of the file:
    // nothing is replaced, and the export is dropped.
    fs::create_directories(folder.path / "elsewhere");
    fs::create_directory_symlink(folder.path / "elsewhere", folder.path / "linkedSandbox");
    makeLogins().reconcileAndExport(folder.path / "linkedSandbox");
    EXPECT_FALSE(fs::exists(folder.path / "elsewhere" / ".credentials.json"))
        << "a linked folder is not written";
}

TEST_F(ClaudeLoginKeychainTest, ReconcileTakesANewerLoginFirstAndExportsNothingWithoutALogin) {
    const std::string stored = loginExpiringIn(hourMillis).text();
    const std::string newer = loginExpiringIn(1.5 * hourMillis, "A2").text();
    memory->put(ClaudeLoginKeychain::account, stored);
    writeFile(newer);
    // Write-back has to come before export. Exporting first would also leave this newer file
    // alone, but the store would keep the older login; afterwards both must hold the newer text.
    makeLogins().reconcileAndExport(sandbox);
    EXPECT_EQ(memory->text(ClaudeLoginKeychain::account), newer);
    EXPECT_EQ(fileText(), newer);

    // With a stored login this invalid file would be replaced. Without one there is nothing to
    // export, and the file must not be emptied or deleted.
    memory->items.clear();
    writeFile("left as it is");
    makeLogins().reconcileAndExport(sandbox);
    EXPECT_EQ(fileText(), "left as it is");
}

// Only the credential file goes; other files in the folder stay. The call is static and needs no
// store, and a missing file or folder is accepted quietly.
TEST_F(ClaudeLoginKeychainTest, RemovingTheExportedCredentialLeavesTheRestOfTheFolder) {
    writeFile("x");
    folder.write("sandbox/settings.json", "{}");
    ClaudeLoginKeychain::removeExportedCredential(sandbox);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(sandbox / "settings.json"));
    ClaudeLoginKeychain::removeExportedCredential(sandbox); // nothing to remove: no failure
    ClaudeLoginKeychain::removeExportedCredential(folder.path / "missing");
}

// In the Secret Service itself (a gnome-keyring of the test's own): what another program of the
// user sees, and what a new object reads back.
TEST_F(ClaudeLoginKeychainTest, TheLoginAndItsLifetimeAreItemsOfTheSecretService) {
    // Declared before the keychain objects so that it is destroyed after them, keeping the service
    // up for as long as they exist.
    testing::SecretServiceSession session;
    auto secretService = std::make_shared<KeychainOwnedAccess>(SecretServiceKeychain::create(), fileStore);
    const std::string login = loginExpiringIn(hourMillis).text();
    ClaudeLoginKeychain logins(
        secretService, [this] { return now; }, false);
    ASSERT_TRUE(logins.write(login, 3600));

    const std::string service(ClaudeLoginKeychain::service);
    // The account names are spelled out rather than taken from the constants, so a renamed
    // constant fails here instead of silently moving the items to where other programs do not
    // look.
    EXPECT_EQ(session.secretTool({"lookup", "service", service, "account", "claude-oauth"}).output, login);
    EXPECT_EQ(session.secretTool({"lookup", "service", service, "account", "claude-oauth.lifetime"})
                  .output.substr(0, 4),
              "3600");
    EXPECT_EQ(ClaudeLoginKeychain(
                  secretService, [this] { return now; }, false)
                  .read(),
              login);

    // Written by another program: a new object sees it; the one that cached its own write does
    // not ask again.
    const std::string other = loginExpiringIn(2 * hourMillis, "A2").text();
    ASSERT_EQ(session.secretTool({"store", "--label=x", "service", service, "account", "claude-oauth"}, other)
                  .exitCode,
              0);
    EXPECT_EQ(ClaudeLoginKeychain(
                  secretService, [this] { return now; }, false)
                  .read(),
              other);
    // The cached login is returned although the service now holds another. A change made outside
    // is seen by a new object, not by one that already has a login cached.
    EXPECT_EQ(logins.read(), login);

    EXPECT_TRUE(logins.remove());
    // A failed lookup shows that the item is gone from the service itself, including the login the
    // other program stored, and not merely from this object's cache.
    EXPECT_NE(session.secretTool({"lookup", "service", service, "account", "claude-oauth"}).exitCode, 0);
    EXPECT_NE(session.secretTool({"lookup", "service", service, "account", "claude-oauth.lifetime"}).exitCode,
              0);
    EXPECT_EQ(logins.read(), std::nullopt);
}

} // namespace
} // namespace morvane
