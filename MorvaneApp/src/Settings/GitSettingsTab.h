#pragma once

// The Git pane: how agents' sandboxes reach GitHub (no credentials, a token over HTTPS, the
// user's own SSH key, or the key the application manages), the SSH options, the commit identity
// of managed commits and a free-form SSH configuration. Settings are written the moment they
// change; the token, the user's key and its passphrase go to the keychain only through their
// Save buttons, are never read back into a field, and are known here only as stored or not.
// Main thread only.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Widgets/SettingsControls.h"

class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace morvane {

class GitHubCredentialStore;
class Keychain;
class UserDefaults;

// The pane's questions and file choosers, shown without a modal loop; each answers through its
// callback (not at all when the user cancels a chooser). Tests answer them themselves.
class GitPaneDialogs {
public:
    virtual ~GitPaneDialogs() = default;
    virtual void chooseKeyFile(QWidget* parent, std::function<void(const QString& path)> chosen);
    virtual void chooseExportFile(QWidget* parent, std::function<void(const QString& path)> chosen);
    // Whether the GitHub credentials may go into agent sandboxes; a dismissed question is a no.
    virtual void askSandboxAccess(QWidget* parent, std::function<void(bool allow)> answered);
};

// What the pane reaches beside the user's defaults.
struct GitPaneServices {
    // The keychain the GitHub secrets live in; null keeps nothing.
    std::shared_ptr<Keychain> secrets;
    // The root folders of the active projects, read each time the section is drawn.
    std::function<std::vector<std::string>()> projectRoots;
    // Set when secrets are kept in plain files (no Secret Service): the folder they are in.
    std::optional<std::filesystem::path> secretsFileFolder;
    std::shared_ptr<GitPaneDialogs> dialogs;
};

// Writes the public line and one newline to `path`, replacing the file whole. Nothing on
// success, else the sentence the pane shows.
std::optional<QString> exportManagedPublicKey(const QString& path, const std::string& publicLine);

class GitHubAccessSection : public SettingsSection {
    Q_OBJECT
public:
    GitHubAccessSection(UserDefaults& defaults, GitPaneServices services, QWidget* parent = nullptr);
    ~GitHubAccessSection() override;

    // Morvane Control is on for every new project, or a project lies in the Control folder.
    bool controlActive() const;

