#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoredDefaults.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/SignIns/MeshCredentialRevocation.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Credentials/CodexOAuth.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Settings/ControlSettingsActions.h"
#include "Settings/ControlSettingsTab.h"
#include "Settings/ControlSettingsWording.h"
#include "Settings/SettingsPaneFactories.h"
#include "Support/TempDir.h"
#include "Widgets/BusySpinner.h"

namespace morvane {
namespace {

namespace controlKeys = ContainerServiceSettings;
namespace controlWording = ControlSettingsWording;
using testing::TempDir;

// --- What the pane says, without a display --------------------------------------------------

TEST(ControlSettingsWording, TheUpdateSummaryListsEachContainer) {
    const std::string none = "No running control container to update. Start a control chat (or use Force "
                             "re-creation to rebuild the base image), then try again.";
    const std::vector<std::pair<std::vector<AgentCLIUpdateResult>, std::string>> cases = {
        {{}, none},
        {{{"control", true, ""}}, "\u2713 control"},
        {{{"control", true, ""}, {"control-codex", false, "npm ERR! network\nretry later"}},
         "\u2713 control\n\n\u2717 control-codex\nnpm ERR! network\nretry later"},
        {{{"a", false, ""}, {"b", true, "claude 2.1.0"}}, "\u2717 a\n\n\u2713 b\nclaude 2.1.0"},
    };
    for (const auto& [results, text] : cases)
        EXPECT_EQ(controlWording::updateSummary(results), text);
}

TEST(ControlSettingsWording, TheReportSaysWhatTheImageCheckFound) {
    struct Case {
        ImageUpdateStatus status;
        bool autoCheck;
        std::string prefix;
    };
    const std::string newerAuto =
        "Base image: a newer version is available \u2014 the next sandbox to start picks "
        "it up automatically, or apply it now with Update now / Force re-creation.\n\n";
    const std::string newerManual =
        "Base image: a newer version is available \u2014 apply it with Update now / Force re-creation.\n\n";
    const std::vector<Case> cases = {
        {ImageUpdateStatus::idle(), true, ""},
        {ImageUpdateStatus::checking(), true, ""},
        {ImageUpdateStatus::upToDate(), true, "Base image: up to date.\n\n"},
        {ImageUpdateStatus::updateAvailable(), true, newerAuto},
        {ImageUpdateStatus::updateAvailable(), false, newerManual},
        {ImageUpdateStatus::notInstalled(), false, "Base image: not downloaded yet.\n\n"},
        {ImageUpdateStatus::unknown("registry said 503"), true,
         "Base image: couldn't check (offline or registry unreachable).\n\n"},
        {ImageUpdateStatus::unknown(""), false,
         "Base image: couldn't check (offline or registry unreachable).\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status.tag()));
        EXPECT_EQ(controlWording::updateAlertPrefix(c.status, c.autoCheck), c.prefix);
    }

    // The whole report reads the setting as it is when it is built: unset means on.
    InMemorySettingsStore settings;
    const std::vector<AgentCLIUpdateResult> one = {{"control", true, ""}};
    EXPECT_EQ(controlWording::updateAlertMessage(ImageUpdateStatus::updateAvailable(), settings, one),
              newerAuto + "\u2713 control");
    settings.set(controlKeys::autoCheckImageUpdatesKey, false);
    EXPECT_EQ(controlWording::updateAlertMessage(ImageUpdateStatus::updateAvailable(), settings, one),
              newerManual + "\u2713 control");
}

TEST(ControlSettingsWording, TheImageStatusRowByState) {
    using Row = controlWording::ImageStatusRow;
    const std::vector<std::pair<ImageUpdateStatus, std::optional<Row>>> cases = {
        {ImageUpdateStatus::idle(), std::nullopt},
        {ImageUpdateStatus::unknown("offline"), std::nullopt},
        {ImageUpdateStatus::checking(),
         Row{"Checking for image updates\u2026", "arrow.triangle.2.circlepath"}},
        {ImageUpdateStatus::upToDate(), Row{"Sandbox image is up to date", "checkmark.circle"}},
        {ImageUpdateStatus::notInstalled(), Row{"Sandbox image not downloaded yet", "arrow.down.circle"}},
        {ImageUpdateStatus::updateAvailable(),
         Row{"A newer sandbox image is available", "shippingbox", true}},
    };
    for (const auto& [status, row] : cases) {
        SCOPED_TRACE(std::string(status.tag()));
        EXPECT_EQ(controlWording::imageStatusRow(status), row);
    }
}

TEST(ControlSettingsWording, RestartAndReCreationExcludeEachOther) {
    struct Case {
        bool serviceOn;
        controlWording::MaintenanceBusy busy;
        bool check, reclaim, restart, recreate, updateNow;
    };
    const std::vector<Case> cases = {
        {true, {}, true, true, true, true, true},
        {false, {}, false, false, false, false, true},
        {true, {.checkingUpdates = true}, false, true, true, true, true},
        {true, {.reclaiming = true}, true, false, true, true, true},
        {true, {.restarting = true}, true, true, false, false, false},
        {true, {.recreating = true}, true, true, false, false, false},
        {false, {.recreating = true}, false, false, false, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(controlWording::checkEnabled(c.serviceOn, c.busy), c.check);
        EXPECT_EQ(controlWording::reclaimEnabled(c.serviceOn, c.busy), c.reclaim);
        EXPECT_EQ(controlWording::restartEnabled(c.serviceOn, c.busy), c.restart);
        EXPECT_EQ(controlWording::recreateEnabled(c.serviceOn, c.busy), c.recreate);
        EXPECT_EQ(controlWording::updateNowEnabled(c.busy), c.updateNow);
    }
}

TEST(ControlSettingsWording, DraftsAndModes) {
    EXPECT_FALSE(controlWording::keyDraftSavable(""));
    EXPECT_FALSE(controlWording::keyDraftSavable(" \n\t\r\n "));
    EXPECT_TRUE(controlWording::keyDraftSavable("\n sk-ant-1 \n"));
    EXPECT_TRUE(controlWording::usesAPIKey("apiKey"));
    for (const char* other : {"oauth", "", "apikey", "apiKey ", "token"})
        EXPECT_FALSE(controlWording::usesAPIKey(other)) << other;
    EXPECT_EQ(controlWording::meshDeleteTitle(std::nullopt),
              "Delete the credential from every device in your mesh?");
    EXPECT_EQ(controlWording::meshDeleteTitle(controlWording::anthropicAPIKey()),
              "Delete the Anthropic API key from every device in your mesh?");
    const std::vector<std::pair<controlWording::MeshCredentialDelete, std::string>> kinds = {
        {controlWording::claudeSignIn(), "claude-oauth"},
        {controlWording::anthropicAPIKey(), "anthropic-api-key"},
        {controlWording::codexSignIn(), "codex-auth"},
        {controlWording::openAIAPIKey(), "openai-api-key"},
    };
    for (const auto& [entry, raw] : kinds)
        EXPECT_EQ(entry.kind.rawValue(), raw);
}

// --- The pane ---------------------------------------------------------------------------------

// The store side of the pane, recording what it was asked and holding each operation until
// the test lets it end.
class FakeControlSettingsActions final : public ControlSettingsActions {
public:
    ImageUpdateStatus status = ImageUpdateStatus::idle();
    bool signingIn = false;
    bool peers = false;
    std::vector<std::string> calls;
    std::vector<std::pair<bool, bool>> pushedDefaults;
    std::deque<std::pair<std::string, Done>> pending;
    std::function<void(std::vector<AgentCLIUpdateResult>)> pendingCLIs;
    // Run when a revocation is let go, as the store deletes the local copy then.
    std::function<void(const CredentialKind&)> onRevoke;

    ImageUpdateStatus imageUpdateStatus() const override { return status; }
    bool codexLoginInProgress() const override { return signingIn; }
    void onStateChanged(std::function<void()> changed) override { changed_ = std::move(changed); }
    void setNewChatDefaults(bool autoMode, bool autoShip) override {
        pushedDefaults.emplace_back(autoMode, autoShip);
    }
    void startImageUpdateChecksIfNeeded() override { calls.push_back("startImageUpdateChecksIfNeeded"); }
    bool meshHasPeers() const override { return peers; }
    void loginCodex() override { calls.push_back("loginCodex"); }
    void checkForImageUpdate(bool userInitiated, Done done) override {
        hold(userInitiated ? "checkForImageUpdate(user)" : "checkForImageUpdate(quiet)", std::move(done));
    }
    void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) override {
        calls.push_back("updateControlAgentCLIs");
        pendingCLIs = std::move(done);
    }
    void applyImageUpdate(Done done) override { hold("applyImageUpdate", std::move(done)); }
    void reclaimControlMemory(Done done) override { hold("reclaimControlMemory", std::move(done)); }
    void restartControlSandbox(Done done) override { hold("restartControlSandbox", std::move(done)); }
    void recreateControlSandbox(Done done) override { hold("recreateControlSandbox", std::move(done)); }
    void revokeCredentialMeshWide(CredentialKind kind, Done done) override {
        hold("revoke " + kind.rawValue(), [this, kind, done = std::move(done)] {
            if (onRevoke) onRevoke(kind);
            if (done) done();
        });
    }
    void deleteLocalCredential(CredentialKind kind, Done done) override {
        hold("deleteLocal " + kind.rawValue(), std::move(done));
    }

    // Ends the oldest held operation named `name`.
    void finish(const std::string& name) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->first != name) continue;
            Done done = std::move(it->second);
            pending.erase(it);
            if (done) done();
            return;
        }
        ADD_FAILURE() << "nothing held under " << name;
    }
    void change(ImageUpdateStatus next) {
        status = std::move(next);
        if (changed_) changed_();
    }
    void setSigningIn(bool on) {
        signingIn = on;
        if (changed_) changed_();
    }

private:
    void hold(std::string name, Done done) {
        calls.push_back(name);
        pending.emplace_back(std::move(name), std::move(done));
    }
    std::function<void()> changed_;
};

