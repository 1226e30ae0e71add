// The credentials the sign-ins keep in step across the mesh, the sign-ins built alone over the
// open chat, the runners and remote access, with a keychain in a folder of the test's own: what a
// runner asks for and drops, a deletion across the mesh, the refresh lease, the runner pool's
// credential and the peer client's handlers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../MeshStore/MeshStoreSupport/CredentialFixtures.h"
#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Cloud/CredentialProvider.h"
#include "MorvaneCore/Cloud/RunnerCredentialVault.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "SignInsRig.h"

namespace morvane {

// Checks how sign-ins request, land, share and delete credentials by calling them and then reading
// back what they left behind. The fixture gives the sign-ins one file-backed keychain that the
// tests also open directly, so a value saved on one side shows on the other. A test calls
// makeMirrorStore first, and installVault after it when the computer is to act as a runner.
// Coroutines go through run, while state is read and set inside onMain. Progress lines gather in a
// shared vector, where a test counts them or reads the last.
struct SignInsTestAccess {
    static void listen(SignIns& signIns, std::shared_ptr<std::vector<std::string>> lines) {
        // The sink holds its own share of the vector, so it can still append after the fixture has
        // let go of its pointer.
        signIns.credentialProgressSink_ = [lines](const std::string& line) { lines->push_back(line); };
    }
};

namespace {

using testing::credentialBytes;
using testing::publicKeyOf;
using testing::sealedRecord;

// The rig is empty until makeMirrorStore runs, and signIns, installVault and computerServices all
// reach through it, so none of them may be called earlier.
class SignInsCredentialMirror : public testing::OpenChatOverStoredChats {
protected:
    void SetUp() override {
        OpenChatOverStoredChats::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }

    // The sign-ins with the test's keychain and clock, their progress lines kept in `lines`.
    void makeMirrorStore() {
        // The null passed to addSignIns means these sign-ins get no mesh revocation service. The
        // last function swaps in the test's keychain and clock before the state is built over the
        // arguments.
        makeRig(
            {}, [](testing::DomainRig& domains) { testing::addSignIns(domains, nullptr); },
            [this](AppStoreState::Arguments& arguments) {
                arguments.secrets = keychain;
                // The clock is read at each call rather than copied once, so a test that moves it
                // midway changes the time the sign-ins see from then on.
                arguments.now = [this] { return clock.load(); };
            });
        SignInsTestAccess::listen(signIns(), lines);
    }
    SignIns& signIns() { return rig->get<SignIns>(); }

