#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Settings/GitSettingsTab.h"
#include "Settings/SSHPrivateKeyText.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using GitSettingsKeys = GitHubCredentialSettings;

std::string gitPaneFileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// HOME points at a folder of the test's while it lives: the Control folder and "~" are found there.
class GitPaneHome {
public:
    explicit GitPaneHome(const fs::path& home) {
        if (const char* previous = std::getenv("HOME")) previous_ = previous;
        setenv("HOME", home.c_str(), 1);
    }
    ~GitPaneHome() {
        if (previous_)
            setenv("HOME", previous_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    GitPaneHome(const GitPaneHome&) = delete;
    GitPaneHome& operator=(const GitPaneHome&) = delete;

private:
    std::optional<std::string> previous_;
};

// Answers the pane's questions as the test says and counts them.
class GitPaneAnsweringDialogs : public GitPaneDialogs {
public:
    void chooseKeyFile(QWidget*, std::function<void(const QString&)> chosen) override {
        if (keyFile) chosen(*keyFile);
    }
    void chooseExportFile(QWidget*, std::function<void(const QString&)> chosen) override {
        ++exportChoices;
        if (exportFile) chosen(*exportFile);
    }
    void askSandboxAccess(QWidget*, std::function<void(bool)> answered) override {
        ++sandboxQuestions;
        if (sandboxAnswer) answered(*sandboxAnswer);
    }

    std::optional<QString> keyFile;
    std::optional<QString> exportFile;
    std::optional<bool> sandboxAnswer = false;
    int sandboxQuestions = 0;
    int exportChoices = 0;
};

// The pane over the settings file and the keychain's file store of a temporary folder, as the
// application keeps them on a machine without a Secret Service.
class GitPaneTest : public ::testing::Test {
public:
    GitPaneTest() { testing::ensureQtApplication(); }

    std::unique_ptr<GitSettingsTab> makePane(std::vector<std::string> roots = {}) {
        GitPaneServices services;
        services.secrets = keychain;
        services.projectRoots = [roots] { return roots; };
        services.secretsFileFolder = keychain->folder();
        services.dialogs = dialogs;
        auto pane = std::make_unique<GitSettingsTab>(defaults, services);
        pane->resize(640, 760);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return pane;
    }

    // What a later run of the application reads from the file.
    std::optional<SettingsStore::Value> onDisk(std::string_view key) const {
        return JSONFileSettingsStore(settingsFile).value(key);
    }

    static void choose(BoundComboBox* picker, const std::string& raw) {
        const int index = picker->findData(QString::fromStdString(raw));
        ASSERT_GE(index, 0) << raw;
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
    }

    bool itemExists(std::string_view account) const {
        KeychainQuery query;
        query.account = std::string(account);
        return fs::exists(keychain->folder() / FileKeychain::fileName(query));
    }

    std::string keygen(const std::string& name, const std::string& passphrase,
                       const std::string& type = "ed25519") {
        const fs::path file = dir.path / name;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("/usr/bin/ssh-keygen", {"-q", "-t", QString::fromStdString(type), "-a", "2", "-N",
                                              QString::fromStdString(passphrase), "-C", "fixture", "-f",
                                              QString::fromStdString(file.string())});
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
        return gitPaneFileText(file);
    }

    testing::TempDir dir{"morvane-gitpane"};
    fs::path settingsFile = dir.path / "settings" / "settings.json";
    JSONFileSettingsStore settings{settingsFile};
    UserDefaults defaults{settings};
    std::shared_ptr<FileKeychain> keychain = std::make_shared<FileKeychain>(dir.path / "Secrets");
    std::shared_ptr<GitPaneAnsweringDialogs> dialogs = std::make_shared<GitPaneAnsweringDialogs>();
};

TEST_F(GitPaneTest, EveryControlKeepsItsKeyWithItsDefaultOnDisk) {
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    // Shown and not touched: nothing at all is written.
    EXPECT_FALSE(fs::exists(settingsFile));
    EXPECT_EQ(access->modePicker()->currentText().toStdString(), "None");

    choose(access->modePicker(), "managed");
    EXPECT_EQ(onDisk(GitSettingsKeys::authModeKey), SettingsStore::Value(std::string("managed")));

    const struct {
        std::string_view key;
        BoundCheckBox* toggle;
    } toggles[] = {
        {GitSettingsKeys::signCommitsKey, access->signCommitsToggle()},
        {GitSettingsKeys::ghForceSSHKey, access->ghForceSSHToggle()},
        {GitSettingsKeys::gitForceSSHKey, access->gitForceSSHToggle()},
    };
    for (const auto& t : toggles) {
        SCOPED_TRACE(std::string(t.key));
        EXPECT_EQ(t.toggle->key(), t.key);
        EXPECT_FALSE(t.toggle->isChecked()) << "off while unset";
        EXPECT_EQ(onDisk(t.key), std::nullopt);
        t.toggle->click();
        EXPECT_EQ(onDisk(t.key), SettingsStore::Value(true));
        t.toggle->click();
        EXPECT_EQ(onDisk(t.key), SettingsStore::Value(false));
    }

    const struct {
        std::string_view key;
        BoundLineEdit* field;
        QString placeholder;
    } fields[] = {
        {GitSettingsKeys::managedCommitNameKey, access->commitNameField(), "Morvane"},
        {GitSettingsKeys::managedCommitEmailKey, access->commitEmailField(), "your git config email"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(std::string(f.key));
        EXPECT_EQ(f.field->text(), QString());
        EXPECT_EQ(f.field->placeholderText(), f.placeholder);
        QTest::keyClicks(f.field, " Ada ");
        EXPECT_EQ(onDisk(f.key), SettingsStore::Value(std::string(" Ada "))) << "stored as typed";
        f.field->selectAll();
        QTest::keyClick(f.field, Qt::Key_Backspace);
        EXPECT_EQ(onDisk(f.key), SettingsStore::Value(std::string())) << "a blank field stores empty text";
    }

    QPlainTextEdit* config = pane->sshConfig()->editor();
    const std::string text = "Host github.com\n  IdentitiesOnly yes  \n\n";
    config->setPlainText(QString::fromStdString(text));
    EXPECT_EQ(onDisk(GitSettingsKeys::sshConfigKey), SettingsStore::Value(text))
        << "blank lines and spaces kept";

    // A later pane shows what the file holds.
    pane.reset();
    auto again = makePane();
    EXPECT_EQ(again->access()->modePicker()->currentText().toStdString(), "Morvane-managed key");
    EXPECT_EQ(again->sshConfig()->editor()->toPlainText().toStdString(), text);
    EXPECT_EQ(again->access()->commitNameField()->text(), QString());
}

TEST_F(GitPaneTest, SandboxAccessStartsOffAndIsAskedOnce) {
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    EXPECT_EQ(access->sandboxToggle()->key(), GitSettingsKeys::availableInSandboxKey);
    EXPECT_FALSE(access->sandboxToggle()->isChecked());
    EXPECT_FALSE(access->sandboxToggle()->isEnabled()) << "nothing to hand over without a mode";
    EXPECT_EQ(dialogs->sandboxQuestions, 0);

    choose(access->modePicker(), "token");
    EXPECT_EQ(dialogs->sandboxQuestions, 1);
    EXPECT_EQ(onDisk(GitSettingsKeys::availableInSandboxKey), SettingsStore::Value(false));
    EXPECT_TRUE(access->sandboxToggle()->isEnabled());
    choose(access->modePicker(), "ssh");
    pane.reset();
    pane = makePane();
    EXPECT_EQ(dialogs->sandboxQuestions, 1) << "the answer is kept, and never asked again";

    // The switch itself still changes it.
    pane->access()->sandboxToggle()->click();
    EXPECT_EQ(onDisk(GitSettingsKeys::availableInSandboxKey), SettingsStore::Value(true));
}

TEST_F(GitPaneTest, AModeLeftFromAnEarlierRunIsAskedAboutWhenShown) {
    settings.set(GitSettingsKeys::authModeKey, std::string("ssh"));
    dialogs->sandboxAnswer = true;
    auto pane = makePane();
    EXPECT_EQ(dialogs->sandboxQuestions, 1);
    EXPECT_EQ(onDisk(GitSettingsKeys::availableInSandboxKey), SettingsStore::Value(true));
    EXPECT_TRUE(pane->access()->sandboxToggle()->isChecked());
}

TEST_F(GitPaneTest, MorvaneControlLocksAGrantedAccessButNeverWritesIt) {
    testing::TempDir home("morvane-gitpane-home");
    GitPaneHome scopedHome(home.path);
    const fs::path controlled = home.path / ".morvane" / "control" / "app";
    fs::create_directories(controlled);

    const struct {
        std::string name;
        std::optional<std::string> mode;
        std::optional<bool> stored;
        bool control;
        bool checked;
        bool enabled;
    } cases[] = {
        {"no mode, Control", std::nullopt, std::nullopt, true, false, false},
        {"unknown mode", std::string("oauth"), std::nullopt, false, false, false},
        {"granted, Control", std::string("token"), true, true, true, false},
        {"granted, no Control", std::string("token"), true, false, true, true},
        {"refused, Control", std::string("token"), false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.remove(GitSettingsKeys::authModeKey);
        settings.remove(GitSettingsKeys::availableInSandboxKey);
        if (c.mode) settings.set(GitSettingsKeys::authModeKey, *c.mode);
        if (c.stored) settings.set(GitSettingsKeys::availableInSandboxKey, *c.stored);
        dialogs->sandboxAnswer = std::nullopt;
        auto pane =
            makePane(c.control ? std::vector<std::string>{controlled.string()} : std::vector<std::string>{});
        GitHubAccessSection* access = pane->access();
        EXPECT_EQ(access->controlActive(), c.control);
        EXPECT_EQ(access->sandboxToggle()->isChecked(), c.checked);
        EXPECT_EQ(access->sandboxToggle()->isEnabled(), c.enabled);
        EXPECT_EQ(onDisk(GitSettingsKeys::availableInSandboxKey),
                  c.stored ? std::optional<SettingsStore::Value>(*c.stored) : std::nullopt)
            << "showing the pane writes nothing";
        if (c.mode == "oauth") {
            EXPECT_EQ(access->modePicker()->currentIndex(), -1);
            EXPECT_FALSE(access->tokenField()->isVisible());
            EXPECT_EQ(onDisk(GitSettingsKeys::authModeKey), SettingsStore::Value(std::string("oauth")));
        }
    }
    // Switched on for every new project: the same lock, without any project.
    settings.set(std::string("morvane.container.serviceEnabled"), true);
    settings.set(std::string("morvane.container.controlByDefault"), true);
    EXPECT_TRUE(makePane()->access()->controlActive());
}

TEST_F(GitPaneTest, TheTokenGoesToTheKeychainTrimmedAndIsNeverShownAgain) {
    settings.set(GitSettingsKeys::authModeKey, std::string("token"));
    settings.set(GitSettingsKeys::availableInSandboxKey, false);
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    ASSERT_TRUE(access->tokenField()->isVisible());
    EXPECT_EQ(access->tokenField()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(access->secretsFileNotice()->isVisible());
    EXPECT_NE(access->secretsFileNotice()->text().indexOf("0600"), -1);
    EXPECT_NE(
        access->secretsFileNotice()->text().indexOf(QString::fromStdString(keychain->folder().string())), -1);

    QTest::keyClicks(access->tokenField(), "   ");
    EXPECT_FALSE(access->saveTokenButton()->isEnabled());
    QTest::keyClicks(access->tokenField(), "ghp_secret  ");
    access->saveTokenButton()->click();

    EXPECT_EQ(GitHubCredentialStore(keychain).loadToken(), "ghp_secret");
    KeychainQuery query;
    query.account = std::string(GitHubCredentialStore::tokenAccount);
    EXPECT_EQ(fs::status(keychain->folder() / FileKeychain::fileName(query)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(access->tokenStored());
    EXPECT_EQ(access->tokenField()->text(), QString());
    EXPECT_FALSE(access->tokenField()->isVisible());
    EXPECT_TRUE(access->tokenStoredLabel()->isVisible());
    EXPECT_EQ(access->tokenStoredLabel()->text().toStdString(), "Token saved");
    EXPECT_EQ(gitPaneFileText(settingsFile).find("ghp_secret"), std::string::npos) << "never in the settings";

    access->clearTokenButton()->click();
    EXPECT_EQ(GitHubCredentialStore(keychain).loadToken(), std::nullopt);
    EXPECT_FALSE(itemExists(GitHubCredentialStore::tokenAccount));
    EXPECT_TRUE(access->tokenField()->isVisible());

    // An item holding empty text counts as not stored.
    GitHubCredentialStore(keychain).saveToken("");
    EXPECT_FALSE(makePane()->access()->tokenStored());
}

TEST_F(GitPaneTest, AKeychainThatKeepsNothingSaysSoAndKeepsTheDraft) {
    // The store's folder cannot be made: a file stands where it would go.
    std::ofstream(dir.path / "blocked") << "x";
    keychain = std::make_shared<FileKeychain>(dir.path / "blocked" / "Secrets");
    settings.set(GitSettingsKeys::authModeKey, std::string("token"));
    settings.set(GitSettingsKeys::availableInSandboxKey, false);
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    QTest::keyClicks(access->tokenField(), "ghp_secret");
    access->saveTokenButton()->click();
    EXPECT_FALSE(access->tokenStored());
    EXPECT_EQ(access->tokenWarning()->text().toStdString(), SSHKeyWording::tokenNotKept);
    EXPECT_EQ(access->tokenField()->text().toStdString(), "ghp_secret");

    choose(access->modePicker(), "managed");
    access->generateButton()->click();
    EXPECT_EQ(access->managedPublicKey(), std::nullopt);
    EXPECT_EQ(access->managedError()->text().toStdString(),
              "Couldn't generate a key: The managed SSH key could not be stored in the keychain.");
    EXPECT_TRUE(access->managedError()->isVisible());
}

TEST_F(GitPaneTest, TheOwnKeyIsCheckedByItsStructureBeforeAnythingIsStored) {
    settings.set(GitSettingsKeys::authModeKey, std::string("ssh"));
    settings.set(GitSettingsKeys::availableInSandboxKey, true);
    const std::string encrypted = keygen("encrypted", "correct horse");
    const std::string plain = keygen("plain", "");
    GitHubCredentialStore store(keychain);
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    ASSERT_TRUE(access->keyEditor()->isVisible());
    EXPECT_FALSE(access->saveKeyButton()->isEnabled());

    // An OpenSSH key with a cipher and no passphrase: nothing stored, the drafts stay.
    access->keyEditor()->setPlainText(QString::fromStdString("\n\n" + encrypted));
    access->saveKeyButton()->click();
    EXPECT_EQ(access->keyWarning()->text().toStdString(), SSHKeyWording::passphraseNeeded);
    EXPECT_EQ(store.loadSSHPrivateKey(), std::nullopt);
    EXPECT_FALSE(access->keyEditor()->toPlainText().isEmpty());

    // A passphrase that does not open the key is refused, and neither is stored.
    QTest::keyClicks(access->passphraseField(), "wrong horse");
    access->saveKeyButton()->click();
    EXPECT_EQ(access->keyWarning()->text().toStdString(), SSHKeyWording::passphraseWrong);
    EXPECT_EQ(store.loadSSHPrivateKey(), std::nullopt);
    EXPECT_EQ(store.loadSSHPassphrase(), std::nullopt);

    access->passphraseField()->clear();
    QTest::keyClicks(access->passphraseField(), "correct horse");
    access->saveKeyButton()->click();
    EXPECT_EQ(store.loadSSHPrivateKey(), encrypted.substr(0, encrypted.size() - 1)) << "stored trimmed";
    EXPECT_EQ(store.loadSSHPassphrase(), "correct horse");
    EXPECT_EQ(access->keyStoredLabel()->text().toStdString(), "SSH key saved (with passphrase)");
    EXPECT_TRUE(access->keyStoredLabel()->isVisible());
    EXPECT_EQ(access->keyEditor()->toPlainText(), QString());
    EXPECT_EQ(access->passphraseField()->text(), QString());
    EXPECT_FALSE(access->keyWarning()->isVisible());

    // A plain key replacing it: a passphrase typed for it is not stored, and the old one goes.
    access->clearKeyButton()->click();
    store.saveSSHPassphrase("left over");
    access->keyEditor()->setPlainText(QString::fromStdString(plain));
    QTest::keyClicks(access->passphraseField(), "typed anyway");
    access->saveKeyButton()->click();
    EXPECT_TRUE(store.loadSSHPrivateKey().has_value());
    EXPECT_EQ(store.loadSSHPassphrase(), std::nullopt);
    EXPECT_FALSE(itemExists(GitHubCredentialStore::sshPassphraseAccount));
    EXPECT_EQ(access->keyStoredLabel()->text().toStdString(), "SSH key saved");

    // Not a key at all: the substring "PRIVATE KEY" is not enough.
    access->clearKeyButton()->click();
    EXPECT_FALSE(itemExists(GitHubCredentialStore::sshPrivateKeyAccount));
    access->keyEditor()->setPlainText(
        "-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64\n-----END OPENSSH PRIVATE KEY-----");
    access->saveKeyButton()->click();
    EXPECT_EQ(access->keyWarning()->text().toStdString(), SSHKeyWording::notAKey);
    EXPECT_EQ(store.loadSSHPrivateKey(), std::nullopt);
}

TEST_F(GitPaneTest, KeysLoadFromAPathOrTheChooserUntrimmed) {
    testing::TempDir home("morvane-gitpane-home");
    GitPaneHome scopedHome(home.path);
    fs::create_directories(home.path / ".ssh");
    std::ofstream(home.path / ".ssh" / "id_test") << "\n  key text  \n";
    settings.set(GitSettingsKeys::authModeKey, std::string("ssh"));
    settings.set(GitSettingsKeys::availableInSandboxKey, false);
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();

    QTest::keyClicks(access->pathField(), "  ~/.ssh/missing ");
    access->loadButton()->click();
    EXPECT_EQ(access->keyWarning()->text().toStdString(), "Couldn't read a key from " +
                                                              (home.path / ".ssh" / "missing").string() +
                                                              ": No such file or directory");
    EXPECT_EQ(access->pathField()->text().toStdString(), "  ~/.ssh/missing ") << "kept for correcting";

    access->pathField()->setText("~/.ssh/id_test");
    access->loadButton()->click();
    EXPECT_EQ(access->keyEditor()->toPlainText().toStdString(), "\n  key text  \n");
    EXPECT_EQ(access->pathField()->text(), QString());
    EXPECT_FALSE(access->keyWarning()->isVisible());

    access->keyEditor()->clear();
    dialogs->keyFile = QString::fromStdString((home.path / ".ssh" / "id_test").string());
    access->chooseFileButton()->click();
    EXPECT_EQ(access->keyEditor()->toPlainText().toStdString(), "\n  key text  \n");
}

TEST_F(GitPaneTest, TheManagedKeyIsMadeCopiedExportedAndRemoved) {
    settings.set(GitSettingsKeys::authModeKey, std::string("managed"));
    settings.set(GitSettingsKeys::availableInSandboxKey, false);
    GitHubCredentialStore store(keychain);
    auto pane = makePane();
    GitHubAccessSection* access = pane->access();
    ASSERT_TRUE(access->generateButton()->isVisible());
    EXPECT_FALSE(access->managedError()->isVisible());

    access->generateButton()->click();
    ASSERT_TRUE(access->managedPublicKey());
    const std::string line = *access->managedPublicKey();
    EXPECT_TRUE(line.starts_with("ssh-ed25519 ")) << line;
    EXPECT_TRUE(line.ends_with(" morvane-managed")) << line;
    EXPECT_EQ(access->publicKeyLabel()->text().toStdString(), line);
    EXPECT_TRUE(access->publicKeyLabel()->isVisible());
    EXPECT_FALSE(access->generateButton()->isVisible());
    EXPECT_EQ(GitSettingsKeys::managedPublicKey(JSONFileSettingsStore(settingsFile)), line);
    EXPECT_TRUE(store.loadManagedPrivateKey().has_value());

    access->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), line) << "no newline added";

    // Exported whole with one newline; the private half that ssh-keygen derives it from agrees.
    const fs::path exported = dir.path / "out" / "morvane-managed.pub";
    fs::create_directories(exported.parent_path());
    dialogs->exportFile = QString::fromStdString(exported.string());
    access->exportButton()->click();
    EXPECT_EQ(gitPaneFileText(exported), line + "\n");
    EXPECT_FALSE(access->exportError()->isVisible());

    // A folder that cannot hold the file: the pane says so.
    std::ofstream(dir.path / "not-a-folder") << "x";
    const QString refused =
        QString::fromStdString((dir.path / "not-a-folder" / "morvane-managed.pub").string());
    dialogs->exportFile = refused;
    access->exportButton()->click();
    EXPECT_TRUE(access->exportError()->isVisible());
    EXPECT_TRUE(
        access->exportError()->text().startsWith("Couldn't export the public key to " + refused + ": "))
        << access->exportError()->text().toStdString();

    // Cancelled: nothing written.
    dialogs->exportFile.reset();
    fs::remove(exported);
    access->exportButton()->click();
    EXPECT_FALSE(fs::exists(exported));

    // A regeneration the keychain refuses keeps the old key shown; Remove then shows the error.
    fs::rename(keychain->folder(), dir.path / "Secrets.away");
    std::ofstream(keychain->folder()) << "x";
    access->regenerateButton()->click();
    EXPECT_EQ(access->managedPublicKey(), line);
    EXPECT_FALSE(access->managedError()->isVisible());
    access->removeButton()->click();
    EXPECT_EQ(access->managedPublicKey(), std::nullopt);
    EXPECT_TRUE(access->generateButton()->isVisible());
    EXPECT_TRUE(access->managedError()->isVisible());
    EXPECT_EQ(JSONFileSettingsStore(settingsFile).value(GitSettingsKeys::managedPublicKeyKey), std::nullopt);
}

TEST(ManagedPublicKeyExport, RefusedPlacesSayWhy) {
    testing::ensureQtApplication();
    testing::TempDir dir("morvane-export");
    std::ofstream(dir.path / "file") << "x";
    const std::string line = "ssh-ed25519 AAAA morvane-managed";
    EXPECT_EQ(exportManagedPublicKey(QString::fromStdString((dir.path / "ok.pub").string()), line),
              std::nullopt);
    EXPECT_EQ(gitPaneFileText(dir.path / "ok.pub"), line + "\n");
    for (const fs::path& refused : {dir.path / "file" / "k.pub", dir.path / "missing" / "k.pub", dir.path}) {
        const auto failure = exportManagedPublicKey(QString::fromStdString(refused.string()), line);
        ASSERT_TRUE(failure) << refused;
        EXPECT_TRUE(failure->startsWith("Couldn't export the public key to ")) << failure->toStdString();
    }
}

// One picture per state, in both appearances.
TEST_F(GitPaneTest, ThePaneInEachState) {
    const std::string encrypted = keygen("encrypted", "pw");
    const struct {
        std::string name;
        std::function<void(GitPaneTest&)> before;
        std::function<void(GitSettingsTab&)> after;
    } states[] = {
        {"none", [](GitPaneTest&) {}, [](GitSettingsTab&) {}},
        {"token-entry",
         [](GitPaneTest& t) { t.settings.set(GitSettingsKeys::authModeKey, std::string("token")); },
         [](GitSettingsTab&) {}},
        {"ssh-warning",
         [](GitPaneTest& t) { t.settings.set(GitSettingsKeys::authModeKey, std::string("ssh")); },
         [&](GitSettingsTab& pane) {
             pane.access()->keyEditor()->setPlainText(QString::fromStdString(encrypted));
             pane.access()->saveKeyButton()->click();
         }},
        {"ssh-stored",
         [](GitPaneTest& t) {
             t.settings.set(GitSettingsKeys::authModeKey, std::string("ssh"));
             GitHubCredentialStore(t.keychain).saveSSHPrivateKey("k");
             GitHubCredentialStore(t.keychain).saveSSHPassphrase("p");
             GitHubCredentialStore(t.keychain).saveToken("t");
         },
         [](GitSettingsTab&) {}},
        {"managed-key",
         [](GitPaneTest& t) { t.settings.set(GitSettingsKeys::authModeKey, std::string("managed")); },
         [](GitSettingsTab& pane) { pane.access()->generateButton()->click(); }},
        {"managed-generate-failed",
         [](GitPaneTest& t) {
             t.settings.set(GitSettingsKeys::authModeKey, std::string("managed"));
             std::ofstream(t.dir.path / "blocked") << "x";
             t.keychain = std::make_shared<FileKeychain>(t.dir.path / "blocked" / "Secrets");
         },
         [](GitSettingsTab& pane) { pane.access()->generateButton()->click(); }},
    };
    for (const auto& state : states) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(state.name);
            testing::ScopedAppearance appearance(dark);
            keychain = std::make_shared<FileKeychain>(dir.path / "Secrets");
            for (const auto* account :
                 {&GitHubCredentialStore::tokenAccount, &GitHubCredentialStore::sshPrivateKeyAccount,
                  &GitHubCredentialStore::sshPassphraseAccount}) {
                KeychainQuery query;
                query.account = std::string(*account);
                keychain->remove(query);
            }
            settings.remove(GitSettingsKeys::authModeKey);
            settings.remove(GitSettingsKeys::managedPublicKeyKey);
            settings.set(GitSettingsKeys::availableInSandboxKey, true);
            state.before(*this);
            auto pane = makePane();
            state.after(*pane);
            testing::drainEvents();
            testing::saveViewPNG(*pane, "git-settings/" + state.name + (dark ? "-dark" : "-light"));
        }
    }
}

} // namespace
} // namespace morvane