// A settings file and a file keychain of the test's own, and the pane over them.
struct ControlSettingsRig {
    ControlSettingsRig() { testing::ensureQtApplication(); }

    std::unique_ptr<ControlSettingsTab> makePane(bool keychainIsFile = true) {
        ControlSettingsTab::Services services;
        services.actions = actions;
        services.keychain = keychain;
        services.keychainIsFile = keychainIsFile;
        auto pane = std::make_unique<ControlSettingsTab>(defaults, std::move(services));
        pane->resize(620, 1240);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return pane;
    }
    // What a later run reads from the file.
    std::optional<SettingsStore::Value> onDisk(std::string_view key) const {
        return JSONFileSettingsStore(folder.path / "settings.json").value(key);
    }
    void serviceOn() { defaults.set(controlKeys::serviceEnabledKey, true); }

    TempDir folder{"morvane-control-pane"};
    JSONFileSettingsStore settings{folder.path / "settings.json"};
    UserDefaults defaults{settings};
    std::shared_ptr<KeychainOwnedAccess> keychain = std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "Secrets"));
    std::shared_ptr<FakeControlSettingsActions> actions = std::make_shared<FakeControlSettingsActions>();
};

void typeKeyDraft(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->setText(text);
}

TEST(ControlSettingsTab, EveryControlReadsAndWritesItsKeyWithItsDefault) {
    ControlSettingsRig rig;
    rig.serviceOn();
    auto pane = rig.makePane();

    struct Switch {
        BoundCheckBox* box;
        std::string_view key;
        bool fallback;
    };
    const std::vector<Switch> switches = {
        {pane->controlByDefault(), controlKeys::controlByDefaultKey, false},
        {pane->autoShip(), defaultAutoShipKey, false},
        {pane->skerrowByDefault(), controlKeys::skerrowByDefaultKey, false},
        {pane->lifecycleProtection(), controlKeys::splitControlContainersByBackendKey, false},
        {pane->commandTracing(), controlKeys::commandTracingEnabledKey, false},
        {pane->autoCheckImageUpdates(), controlKeys::autoCheckImageUpdatesKey, true},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(std::string(s.key));
        EXPECT_EQ(s.box->key(), s.key);
        EXPECT_EQ(s.box->isChecked(), s.fallback) << "the default while the key is unset";
        EXPECT_FALSE(rig.onDisk(s.key)) << "showing the pane writes nothing";
        s.box->click();
        EXPECT_EQ(rig.onDisk(s.key), SettingsStore::Value(!s.fallback));
        // A value written elsewhere shows here.
        rig.defaults.set(s.key, s.fallback);
        EXPECT_EQ(s.box->isChecked(), s.fallback);
    }

    struct Picker {
        BoundComboBox* box;
        std::string_view key;
        std::string fallback;
        std::vector<std::pair<std::string, QString>> choices;
    };
    const std::vector<Picker> pickers = {
        {pane->claudeAuthMode(),
         controlKeys::controlAuthModeKey,
         "oauth",
         {{"oauth", "Claude subscription (OAuth)"}, {"apiKey", "Anthropic API key"}}},
        {pane->codexAuthMode(),
         controlKeys::codexControlAuthModeKey,
         "oauth",
         {{"oauth", "ChatGPT subscription (OAuth)"}, {"apiKey", "OpenAI API key"}}},
        {pane->memoryManagement(),
         controlKeys::memoryManagementKey,
         "conservative",
         {{"conservative", "Conservative"}, {"balanced", "Balanced"}, {"aggressive", "Aggressive"}}},
    };
    for (const Picker& p : pickers) {
        SCOPED_TRACE(std::string(p.key));
        EXPECT_EQ(p.box->key(), p.key);
        ASSERT_EQ(p.box->count(), static_cast<int>(p.choices.size()));
        for (int i = 0; i < p.box->count(); ++i) {
            EXPECT_EQ(p.box->itemText(i), p.choices[static_cast<std::size_t>(i)].second);
            EXPECT_EQ(p.box->itemData(i).toString().toStdString(),
                      p.choices[static_cast<std::size_t>(i)].first);
        }
        EXPECT_EQ(p.box->currentData().toString().toStdString(), p.fallback);
        EXPECT_FALSE(rig.onDisk(p.key));
        const int last = p.box->count() - 1;
        p.box->setCurrentIndex(last);
        Q_EMIT p.box->activated(last);
        EXPECT_EQ(rig.onDisk(p.key), SettingsStore::Value(p.choices.back().first));
        // A stored value of no choice shows no selection and stays as stored.
        rig.defaults.set(p.key, std::string("legacy"));
        EXPECT_EQ(p.box->currentIndex(), -1);
        EXPECT_EQ(rig.onDisk(p.key), SettingsStore::Value(std::string("legacy")));
    }
}