    // The parts the tests drive and read.
    BoundComboBox* modePicker() const { return modePicker_; }
    BoundCheckBox* sandboxToggle() const { return sandboxToggle_; }
    BoundCheckBox* signCommitsToggle() const { return signCommits_; }
    BoundCheckBox* ghForceSSHToggle() const { return ghForceSSH_; }
    BoundCheckBox* gitForceSSHToggle() const { return gitForceSSH_; }
    BoundLineEdit* commitNameField() const { return commitName_; }
    BoundLineEdit* commitEmailField() const { return commitEmail_; }
    QLineEdit* tokenField() const { return tokenField_; }
    QPushButton* saveTokenButton() const { return saveToken_; }
    QLabel* tokenStoredLabel() const { return tokenStoredLabel_; }
    QPushButton* clearTokenButton() const { return clearToken_; }
    StatusCaption* tokenWarning() const { return tokenWarning_; }
    QPlainTextEdit* keyEditor() const { return keyEditor_; }
    QLineEdit* pathField() const { return pathField_; }
    QPushButton* chooseFileButton() const { return chooseFile_; }
    QPushButton* loadButton() const { return load_; }
    QLineEdit* passphraseField() const { return passphraseField_; }
    StatusCaption* keyWarning() const { return keyWarning_; }
    QPushButton* saveKeyButton() const { return saveKey_; }
    QLabel* keyStoredLabel() const { return keyStoredLabel_; }
    QPushButton* clearKeyButton() const { return clearKey_; }
    QPushButton* generateButton() const { return generate_; }
    StatusCaption* managedError() const { return managedError_; }
    QLabel* publicKeyLabel() const { return publicKeyLabel_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* regenerateButton() const { return regenerate_; }
    QPushButton* removeButton() const { return remove_; }
    StatusCaption* exportError() const { return exportError_; }
    QLabel* secretsFileNotice() const { return secretsFileNotice_; }

    bool tokenStored() const { return tokenStored_; }
    bool keyStored() const { return keyStored_; }
    bool passphraseStored() const { return passphraseStored_; }
    const std::optional<std::string>& managedPublicKey() const { return managedPublicKey_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeTokenBlock();
    QWidget* makeSSHKeyBlock();
    QWidget* makeManagedKeyBlock();
    QWidget* makeCommitIdentityBlock();
    QWidget* makeSSHOptionsBlock();
    QWidget* makeStoredRow(QLabel*& label, QPushButton*& clear);

    // Puts the rows of the current mode in place and shows the drafts, flags and lines.
    void render();
    void refreshStoredFlags();
    void saveToken();
    void chooseKeyFile();
    void loadKey(const QString& path);
    void saveSSHKey();
    void generateManagedKey();
    void exportPublicKey(const std::string& line);
    void askSandboxAccessOnce();

    UserDefaults& defaults_;
    GitPaneServices services_;
    std::unique_ptr<GitHubCredentialStore> credentials_;

    bool tokenStored_ = false;
    bool keyStored_ = false;
    bool passphraseStored_ = false;
    std::optional<std::string> managedPublicKey_;
    bool askedSandboxAccess_ = false;

    BoundComboBox* modePicker_ = nullptr;
    QVBoxLayout* modeRows_ = nullptr;
    QWidget* tokenBlock_ = nullptr;
    QWidget* sshKeyBlock_ = nullptr;
    QWidget* managedKeyBlock_ = nullptr;
    QWidget* commitIdentityBlock_ = nullptr;
    QWidget* sshOptionsBlock_ = nullptr;
    QVBoxLayout* sshOptionsTokenSlot_ = nullptr;

    QLineEdit* tokenField_ = nullptr;
    QPushButton* saveToken_ = nullptr;
    QWidget* tokenEntry_ = nullptr;
    QWidget* tokenStoredRow_ = nullptr;
    QLabel* tokenStoredLabel_ = nullptr;
    QPushButton* clearToken_ = nullptr;
    StatusCaption* tokenWarning_ = nullptr;

    QWidget* keyEntry_ = nullptr;
    QPlainTextEdit* keyEditor_ = nullptr;
    QPushButton* chooseFile_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QPushButton* load_ = nullptr;
    QLineEdit* passphraseField_ = nullptr;
    StatusCaption* keyWarning_ = nullptr;
    QPushButton* saveKey_ = nullptr;
    QWidget* keyStoredRow_ = nullptr;
    QLabel* keyStoredLabel_ = nullptr;
    QPushButton* clearKey_ = nullptr;

    QWidget* managedPresent_ = nullptr;
    QWidget* managedAbsent_ = nullptr;
    QPushButton* generate_ = nullptr;
    StatusCaption* managedError_ = nullptr;
    QLabel* publicKeyLabel_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    QPushButton* remove_ = nullptr;
    StatusCaption* exportError_ = nullptr;

    BoundCheckBox* signCommits_ = nullptr;
    BoundCheckBox* ghForceSSH_ = nullptr;
    BoundCheckBox* gitForceSSH_ = nullptr;
    BoundLineEdit* commitName_ = nullptr;
    BoundLineEdit* commitEmail_ = nullptr;
    QLabel* secretsFileNotice_ = nullptr;
    BoundCheckBox* sandboxToggle_ = nullptr;
};

// The "SSH config" section: one editor whose text is stored exactly as typed.
class ManagedGitSSHConfigSection : public SettingsSection {
    Q_OBJECT
public:
    explicit ManagedGitSSHConfigSection(UserDefaults& defaults, QWidget* parent = nullptr);
    QPlainTextEdit* editor() const { return editor_; }

private:
    void render();

    UserDefaults& defaults_;
    QPlainTextEdit* editor_ = nullptr;
    bool rendering_ = false;
};

class GitSettingsTab : public SettingsPaneBody {
    Q_OBJECT
public:
    GitSettingsTab(UserDefaults& defaults, GitPaneServices services, QWidget* parent = nullptr);
    GitHubAccessSection* access() const { return access_; }
    ManagedGitSSHConfigSection* sshConfig() const { return sshConfig_; }

private:
    GitHubAccessSection* access_;
    ManagedGitSSHConfigSection* sshConfig_;
};

} // namespace morvane