    // This computer serves a cloud runner: its vault lands under a home of its own.
    std::shared_ptr<RunnerCredentialVault> installVault() {
        RunnerCredentialVaultServices services;
        services.keychain = keychain;
        services.settings = &rig->loop.settings;
        // Every variable lookup answers nothing, so credentials set in the environment of the
        // machine running the tests can't change what the vault finds.
        services.environment = std::make_shared<RunnerCredentialEnvironment>(
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        auto vault = RunnerCredentialVault::loadOrCreate(tmp.path / "runner-home", services);
        // The vault is handed to the state on the main loop. Calling this is what turns the
        // computer into a runner for the rest of the test.
        onMain([&] { state().setRunnerCredentialVault(vault); });
        return vault;
    }

    CredentialProviderServices computerServices() {
        CredentialProviderServices services;
        services.keychain = keychain;
        services.settings = &rig->loop.settings;
        services.home = home;
        return services;
    }
    std::vector<std::uint8_t> computerSealingKey() {
        // This provider is separate from the one behind the sign-ins but works over the same
        // keychain, settings and home. The peer client test relies on both giving the same public
        // key.
        return CredentialProvider("x", computerServices()).sealingPublicKey();
    }

    std::shared_ptr<Keychain> keychain;
    // Read by the blocking work too.
    std::atomic<Date> clock{Date::fromUnixSeconds(1'800'000'000)};
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

TEST_F(SignInsCredentialMirror, ARunnerAsksWhileItHasAKeyEvenWhenItLacksNothing) {
    makeMirrorStore();
    auto vault = installVault();
    // A file is put at every path the vault can land on, so no kind that lives in a file is
    // missing.
    for (const RunnerCredentialVault::Landing& row : RunnerCredentialVault::landings())
        testing::writeCredentialFile(tmp.path / "runner-home" / row.relativePath, "held");
    // Token mode together with a saved token leaves GitHub with nothing to ask for either.
    rig->loop.settings.set(GitHubCredentialSettings::authModeKey, std::string("token"));
    GitHubCredentialStore(keychain).saveToken("ghp_configured");
    const std::optional<WireCredentialNeed> need = run(signIns().credentialNeed());
    // A need with no kinds is different from no need at all: the runner still sends its sealing
    // key, so that others can seal to it later.
    ASSERT_TRUE(need);
    EXPECT_TRUE(need->kinds.empty());
    EXPECT_EQ(need->sealingPublicKey, vault->sealingPublicKey());

    // Nothing in the envelope: no line, nothing landed.
    run(signIns().receiveCredentialProvision(SealedCredentialEnvelope{}, "computer-one"));
    EXPECT_TRUE(lines->empty());

    // A key that is no key asks for nothing at all.
    RunnerCredentialVaultServices services;
    services.keychain = keychain;
    services.settings = &rig->loop.settings;
    // An X25519 key has 32 bytes and this one has 5. The vault can still be constructed with it,
    // and the bad key only shows when the need comes back empty.
    auto broken = std::make_shared<RunnerCredentialVault>(tmp.path / "runner-home",
                                                          std::vector<std::uint8_t>(5, 1), services);
    onMain([&] { state().setRunnerCredentialVault(broken); });
    EXPECT_FALSE(run(signIns().credentialNeed()));
}

TEST_F(SignInsCredentialMirror, ARunnerDropsDeletedKindsAndForgetsTheirDigests) {
    makeMirrorStore();
    auto vault = installVault();
    // The login is stamped before the deletion below. The final step sends this same record again
    // and depends on that order.
    const SealedCredentialRecord login = sealedRecord(
        CredentialKind::claudeOAuth(), testing::claudeLogin(2e12), vault->sealingPublicKey(), Date::now());
    run(signIns().receiveCredentialProvision(SealedCredentialEnvelope{{login}}, "computer-one"));
    onMain([&] { EXPECT_EQ(signIns().credentialMirrorDigests().size(), 1u); });

    // The deletion comes from a different device than the one that provided the login, and it
    // still removes the file and its digest.
    run(signIns().receiveCredentialRevocation({{CredentialKind::claudeOAuth(), Date::now(), "computer-two"}},
                                              "computer-two"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "runner-home/.claude/.credentials.json"));
    onMain([&] { EXPECT_TRUE(signIns().credentialMirrorDigests().empty()); });
    EXPECT_EQ(lines->back(), "morvane: credential deleted mesh-wide: claude-oauth");
    // The kind is asked for again, and a copy older than the deletion is refused.
    EXPECT_EQ(run(signIns().credentialNeed())->kinds.front(), CredentialKind::claudeOAuth());
    run(signIns().receiveCredentialProvision(SealedCredentialEnvelope{{login}}, "computer-one"));
    // Only a part of the line is matched, so the message may carry more text around it.
    EXPECT_NE(lines->back().find(
                  "morvaned: credential claude-oauth failed to land: credential kind claude-oauth was "
                  "deleted mesh-wide"),
              std::string::npos)
        << lines->back();
}

TEST_F(SignInsCredentialMirror, RevokingMeshWideClearsTheLocalCopyEachTime) {
    makeMirrorStore();
    ControlAPIKeyStore(keychain).save("sk-one");
    run(signIns().revokeCredentialMeshWide(CredentialKind::anthropicAPIKey()));
    EXPECT_FALSE(ControlAPIKeyStore(keychain).load());
    // There is one tombstone for the kind, and it names this device as the origin because the
    // deletion began here.
    const auto first = run(signIns().credentialTombstones());
    ASSERT_EQ(first.size(), 1u);
    onMain([&] { EXPECT_EQ(first[0].originDeviceID, signIns().credentialDeviceID()); });

    ControlAPIKeyStore(keychain).save("sk-two");
    // The clock stands still unless moved. Without these 60 seconds both deletions would carry the
    // same time and the strict comparison below would fail.
    clock = clock.load().addingSeconds(60);
    run(signIns().revokeCredentialMeshWide(CredentialKind::anthropicAPIKey()));
    EXPECT_FALSE(ControlAPIKeyStore(keychain).load());
    const auto second = run(signIns().credentialTombstones());
    // The second deletion replaces the first tombstone instead of adding another, so the count
    // stays at one while the time moves forward.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0].deletedAt, first[0].deletedAt);
    EXPECT_EQ(lines->size(), 2u);
    // Without remote access there is no host to tell and no sign-in states to send.
    EXPECT_TRUE(run(signIns().credentialKindsSharedWithRunners()).empty());
}

TEST_F(SignInsCredentialMirror, RefreshHolderIsTheEarliestLiveLease) {
    makeMirrorStore();
    // The holder is asked for at this explicit instant, so the fixture's clock plays no part in
    // which leases count as live.
    const Date now = Date::fromUnixSeconds(1'750'000'000);
    // Times are seconds relative to now: lease("a", -10, 60) was acquired ten seconds ago and runs
    // for another minute.
    auto lease = [&](const std::string& holder, double acquired, double expires) {
        return CredentialRefreshLease{CredentialKind::codexAuth(), holder, now.addingSeconds(acquired),
                                      now.addingSeconds(expires)};
    };
    struct Case {
        const char* name;
        std::map<std::string, std::vector<CredentialRefreshLease>> leases;
        std::optional<std::string> holder;
    };
    // A lease that ends exactly now has expired, as b's does in "only expired". Among live ones
    // the earliest acquired wins: -20 beats -10, so b holds it. In the last case a's claim from
    // -100 ended at -5, which leaves b although it was acquired only a second ago.
    const std::vector<Case> cases{
        {"none", {}, std::nullopt},
        {"only expired", {{"a", {lease("a", -100, -1)}}, {"b", {lease("b", -50, 0)}}}, std::nullopt},
        {"earlier acquired wins", {{"a", {lease("a", -10, 60)}}, {"b", {lease("b", -20, 30)}}}, "b"},
        {"same instant: first by name",
         {{"zed", {lease("zed", -10, 60)}}, {"amy", {lease("amy", -10, 60)}}},
         "amy"},
        {"expired earlier claim loses", {{"a", {lease("a", -100, -5)}}, {"b", {lease("b", -1, 60)}}}, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            // The records start empty for each case, so leases from the previous one don't carry
            // over.
            std::map<std::string, AppStoreState::DeviceCredentialRecord> records;
            for (const auto& [device, leases] : c.leases)
                records[device] = AppStoreState::DeviceCredentialRecord{std::nullopt, leases};
            // Another kind's lease never counts.
            records["other"] =
                AppStoreState::DeviceCredentialRecord{std::nullopt,
                                                      {{CredentialKind::claudeOAuth(), "other",
                                                        now.addingSeconds(-1000), now.addingSeconds(1000)}}};
            signIns().stateForTesting().setDeviceCredentialManifests(records);
            EXPECT_EQ(signIns().credentialRefreshHolder(CredentialKind::codexAuth(), now), c.holder);
        });
    }
}

TEST_F(SignInsCredentialMirror, TheRunnerPoolCredentialIsReplacedOnlyByAStrictlyNewerOne) {
    makeMirrorStore();
    const RunnerPoolCredentialStore pool(keychain);
    const Date stamp = Date::fromUnixSeconds(1'750'000'000);
    // Nothing is stored yet, so the first credential is taken whatever its stamp.
    run(signIns().mergeRunnerPoolCredential(
        WireRunnerPoolCredential{"pool-a", "secret-a", std::nullopt, stamp}));
    EXPECT_EQ(pool.load()->poolID, "pool-a");
    // An equal stamp keeps what is stored, so receiving the same stamp from several peers can't
    // make the pool flip between them.
    run(signIns().mergeRunnerPoolCredential(
        WireRunnerPoolCredential{"pool-b", "secret-b", std::nullopt, stamp}));
    EXPECT_EQ(pool.load()->poolID, "pool-a");
    run(signIns().mergeRunnerPoolCredential(
        WireRunnerPoolCredential{"pool-c", "secret-c", std::nullopt, stamp.addingSeconds(-1)}));
    EXPECT_EQ(pool.load()->poolID, "pool-a");
    // Half a second is enough to count as newer, so the stamp must keep its fractions through
    // storage and comparison. Rounded to whole seconds, pool-d would tie and be refused.
    run(signIns().mergeRunnerPoolCredential(
        WireRunnerPoolCredential{"pool-d", "secret-d", std::nullopt, stamp.addingSeconds(0.5)}));
    EXPECT_EQ(pool.load()->poolID, "pool-d");
}

TEST_F(SignInsCredentialMirror, ThePeerClientHandlersSealAndLandOffTheStoreAndNoteTheLanding) {
    makeMirrorStore();
    // This is the only credential saved, which is why the manifest is expected to hold exactly one
    // record.
    CodexControlAPIKeyStore(keychain).save("sk-openai");
    SignIns::PeerCredentialHandlers handlers;
    onMain([&] {
        // An error is put in place beforehand so that its disappearance after the landing can be
        // seen.
        state().setLastError(std::string("an unrelated failure"));
        handlers = signIns().peerCredentialHandlers();
    });

    const std::optional<CredentialManifest> manifest = run(handlers.manifest());
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->records.size(), 1u);
    EXPECT_EQ(manifest->records[0].kind, CredentialKind::openAIAPIKey());
    EXPECT_EQ(manifest->sealingPublicKey, computerSealingKey());

    // The test keeps the private half, so it can open what the handler sealed and compare the
    // plain text.
    const X25519PrivateKey runner = X25519PrivateKey::generate();
    const auto sealed =
        run(handlers.seal(WireCredentialNeed{{CredentialKind::openAIAPIKey()}, publicKeyOf(runner)}));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(testing::openedText(sealed->records.at(0), runner), "sk-openai");

    // A runner's update: landed here, and the notice clears whatever error was shown.
    const SealedCredentialEnvelope update{{sealedRecord(CredentialKind::anthropicAPIKey(), "sk-from-runner",
                                                        computerSealingKey(), Date::now())}};
    // The update is sealed to the computer's key, not the runner's, because here the credential
    // travels from the runner back to the computer.
    run(handlers.landUpdate(update));
    EXPECT_EQ(ControlAPIKeyStore(keychain).load(), "sk-from-runner");
    onMain([&] { EXPECT_FALSE(state().lastError()); });
    EXPECT_EQ(*lines,
              std::vector<std::string>{"morvane: credential update landed from runner: anthropic-api-key"});

    // Nothing landed: no notice.
    run(handlers.landUpdate(SealedCredentialEnvelope{}));
    EXPECT_EQ(lines->size(), 1u);
    // The key removed here is the one the update landed above, so the check that follows shows the
    // deletion at work and not a slot that was empty all along.
    run(handlers.landRevocation({{CredentialKind::anthropicAPIKey(), Date::now(), "runner"}}, "runner"));
    EXPECT_FALSE(ControlAPIKeyStore(keychain).load());
}

} // namespace
} // namespace morvane