TEST(ControlSettingsTab, WithTheServiceOffOnlyTheControlsThatNeedItAreDisabled) {
    ControlSettingsRig rig;
    rig.defaults.set(controlKeys::controlAuthModeKey, std::string("apiKey"));
    ControlAPIKeyStore(rig.keychain).save("sk-ant-stored");
    auto pane = rig.makePane();
    EXPECT_TRUE(pane->controlServiceWarning()->isVisible());
    EXPECT_TRUE(pane->skerrowServiceWarning()->isVisible());
    for (QWidget* disabled :
         std::vector<QWidget*>{pane->controlByDefault(), pane->skerrowByDefault(), pane->claudeAuthMode(),
                               pane->codexAuthMode(), pane->claudeKey().field, pane->claudeKey().save,
                               pane->codexSignIn(), pane->memoryManagement(), pane->lifecycleProtection(),
                               pane->commandTracing(), pane->autoCheckImageUpdates(),
                               pane->checkForUpdates()->button(), pane->reclaimMemory()->button(),
                               pane->restartContainer()->button(), pane->forceRecreation()->button()})
        EXPECT_FALSE(disabled->isEnabled()) << disabled->accessibleName().toStdString();
    for (QWidget* usable :
         std::vector<QWidget*>{pane->autoShip(), pane->claudeKey().clear, pane->codexSignOut()})
        EXPECT_TRUE(usable->isEnabled()) << usable->accessibleName().toStdString();
    testing::saveViewPNG(*pane, "settings/control-service-off");

    rig.serviceOn();
    EXPECT_FALSE(pane->controlServiceWarning()->isVisible());
    EXPECT_TRUE(pane->controlByDefault()->isEnabled());
    EXPECT_TRUE(pane->checkForUpdates()->button()->isEnabled());
    EXPECT_FALSE(pane->claudeKey().save->isEnabled()) << "nothing typed";
}

TEST(ControlSettingsTab, AutoshipTurnsAutoModeOnButNeverOff) {
    ControlSettingsRig rig;
    auto pane = rig.makePane();
    rig.actions->pushedDefaults.clear();
    pane->autoShip()->click();
    EXPECT_EQ(rig.onDisk(defaultAutoShipKey), SettingsStore::Value(true));
    EXPECT_EQ(rig.onDisk(defaultAutoKey), SettingsStore::Value(true));
    pane->autoShip()->click();
    EXPECT_EQ(rig.onDisk(defaultAutoShipKey), SettingsStore::Value(false));
    EXPECT_EQ(rig.onDisk(defaultAutoKey), SettingsStore::Value(true));
    const std::vector<std::pair<bool, bool>> pushed = {{true, true}, {true, false}};
    EXPECT_EQ(rig.actions->pushedDefaults, pushed);
}

TEST(ControlSettingsTab, AKeyIsSavedTrimmedToTheKeychainAndNeverShownAgain) {
    ControlSettingsRig rig;
    rig.serviceOn();
    rig.defaults.set(controlKeys::controlAuthModeKey, std::string("apiKey"));
    rig.defaults.set(controlKeys::codexControlAuthModeKey, std::string("apiKey"));
    auto pane = rig.makePane();
    struct Block {
        const ControlSettingsTab::KeyRows& rows;
        std::function<std::optional<std::string>()> stored;
        std::function<bool()> saved;
    };
    const std::vector<Block> blocks = {
        {pane->claudeKey(), [&] { return ControlAPIKeyStore(rig.keychain).load(); },
         [&] { return pane->keySaved(); }},
        {pane->codexKey(), [&] { return CodexControlAPIKeyStore(rig.keychain).load(); },
         [&] { return pane->codexKeySaved(); }},
    };
    EXPECT_TRUE(pane->secretsInFileNote()->isVisible());
    for (const Block& block : blocks) {
        SCOPED_TRACE(block.rows.field->accessibleName().toStdString());
        EXPECT_EQ(block.rows.field->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(block.saved());
        EXPECT_FALSE(block.rows.clear->isVisible());
        typeKeyDraft(block.rows.field, " \n \t");
        EXPECT_FALSE(block.rows.save->isEnabled()) << "a blank draft";
        typeKeyDraft(block.rows.field, "  sk-secret-1\n");
        ASSERT_TRUE(block.rows.save->isEnabled());
        block.rows.save->click();
        EXPECT_EQ(block.stored(), "sk-secret-1");
        EXPECT_TRUE(block.saved());
        EXPECT_TRUE(block.rows.field->text().isEmpty()) << "the draft goes once saved";
        EXPECT_TRUE(block.rows.clear->isVisible());
        EXPECT_TRUE(block.rows.saved->isVisible());
        EXPECT_FALSE(block.rows.deleteEverywhere->isVisible()) << "no other device to delete it on";
    }
    // Both items are files only the user can read, and the two keys are apart.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rig.folder.path / "Secrets")) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ++files;
    }
    EXPECT_EQ(files, 2u);
    testing::saveViewPNG(*pane, "settings/control-keys-saved-file-keychain");

    // A new pane knows the keys only as stored: no text of them in any field.
    pane.reset();
    pane = rig.makePane();
    EXPECT_TRUE(pane->keySaved());
    EXPECT_TRUE(pane->codexKeySaved());
    for (QLineEdit* field : pane->findChildren<QLineEdit*>())
        EXPECT_FALSE(field->text().contains("sk-secret")) << field->accessibleName().toStdString();

    pane->claudeKey().clear->click();
    EXPECT_FALSE(ControlAPIKeyStore(rig.keychain).hasKey());
    EXPECT_TRUE(CodexControlAPIKeyStore(rig.keychain).hasKey()) << "only its own key";
    EXPECT_FALSE(pane->keySaved());
    EXPECT_FALSE(pane->claudeKey().clear->isVisible());

    // A keychain that refuses keeps the flag as it was and still empties the draft.
    ControlSettingsTab::Services none;
    none.actions = rig.actions;
    ControlSettingsTab refused(rig.defaults, std::move(none));
    typeKeyDraft(refused.claudeKey().field, "sk-new");
    refused.claudeKey().save->click();
    EXPECT_FALSE(refused.keySaved());
    EXPECT_TRUE(refused.claudeKey().field->text().isEmpty());
    EXPECT_FALSE(refused.secretsInFileNote()->isVisibleTo(&refused)) << "not the file store";
}

TEST(ControlSettingsTab, AnUnknownModeShowsTheSubscriptionRows) {
    ControlSettingsRig rig;
    rig.serviceOn();
    rig.defaults.set(controlKeys::controlAuthModeKey, std::string("token"));
    rig.defaults.set(controlKeys::codexControlAuthModeKey, std::string("token"));
    auto pane = rig.makePane();
    EXPECT_FALSE(pane->claudeKey().rows->isVisible());
    EXPECT_FALSE(pane->codexKey().rows->isVisible());
    EXPECT_TRUE(pane->claudeSignOut()->isVisible());
    EXPECT_TRUE(pane->codexSignIn()->isVisible());
    EXPECT_TRUE(pane->codexSignInNote()->isVisible());
    EXPECT_EQ(pane->claudeAuthMode()->currentIndex(), -1);
    // Switching the mode only changes the rows: the stored key stays.
    ControlAPIKeyStore(rig.keychain).save("sk-kept");
    rig.defaults.set(controlKeys::controlAuthModeKey, std::string("oauth"));
    EXPECT_TRUE(ControlAPIKeyStore(rig.keychain).hasKey());
}

TEST(ControlSettingsTab, TheCodexSignInShowsWhileItRuns) {
    ControlSettingsRig rig;
    rig.serviceOn();
    auto pane = rig.makePane();
    EXPECT_EQ(pane->codexSignIn()->text(), "Sign in to Codex");
    pane->codexSignIn()->click();
    EXPECT_EQ(rig.actions->calls.back(), "loginCodex");
    rig.actions->setSigningIn(true);
    EXPECT_EQ(pane->codexSignIn()->text(), QString::fromUtf8("Signing in\u2026"));
    EXPECT_FALSE(pane->codexSignIn()->isEnabled());
    EXPECT_TRUE(pane->codexSignInSpinner()->isVisible());
    testing::saveViewPNG(*pane, "settings/control-codex-signing-in");
    rig.actions->setSigningIn(false);
    EXPECT_TRUE(pane->codexSignIn()->isEnabled());
    EXPECT_FALSE(pane->codexSignInSpinner()->isVisible());
}

TEST(ControlSettingsTab, TheLongOperationsKeepTheirBusyFlags) {
    ControlSettingsRig rig;
    rig.serviceOn();
    rig.actions->status = ImageUpdateStatus::updateAvailable();
    auto pane = rig.makePane();
    EXPECT_EQ(rig.actions->calls, std::vector<std::string>{"checkForImageUpdate(quiet)"})
        << "the check on showing";
    ASSERT_TRUE(pane->updateNow()->isVisible());

    struct Case {
        BusyButton* button;
        std::string operation;
        QString busyTitle;
        std::vector<QWidget*> alsoDisabled;
        std::vector<QWidget*> stillUsable;
    };
    const std::vector<Case> cases = {
        {pane->reclaimMemory(),
         "reclaimControlMemory",
         QString::fromUtf8("Reclaiming\u2026"),
         {},
         {pane->restartContainer()->button(), pane->forceRecreation()->button(), pane->updateNow()}},
        {pane->restartContainer(),
         "restartControlSandbox",
         QString::fromUtf8("Restarting\u2026"),
         {pane->forceRecreation()->button(), pane->updateNow()},
         {pane->reclaimMemory()->button(), pane->checkForUpdates()->button()}},
        {pane->forceRecreation(),
         "recreateControlSandbox",
         QString::fromUtf8("Re-creating\u2026"),
         {pane->restartContainer()->button(), pane->updateNow()},
         {pane->reclaimMemory()->button()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const QString title = c.button->button()->text();
        c.button->button()->click();
        EXPECT_EQ(rig.actions->calls.back(), c.operation);
        EXPECT_TRUE(c.button->busy());
        EXPECT_EQ(c.button->button()->text(), c.busyTitle);
        EXPECT_FALSE(c.button->button()->isEnabled());
        for (QWidget* w : c.alsoDisabled)
            EXPECT_FALSE(w->isEnabled()) << w->accessibleName().toStdString();
        for (QWidget* w : c.stillUsable)
            EXPECT_TRUE(w->isEnabled()) << w->accessibleName().toStdString();
        if (c.operation == "recreateControlSandbox")
            testing::saveViewPNG(*pane, "settings/control-recreating");
        // A second press while it runs starts nothing.
        c.button->button()->click();
        EXPECT_EQ(rig.actions->pending.size(), 2u) << "the quiet check and this one";
        rig.actions->finish(c.operation);
        EXPECT_FALSE(c.button->busy());
        EXPECT_EQ(c.button->button()->text(), title);
        for (QWidget* w : c.alsoDisabled)
            EXPECT_TRUE(w->isEnabled()) << w->accessibleName().toStdString();
    }

    // "Update now" shares the re-creation's flag.
    pane->updateNow()->click();
    EXPECT_EQ(rig.actions->calls.back(), "applyImageUpdate");
    EXPECT_TRUE(pane->forceRecreation()->busy());
    EXPECT_FALSE(pane->restartContainer()->button()->isEnabled());
    EXPECT_FALSE(pane->updateNow()->isEnabled());

    // An operation that ends after the pane closed touches nothing.
    pane.reset();
    rig.actions->finish("applyImageUpdate");
}

TEST(ControlSettingsTab, CheckForUpdatesReportsOnceBothOperationsEnded) {
    struct Case {
        ImageUpdateStatus after;
        bool autoCheck;
        std::vector<AgentCLIUpdateResult> results;
        std::string message;
        std::string picture;
    };
    const std::vector<Case> cases = {
        {ImageUpdateStatus::upToDate(),
         true,
         {},
         "Base image: up to date.\n\nNo running control container to update. Start a control chat (or use "
         "Force "
         "re-creation to rebuild the base image), then try again.",
         "settings/control-update-alert-none"},
        {ImageUpdateStatus::unknown("timeout"),
         true,
         {{"control", true, ""}, {"control-codex", false, "exit 1"}},
         "Base image: couldn't check (offline or registry unreachable).\n\n\u2713 control\n\n\u2717 "
         "control-codex\nexit 1",
         "settings/control-update-alert-results"},
        {ImageUpdateStatus::updateAvailable(),
         false,
         {{"control", true, "codex 0.9"}},
         "Base image: a newer version is available \u2014 apply it with Update now / Force "
         "re-creation.\n\n\u2713 "
         "control\ncodex 0.9",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ControlSettingsRig rig;
        rig.serviceOn();
        rig.defaults.set(controlKeys::autoCheckImageUpdatesKey, c.autoCheck);
        auto pane = rig.makePane();
        rig.actions->finish("checkForImageUpdate(quiet)");
        pane->checkForUpdates()->button()->click();
        EXPECT_TRUE(pane->checkForUpdates()->busy());
        EXPECT_EQ(pane->checkForUpdates()->button()->text(), QString::fromUtf8("Checking\u2026"));
        const std::vector<std::string> both = {"checkForImageUpdate(user)", "updateControlAgentCLIs"};
        EXPECT_EQ(std::vector<std::string>(rig.actions->calls.end() - 2, rig.actions->calls.end()), both);
        // The tools finish first: the report still waits for the image check.
        rig.actions->pendingCLIs(c.results);
        EXPECT_TRUE(pane->checkForUpdates()->busy());
        EXPECT_EQ(pane->updateAlert(), nullptr);
        rig.actions->change(c.after);
        rig.actions->finish("checkForImageUpdate(user)");
        EXPECT_FALSE(pane->checkForUpdates()->busy());
        QMessageBox* alert = pane->updateAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), "Check for updates");
        EXPECT_EQ(alert->informativeText().toStdString(), c.message);
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().front()->text(), "OK");
        if (!c.picture.empty()) testing::saveViewPNG(*alert, c.picture);
        alert->buttons().front()->click();
        EXPECT_FALSE(alert->isVisible());
    }
}

TEST(ControlSettingsTab, AutomaticImageUpdatesRestartThePeriodicCheckEitherWay) {
    ControlSettingsRig rig;
    rig.serviceOn();
    auto pane = rig.makePane();
    rig.actions->calls.clear();
    pane->autoCheckImageUpdates()->click();
    pane->autoCheckImageUpdates()->click();
    const std::vector<std::string> twice(2, "startImageUpdateChecksIfNeeded");
    EXPECT_EQ(rig.actions->calls, twice);
}

TEST(ControlSettingsTab, TheImageStatusRowFollowsTheStore) {
    ControlSettingsRig rig;
    rig.serviceOn();
    auto pane = rig.makePane();
    EXPECT_FALSE(pane->imageStatusRow()->isVisible());
    rig.actions->change(ImageUpdateStatus::checking());
    EXPECT_TRUE(pane->imageStatusRow()->isVisible());
    EXPECT_EQ(pane->imageStatusText()->text(), QString::fromUtf8("Checking for image updates\u2026"));
    EXPECT_FALSE(pane->updateNow()->isVisible());
    rig.actions->change(ImageUpdateStatus::unknown("offline"));
    EXPECT_FALSE(pane->imageStatusRow()->isVisible());
    // Not gated by the service: a newer image can be applied with it off.
    rig.defaults.set(controlKeys::serviceEnabledKey, false);
    rig.actions->change(ImageUpdateStatus::updateAvailable());
    EXPECT_TRUE(pane->updateNow()->isVisible());
    EXPECT_TRUE(pane->updateNow()->isEnabled());
}

TEST(ControlSettingsTab, DeletingEverywhereAsksFirstAndRereadsTheKeys) {
    ControlSettingsRig rig;
    rig.serviceOn();
    rig.actions->peers = true;
    rig.defaults.set(controlKeys::controlAuthModeKey, std::string("apiKey"));
    ControlAPIKeyStore(rig.keychain).save("sk-ant-everywhere");
    rig.actions->onRevoke = [&](const CredentialKind& kind) {
        if (kind == CredentialKind::anthropicAPIKey()) ControlAPIKeyStore(rig.keychain).clear();
    };
    auto pane = rig.makePane();
    ASSERT_TRUE(pane->claudeKey().deleteEverywhere->isVisible());
    EXPECT_EQ(pane->codexSignOut()->text(), QString::fromUtf8("Sign out of Codex on all devices\u2026"));

    // Cancel: nothing is deleted and nothing waits.
    pane->claudeKey().deleteEverywhere->click();
    QMessageBox* dialog = pane->meshDeleteDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text().toStdString(), "Delete the Anthropic API key from every device in your mesh?");
    testing::saveViewPNG(*dialog, "settings/control-mesh-delete");
    QAbstractButton* cancel = nullptr;
    QAbstractButton* everywhere = nullptr;
    for (QAbstractButton* button : dialog->buttons()) {
        if (button->text() == "Cancel") cancel = button;
        if (button->text() == "Delete Everywhere") everywhere = button;
    }
    ASSERT_TRUE(cancel && everywhere);
    cancel->click();
    EXPECT_FALSE(pane->pendingMeshDelete());
    EXPECT_EQ(rig.actions->pending.size(), 1u) << "only the quiet check";

    // Dismissed with Escape: the same.
    pane->codexSignOut()->click();
    EXPECT_EQ(dialog->text().toStdString(), "Delete the Codex sign-in from every device in your mesh?");
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(pane->pendingMeshDelete());

    pane->claudeKey().deleteEverywhere->click();
    everywhere->click();
    EXPECT_FALSE(pane->pendingMeshDelete());
    EXPECT_EQ(rig.actions->calls.back(), "revoke anthropic-api-key");
    EXPECT_TRUE(pane->keySaved()) << "until the revocation is done";
    rig.actions->finish("revoke anthropic-api-key");
    EXPECT_FALSE(pane->keySaved());
    EXPECT_TRUE(pane->claudeKey().rows->isVisible()) << "the key mode's rows stay";
    EXPECT_FALSE(pane->claudeKey().clear->isVisible());
    EXPECT_FALSE(pane->claudeKey().saved->isVisible());
    EXPECT_FALSE(pane->claudeKey().deleteEverywhere->isVisible());
}

TEST(ControlSettingsTab, WithoutOtherDevicesASignOutIsLocal) {
    ControlSettingsRig rig;
    rig.serviceOn();
    auto pane = rig.makePane();
    struct Case {
        QPushButton* button;
        QString title;
        std::string call;
    };
    const std::vector<Case> cases = {
        {pane->claudeSignOut(), "Sign out of Claude", "deleteLocal claude-oauth"},
        {pane->codexSignOut(), "Sign out of Codex", "deleteLocal codex-auth"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.button->text(), c.title);
        c.button->click();
        EXPECT_EQ(rig.actions->calls.back(), c.call);
        EXPECT_EQ(pane->meshDeleteDialog(), nullptr) << "no confirmation that names other devices";
        rig.actions->finish(c.call);
    }
}

TEST(ControlSettingsTab, PicturesInBothAppearances) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        {
            ControlSettingsRig rig;
            auto pane = rig.makePane(false);
            testing::saveViewPNG(*pane, "settings/control-off" + suffix);
        }
        {
            ControlSettingsRig rig;
            rig.serviceOn();
            rig.actions->peers = true;
            rig.actions->status = ImageUpdateStatus::updateAvailable();
            rig.defaults.set(controlKeys::controlAuthModeKey, std::string("apiKey"));
            ControlAPIKeyStore(rig.keychain).save("sk-ant-picture");
            auto pane = rig.makePane();
            testing::saveViewPNG(*pane, "settings/control-on-key-saved" + suffix);
        }
        {
            ControlSettingsRig rig;
            rig.serviceOn();
            rig.actions->status = ImageUpdateStatus::upToDate();
            rig.defaults.set(controlKeys::codexControlAuthModeKey, std::string("apiKey"));
            auto pane = rig.makePane(false);
            pane->checkForUpdates()->button()->click();
            pane->restartContainer()->button()->click();
            testing::saveViewPNG(*pane, "settings/control-on-busy" + suffix);
        }
    }
}

// --- Over a real store ----------------------------------------------------------------------

class RecordingMeshRevocation final : public MeshCredentialRevocation {
public:
    bool peers = false;
    std::vector<std::string> tombstones;
    bool hasPeers() const override { return peers; }
    boost::asio::awaitable<void> publishTombstone(CredentialKind kind) override {
        tombstones.push_back(kind.rawValue());
        co_return;
    }
};

struct ControlSettingsStoreRig {
    ControlSettingsStoreRig() {
        testing::ensureQtApplication();
        AppStore::Arguments arguments;
        arguments.transcriptsDir = folder.path / "sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        arguments.secrets = keychain;
        arguments.meshCredentialRevocation = mesh;
        store = AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments));
    }

    TempDir folder{"morvane-control-store"};
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<KeychainOwnedAccess> keychain = std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "Secrets"));
    std::shared_ptr<RecordingMeshRevocation> mesh = std::make_shared<RecordingMeshRevocation>();
    std::shared_ptr<AppStore> store;
};

TEST(ControlSettingsStore, RevokingDeletesTheLocalKeyAndTellsTheMeshOnlyWithPeers) {
    for (const bool peers : {false, true}) {
        SCOPED_TRACE(peers);
        ControlSettingsStoreRig rig;
        rig.mesh->peers = peers;
        auto actions =
            ControlSettingsActions::overStore(rig.store, rig.store->guests(), rig.store->signIns());
        EXPECT_EQ(actions->meshHasPeers(), peers);
        ControlAPIKeyStore(rig.keychain).save("sk-ant-1");
        CodexControlAPIKeyStore(rig.keychain).save("sk-openai-1");
        bool done = false;
        actions->revokeCredentialMeshWide(CredentialKind::openAIAPIKey(), [&] { done = true; });
        ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
        EXPECT_FALSE(CodexControlAPIKeyStore(rig.keychain).hasKey());
        EXPECT_TRUE(ControlAPIKeyStore(rig.keychain).hasKey()) << "only the kind asked for";
        EXPECT_EQ(rig.mesh->tombstones,
                  peers ? std::vector<std::string>{"openai-api-key"} : std::vector<std::string>{});

        done = false;
        actions->deleteLocalCredential(CredentialKind::anthropicAPIKey(), [&] { done = true; });
        ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
        EXPECT_FALSE(ControlAPIKeyStore(rig.keychain).hasKey());
        EXPECT_EQ(rig.mesh->tombstones.size(), peers ? 1u : 0u) << "a local delete sends nothing";
    }
}

// The pane redraws on what the sign-ins' and the guests' own tables hold: one reading follows
// both, and each write to either tells it once.
TEST(ControlSettingsStore, TheStateFollowedIsTheSignInsAndTheGuestsAndEachWriteIsSeen) {
    ControlSettingsStoreRig rig;
    auto actions = ControlSettingsActions::overStore(rig.store, rig.store->guests(), rig.store->signIns());
    int changes = 0;
    actions->onStateChanged([&] { ++changes; });
    EXPECT_EQ(changes, 0) << "the first reading only subscribes";

    rig.store->signIns().stateForTesting().setCodexLoginInProgress(true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes == 1; }));
    EXPECT_TRUE(actions->codexLoginInProgress());

    rig.store->guests().stateForTesting().setImageUpdateStatus(ImageUpdateStatus::checking());
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes == 2; }));
    EXPECT_EQ(actions->imageUpdateStatus(), ImageUpdateStatus::checking());

    rig.store->signIns().stateForTesting().setCodexLoginInProgress(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes == 3; }));
    EXPECT_FALSE(actions->codexLoginInProgress());
    actions->onStateChanged({});
}

// The two sign-ins: the Claude login in the keychain and the Codex login file, each deleted
// alone, with the other and the API keys left in place.
TEST(ControlSettingsStore, SigningOutDeletesThatSignInAlone) {
    testing::ensureQtApplication();
    TempDir folder{"morvane-control-signout"};
    InMemorySettingsStore settings;
    auto keychain = std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "Secrets"));
    const auto executor = testing::qtMainExecutor()->asioExecutor();
    ProcessHost processHost(executor, settings);
    auto logins = std::make_shared<ClaudeLoginKeychain>(
        keychain, [] { return std::chrono::system_clock::time_point{}; }, false);
    ClaudeOAuth claudeOAuth(
        [](HTTPClientRequest) -> boost::asio::awaitable<HTTPClientResponse> {
            ADD_FAILURE() << "a sign-out asks the vendor nothing";
            co_return HTTPClientResponse{};
        },
        {}, ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
    CodexOAuth codexOAuth(
        [](HTTPClientRequest) -> boost::asio::awaitable<HTTPClientResponse> {
            ADD_FAILURE() << "a sign-out asks the vendor nothing";
            co_return HTTPClientResponse{};
        },
        {}, CodexOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
    CodexCredentialBroker::Options codexOptions;
    codexOptions.authFileURL = folder.path / "home" / ".codex" / "auth.json";
    AppStore::Arguments arguments;
    arguments.transcriptsDir = folder.path / "sessions";
    arguments.now = [] { return Date::fromReferenceSeconds(1000); };
    arguments.secrets = keychain;
    arguments.claudeCredentialBroker =
        ClaudeCredentialBroker::create(executor, std::move(claudeOAuth), logins, processHost, {});
    arguments.codexCredentialBroker =
        CodexCredentialBroker::create(executor, std::move(codexOAuth), processHost, codexOptions);
    auto store = AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments));
    auto actions = ControlSettingsActions::overStore(store, store->guests(), store->signIns());

    const std::string bytes = "{\"login\":1}";
    keychain->set(ClaudeLoginKeychain::ownedIdentity().withData({bytes.begin(), bytes.end()}), "Claude");
    std::filesystem::create_directories(codexOptions.authFileURL.parent_path());
    { std::ofstream(codexOptions.authFileURL) << bytes; }
    ControlAPIKeyStore(keychain).save("sk-ant-kept");
    auto signOut = [&](CredentialKind kind) {
        bool done = false;
        actions->deleteLocalCredential(std::move(kind), [&] { done = true; });
        ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
    };

    signOut(CredentialKind::claudeOAuth());
    EXPECT_FALSE(keychain->copy(ClaudeLoginKeychain::ownedIdentity()));
    EXPECT_TRUE(std::filesystem::exists(codexOptions.authFileURL));
    signOut(CredentialKind::codexAuth());
    EXPECT_FALSE(std::filesystem::exists(codexOptions.authFileURL));
    EXPECT_TRUE(std::filesystem::exists(codexOptions.authFileURL.parent_path())) << "only the file goes";
    // Again, with nothing left to delete: harmless.
    signOut(CredentialKind::codexAuth());
    EXPECT_TRUE(ControlAPIKeyStore(keychain).hasKey());
}

// What the settings window builds: keys go to the store's own keychain, and its file store is
// named before a key is typed.
TEST(ControlSettingsStore, TheWindowsPaneKeepsKeysInTheStoresKeychain) {
    ControlSettingsStoreRig rig;
    rig.settings.set(controlKeys::serviceEnabledKey, true);
    rig.settings.set(controlKeys::controlAuthModeKey, std::string("apiKey"));
    SettingsContext context{.store = rig.store, .defaults = rig.defaults};
    std::unique_ptr<QWidget> built(makeControlSettingsTab(context, nullptr));
    auto* pane = qobject_cast<ControlSettingsTab*>(built.get());
    ASSERT_NE(pane, nullptr);
    pane->show();
    EXPECT_TRUE(pane->secretsInFileNote()->isVisible());
    typeKeyDraft(pane->claudeKey().field, "sk-ant-window");
    pane->claudeKey().save->click();
    EXPECT_EQ(ControlAPIKeyStore(rig.keychain).load(), "sk-ant-window");
    EXPECT_TRUE(pane->keySaved());
    built.reset();
}

TEST(ControlSettingsStore, WithoutAContainerManagerEveryButtonComesBackAndTheReportSaysSo) {
    ControlSettingsStoreRig rig;
    rig.settings.set(controlKeys::serviceEnabledKey, true);
    ControlSettingsTab::Services services;
    services.actions =
        ControlSettingsActions::overStore(rig.store, rig.store->guests(), rig.store->signIns());
    services.keychain = rig.keychain;
    auto pane = std::make_unique<ControlSettingsTab>(rig.defaults, std::move(services));
    pane->show();
    for (BusyButton* button : {pane->reclaimMemory(), pane->restartContainer(), pane->forceRecreation()}) {
        button->button()->click();
        EXPECT_TRUE(testing::processEventsUntil([&] { return !button->busy(); }))
            << button->button()->text().toStdString();
    }
    pane->checkForUpdates()->button()->click();
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return pane->updateAlert() && pane->updateAlert()->isVisible(); }));
    EXPECT_EQ(pane->updateAlert()->informativeText().toStdString(),
              "No running control container to update. Start a control chat (or use Force re-creation to "
              "rebuild the base image), then try again.");
    pane.reset();
}

} // namespace
} // namespace morvane
