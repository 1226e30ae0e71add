/*
 * Builds the Git pane: how GitHub access is authenticated, which secrets are stored for it, and a
 * free-text SSH config. Modes and switches live in the user defaults, while token, private key and
 * passphrase go through the credential store. Besides the drafts in its fields, the access section
 * remembers only whether each secret is stored, and the managed key's public line. Changes to that
 * state end in render, which shows, hides or moves blocks built once. A saved secret is read back
 * before its draft is dropped, and dialogs answer through callbacks that may arrive after the
 * section is gone.
 */
#include "Settings/GitSettingsTab.h"

#include <QClipboard>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QVBoxLayout>
#include <exception>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/ManagedSSHKey.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/Text.h"
#include "Settings/SSHPrivateKeyText.h"
#include "Settings/SettingsPaneFactories.h"
#include "Theme/AppPalette.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

using GitKeys = GitHubCredentialSettings;

std::string gitKeyText(std::string_view key) {
    return std::string(key);
}

// A string_view need not end in a null byte, so its length is passed along with the pointer.
QString gitKeyQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// White space alone counts as blank. The save and load buttons are enabled by this test, and the
// Return key follows the buttons, so a draft of spaces cannot be submitted.
bool isBlankDraft(const QString& text) {
    return text.trimmed().isEmpty();
}

QColor gitPaneSuccessColour() {
    return TextColours::resolved(AppPalette::make(ColorVisionMode::standard, false).success);
}

// An editor of monospaced caption text outlined as the key and configuration editors are.
QPlainTextEdit* makeOutlinedGitEditor(int minimumHeight, QWidget* parent) {
    auto* editor = new QPlainTextEdit(parent);
    editor->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    editor->setMinimumHeight(minimumHeight);
    // Its own height, not the pane's spare room: the sections stay at the top.
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Tab moves on to the next control instead of typing a tab character, so the editor can be
    // left by keyboard.
    editor->setTabChangesFocus(true);
    // The style sheet below draws the outline, so the widget's own frame is turned off.
    editor->setFrameShape(QFrame::NoFrame);
    const QColor outline = TextColours::quaternary();
    editor->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid rgba(%1,%2,%3,%4); border-radius: 4px; }")
            .arg(outline.red())
            .arg(outline.green())
            .arg(outline.blue())
            .arg(outline.alphaF()));
    return editor;
}

// Returns the whole row and hands its text label back through the reference, so the caller can
// reword it later without searching the row's children.
QWidget* makeGitSealedLabel(const QString& text, QLabel*& label, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(row);
    const int side = TextStyles::pixels(TextStyle::body);
    // The pixmap is made for the row's device pixel ratio, which keeps the seal sharp on a scaled
    // screen.
    icon->setPixmap(
        SymbolIcons::tinted("checkmark.seal.fill", side, gitPaneSuccessColour(), row->devicePixelRatioF()));
    label = new QLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    TextColours::setTextColour(*label, gitPaneSuccessColour());
    layout->addWidget(icon);
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

// Margins are zero because these columns nest: an entry inside a block inside the section would
// otherwise be indented once per level.
QVBoxLayout* gitPaneColumn(QWidget* widget, int spacing = 6) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Finds the folder when secrets end up in plain files, either through a FileKeychain itself or
// through a KeychainOwnedAccess whose store is the file one. Any other keychain, and a null
// pointer, gives nullopt, and the pane then shows no notice about files.
std::optional<std::filesystem::path> gitSecretsFileFolder(const std::shared_ptr<Keychain>& secrets) {
    if (auto file = std::dynamic_pointer_cast<FileKeychain>(secrets)) return file->folder();
    if (auto owned = std::dynamic_pointer_cast<KeychainOwnedAccess>(secrets))
        if (owned->store() == KeychainOwnedAccess::Store::file) return owned->fileStoreFolder();
    return std::nullopt;
}

} // namespace

// Returns at once; the choice arrives later through the callback. Cancelling calls nothing, so a
// caller must not wait for an answer.
void GitPaneDialogs::chooseKeyFile(QWidget* parent, std::function<void(const QString&)> chosen) {
    auto* dialog =
        new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Choose an OpenSSH private key"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Hidden entries are added to the filter because the starting folder, .ssh, is itself a dot
    // folder and keys may lie in others like it.
    dialog->setFilter(dialog->filter() | QDir::Hidden);
    dialog->setDirectory(QString::fromStdString(homeDirectory() + "/.ssh"));
    // No pointer to the dialog is kept anywhere, so it has to delete itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
        chosen(dialog->selectedFiles().front());
    });
    dialog->open();
}

void GitPaneDialogs::chooseExportFile(QWidget* parent, std::function<void(const QString&)> chosen) {
    auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Export Public Key"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile lets the user name a file that does not exist yet, which ExistingFile would refuse.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(QStringLiteral("morvane-managed.pub"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
        chosen(dialog->selectedFiles().front());
    });
    dialog->open();
}

// Calls answered once when the box finishes, with true only for the "Make Available" button.
// Escape and closing the window come out as false, the same as "Keep Them Out".
void GitPaneDialogs::askSandboxAccess(QWidget* parent, std::function<void(bool)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("GitHub Access in Sandboxes"),
                                QStringLiteral("Make your GitHub credentials available in agent sandboxes?"),
                                QMessageBox::NoButton, parent ? parent->window() : nullptr);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QStringLiteral(
        "Agents in a sandbox can then push and use gh with the token or SSH key you set here. A "
        "token limited to the repositories you work on is the safest choice. You can change this "
        "later with \u201cMake available in sandbox\u201d."));
    QPushButton* allow = box->addButton(QStringLiteral("Make Available"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Keep Them Out"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [box, allow, answered = std::move(answered)](int) {
        answered(box->clickedButton() == allow);
    });
    box->open();
}

// Returns nullopt on success and a message ready for display on failure. QSaveFile writes to a
// temporary file and replaces the target at commit, so a failed export leaves an earlier file at
// that path as it was.
std::optional<QString> exportManagedPublicKey(const QString& path, const std::string& publicLine) {
    QSaveFile file(path);
    const QByteArray bytes = QByteArray::fromStdString(publicLine + "\n");
    // The chain stops at the first step that fails, and errorString then speaks of that step. A
    // short write counts as a failure too, and without commit nothing reaches the target.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return std::nullopt;
    return QStringLiteral("Couldn't export the public key to %1: %2").arg(path, file.errorString());
}

// credentials_ takes its keychain from services_ because the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so services_ has to be declared
// before credentials_. The body builds the widgets first and calls render last, since render
// touches nearly all of them.
GitHubAccessSection::GitHubAccessSection(UserDefaults& defaults, GitPaneServices services, QWidget* parent)
    : SettingsSection(QStringLiteral("Managed Git"), parent), defaults_(defaults),
      services_(std::move(services)),
      credentials_(std::make_unique<GitHubCredentialStore>(services_.secrets)) {
    // A caller may leave the dialogs out. Filling them in here lets the methods below use
    // services_.dialogs without a null check.
    if (!services_.dialogs) services_.dialogs = std::make_shared<GitPaneDialogs>();

    // The first text of each pair is the stored one, and gitHubAuthModeFromText has to understand
    // it, since render and askSandboxAccessOnce read the mode back through that function.
    modePicker_ = new BoundComboBox(defaults_, gitKeyText(GitKeys::authModeKey), "none",
                                    {{"none", QStringLiteral("None")},
                                     {"token", QStringLiteral("Token (HTTPS)")},
                                     {"ssh", QStringLiteral("SSH key")},
                                     {"managed", QStringLiteral("Morvane-managed key")}},
                                    this);
    addRow(QStringLiteral("Authentication"), modePicker_);

    // The blocks of all modes are built once and later only shown, hidden or moved, so a
    // half-typed draft survives a change of mode and back.
    auto* rows = new QWidget(this);
    modeRows_ = gitPaneColumn(rows, 10);
    tokenBlock_ = makeTokenBlock();
    sshKeyBlock_ = makeSSHKeyBlock();
    managedKeyBlock_ = makeManagedKeyBlock();
    commitIdentityBlock_ = makeCommitIdentityBlock();
    sshOptionsBlock_ = makeSSHOptionsBlock();
    // This is the order on screen. The token block starts out here at place 0, and render moves it
    // elsewhere for the SSH modes.
    for (QWidget* block :
         {tokenBlock_, sshKeyBlock_, managedKeyBlock_, commitIdentityBlock_, sshOptionsBlock_})
        modeRows_->addWidget(block);
    addWide(rows);

    // Without a folder the notice is not created and its pointer stays null, which render tests
    // before using it.
    if (services_.secretsFileFolder) {
        secretsFileNotice_ = makeCaption(
            QStringLiteral(
                "No Secret Service is running: the token and keys saved here are kept unencrypted in "
                "files only you can read (0600), in %1.")
                .arg(QString::fromStdString(services_.secretsFileFolder->string())),
            this);
        addWide(secretsFileNotice_);
    }

    sandboxToggle_ = new BoundCheckBox(defaults_, gitKeyText(GitKeys::availableInSandboxKey), false,
                                       QStringLiteral("Make available in sandbox"), this);
    addWide(sandboxToggle_);

    // askSandboxAccessOnce reads the stored mode, not the picker's signal argument, so the picker
    // must have written its value before this signal goes out.
    connect(modePicker_, &BoundComboBox::userChanged, this,
            [this](const QString&) { askSandboxAccessOnce(); });
    // Redraws when one of five keys changes and ignores the rest. The two container keys matter
    // because controlActive helps decide whether the sandbox switch may be used.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        // The names are built once for all sections. The test below finds the managed public key
        // by its place, 2, so a name inserted before it would shift that and the cached line would
        // no longer be reread.
        static const QString watched[] = {
            gitKeyQString(GitKeys::authModeKey),
            gitKeyQString(GitKeys::availableInSandboxKey),
            gitKeyQString(GitKeys::managedPublicKeyKey),
            gitKeyQString(ContainerServiceSettings::serviceEnabledKey),
            gitKeyQString(ContainerServiceSettings::controlByDefaultKey),
        };
        for (const QString& name : watched)
            if (key == name) {
                if (key == watched[2]) managedPublicKey_ = GitKeys::managedPublicKey(defaults_.store());
                render();
                return;
            }
    });
    render();
}

// The unique_ptr needs the complete GitHubCredentialStore type to delete it, and that type is
// included here.
GitHubAccessSection::~GitHubAccessSection() = default;

// Shared by the token and the SSH key. The caller receives label and button through the
// references, sets their words, and connects the button. Both callers replace the accessible name
// "Clear", since two buttons of that name could not be told apart by ear.
QWidget* GitHubAccessSection::makeStoredRow(QLabel*& label, QPushButton*& clear) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeGitSealedLabel(QString(), label, row));
    layout->addStretch(1);
    clear = new QPushButton(QStringLiteral("Clear"), row);
    clear->setAccessibleName(QStringLiteral("Clear"));
    layout->addWidget(clear);
    return row;
}

// The block has two faces: a stored row with a Clear button, and an entry with the draft field.
// render shows one of them according to tokenStored_. A stored token is never written back into a
// widget; the row says only that there is one.
QWidget* GitHubAccessSection::makeTokenBlock() {
    auto* block = new QWidget(this);
    auto* layout = gitPaneColumn(block);

    tokenStoredRow_ = makeStoredRow(tokenStoredLabel_, clearToken_);
    tokenStoredLabel_->setText(QStringLiteral("Token saved"));
    clearToken_->setAccessibleName(QStringLiteral("Clear token"));
    // The flags are read from the store again, not just set to false, so a token that could not be
    // deleted keeps its stored row.
    connect(clearToken_, &QPushButton::clicked, this, [this] {
        credentials_->deleteToken();
        refreshStoredFlags();
    });
    layout->addWidget(tokenStoredRow_);

    tokenEntry_ = new QWidget(block);
    auto* entry = gitPaneColumn(tokenEntry_);
    tokenField_ = new QLineEdit(tokenEntry_);
    tokenField_->setEchoMode(QLineEdit::Password);
    tokenField_->setPlaceholderText(QStringLiteral("Personal access token"));
    tokenField_->setAccessibleName(QStringLiteral("Personal access token"));
    tokenWarning_ = new StatusCaption(StatusCaption::Kind::warning, tokenEntry_);
    saveToken_ = new QPushButton(QStringLiteral("Save token"), tokenEntry_);
    saveToken_->setAccessibleName(QStringLiteral("Save token"));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(saveToken_);
    buttonRow->addStretch(1);
    entry->addWidget(tokenField_);
    entry->addWidget(tokenWarning_);
    entry->addLayout(buttonRow);
    layout->addWidget(tokenEntry_);

    connect(tokenField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { saveToken_->setEnabled(!isBlankDraft(text)); });
    connect(saveToken_, &QPushButton::clicked, this, &GitHubAccessSection::saveToken);
    // Return goes through the button's enabled state, so it does nothing while the draft is blank.
    connect(tokenField_, &QLineEdit::returnPressed, this, [this] {
        if (saveToken_->isEnabled()) saveToken();
    });
    // The new field is empty and has sent no textChanged yet, so the button's first state is set
    // by hand.
    saveToken_->setEnabled(false);
    return block;
}

// Pasting, choosing a file and typing a path all lead to the same editor, and saving reads only
// that editor and the passphrase field. A key loaded from a file is therefore just a draft until
// the user presses Save.
QWidget* GitHubAccessSection::makeSSHKeyBlock() {
    auto* block = new QWidget(this);
    auto* layout = gitPaneColumn(block);

    keyStoredRow_ = makeStoredRow(keyStoredLabel_, clearKey_);
    clearKey_->setAccessibleName(QStringLiteral("Clear SSH key"));
    // The passphrase goes together with the key it unlocks, so it cannot be paired with a key
    // saved later. One refresh after both deletions updates the row and its label.
    connect(clearKey_, &QPushButton::clicked, this, [this] {
        credentials_->deleteSSHPrivateKey();
        credentials_->deleteSSHPassphrase();
        refreshStoredFlags();
    });
    layout->addWidget(keyStoredRow_);

    keyEntry_ = new QWidget(block);
    auto* entry = gitPaneColumn(keyEntry_);
    keyEditor_ = makeOutlinedGitEditor(90, keyEntry_);
    keyEditor_->setAccessibleName(QStringLiteral("SSH private key"));
    entry->addWidget(keyEditor_);

    auto* fileRow = new QHBoxLayout;
    chooseFile_ = new QPushButton(QStringLiteral("Choose File\u2026"), keyEntry_);
    chooseFile_->setAccessibleName(QStringLiteral("Choose File\u2026"));
    pathField_ = new QLineEdit(keyEntry_);
    pathField_->setPlaceholderText(QStringLiteral("or type a key path"));
    pathField_->setAccessibleName(QStringLiteral("Key path"));
    load_ = new QPushButton(QStringLiteral("Load"), keyEntry_);
    load_->setAccessibleName(QStringLiteral("Load"));
    load_->setEnabled(false);
    fileRow->addWidget(chooseFile_);
    fileRow->addWidget(pathField_, 1);
    fileRow->addWidget(load_);
    entry->addLayout(fileRow);

    passphraseField_ = new QLineEdit(keyEntry_);
    passphraseField_->setEchoMode(QLineEdit::Password);
    passphraseField_->setPlaceholderText(QStringLiteral("Passphrase (only if the key is encrypted)"));
    passphraseField_->setAccessibleName(QStringLiteral("Passphrase (only if the key is encrypted)"));
    entry->addWidget(passphraseField_);

    keyWarning_ = new StatusCaption(StatusCaption::Kind::warning, keyEntry_);
    entry->addWidget(keyWarning_);

    saveKey_ = new QPushButton(QStringLiteral("Save SSH key"), keyEntry_);
    saveKey_->setAccessibleName(QStringLiteral("Save SSH key"));
    saveKey_->setEnabled(false);
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(saveKey_);
    saveRow->addStretch(1);
    entry->addLayout(saveRow);
    layout->addWidget(keyEntry_);

    // Runs for typed text and for text set by loadKey alike, as setPlainText also emits
    // textChanged. Clearing the editor after a save disables the button again in the same way.
    connect(keyEditor_, &QPlainTextEdit::textChanged, this,
            [this] { saveKey_->setEnabled(!isBlankDraft(keyEditor_->toPlainText())); });
    connect(pathField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { load_->setEnabled(!isBlankDraft(text)); });
    connect(chooseFile_, &QPushButton::clicked, this, &GitHubAccessSection::chooseKeyFile);
    connect(load_, &QPushButton::clicked, this, [this] { loadKey(pathField_->text()); });
    connect(pathField_, &QLineEdit::returnPressed, this, [this] {
        if (load_->isEnabled()) loadKey(pathField_->text());
    });
    connect(saveKey_, &QPushButton::clicked, this, &GitHubAccessSection::saveSSHKey);
    return block;
}

// Holds two halves, of which render shows one: the public line with its buttons while
// managedPublicKey_ has a value, and the Generate button while it has none. Only the public line
// is shown; the private part stays with ManagedSSHKey and the credential store.
QWidget* GitHubAccessSection::makeManagedKeyBlock() {
    auto* block = new QWidget(this);
    auto* layout = gitPaneColumn(block);

    managedPresent_ = new QWidget(block);
    auto* present = gitPaneColumn(managedPresent_);
    QLabel* generated = nullptr;
    present->addWidget(makeGitSealedLabel(QStringLiteral("Key generated"), generated, managedPresent_));
    publicKeyLabel_ = new QLabel(managedPresent_);
    publicKeyLabel_->setTextFormat(Qt::PlainText);
    publicKeyLabel_->setWordWrap(true);
    publicKeyLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    publicKeyLabel_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    publicKeyLabel_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    publicKeyLabel_->setAccessibleName(QStringLiteral("Public key"));
    const QColor fill = TextColours::withOpacity(TextColours::quaternary(), 0.4);
    publicKeyLabel_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(%1,%2,%3,%4); border-radius: 4px; "
                       "padding: 6px; }")
            .arg(fill.red())
            .arg(fill.green())
            .arg(fill.blue())
            .arg(fill.alphaF()));
    present->addWidget(publicKeyLabel_);
    auto* buttons = new QHBoxLayout;
    copy_ = new QPushButton(QStringLiteral("Copy public key"), managedPresent_);
    export_ = new QPushButton(QStringLiteral("Export\u2026"), managedPresent_);
    regenerate_ = new QPushButton(QStringLiteral("Regenerate"), managedPresent_);
    remove_ = new QPushButton(QStringLiteral("Remove"), managedPresent_);
    for (QPushButton* button : {copy_, export_, regenerate_, remove_})
        button->setAccessibleName(button->text());
    buttons->addWidget(copy_);
    buttons->addWidget(export_);
    buttons->addStretch(1);
    buttons->addWidget(regenerate_);
    buttons->addWidget(remove_);
    present->addLayout(buttons);
    exportError_ = new StatusCaption(StatusCaption::Kind::error, managedPresent_);
    present->addWidget(exportError_);
    layout->addWidget(managedPresent_);

    managedAbsent_ = new QWidget(block);
    auto* absent = gitPaneColumn(managedAbsent_);
    generate_ = new QPushButton(QStringLiteral("Generate Morvane-managed key"), managedAbsent_);
    generate_->setAccessibleName(generate_->text());
    auto* generateRow = new QHBoxLayout;
    generateRow->addWidget(generate_);
    generateRow->addStretch(1);
    absent->addLayout(generateRow);
    managedError_ = new StatusCaption(StatusCaption::Kind::warning, managedAbsent_);
    absent->addWidget(managedError_);
    layout->addWidget(managedAbsent_);

    // Copying and exporting take the cached line, not the label's text, and do nothing when there
    // is none.
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (!managedPublicKey_) return;
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(*managedPublicKey_));
    });
    connect(export_, &QPushButton::clicked, this, [this] {
        if (managedPublicKey_) exportPublicKey(*managedPublicKey_);
    });
    connect(regenerate_, &QPushButton::clicked, this, &GitHubAccessSection::generateManagedKey);
    connect(generate_, &QPushButton::clicked, this, &GitHubAccessSection::generateManagedKey);
    connect(remove_, &QPushButton::clicked, this, [this] {
        // What the settings hold now: a line that could not be removed stays shown, and says why.
        keepSettingFor(*remove_, gitKeyText(GitKeys::managedPublicKeyKey),
                       [this] { ManagedSSHKey::remove(defaults_.store(), *credentials_); }, {});
        // Read back from the store instead of being reset, because the removal may have failed.
        // Resetting it would show the Generate button while a key is still recorded.
        managedPublicKey_ = GitKeys::managedPublicKey(defaults_.store());
        exportError_->setText({});
        // ManagedSSHKey is handed the underlying store, not the UserDefaults object, so the change
        // is announced here for everyone listening to this key. This section's own handler runs as
        // well.
        Q_EMIT defaults_.changed(gitKeyQString(GitKeys::managedPublicKeyKey));
        render();
    });
    return block;
}

QWidget* GitHubAccessSection::makeCommitIdentityBlock() {
    auto* block = new QWidget(this);
    auto* layout = gitPaneColumn(block);
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    // Both fields are bound to their keys, so this block needs no Save button and render never
    // fills them.
    commitName_ = new BoundLineEdit(defaults_, gitKeyText(GitKeys::managedCommitNameKey), "", block);
    commitName_->setPlaceholderText(QStringLiteral("Morvane"));
    commitName_->setAccessibleName(QStringLiteral("Commit name"));
    commitName_->setMaximumWidth(220);
    commitEmail_ = new BoundLineEdit(defaults_, gitKeyText(GitKeys::managedCommitEmailKey), "", block);
    commitEmail_->setPlaceholderText(QStringLiteral("your git config email"));
    commitEmail_->setAccessibleName(QStringLiteral("Commit email"));
    commitEmail_->setMaximumWidth(220);
    form->addRow(QStringLiteral("Commit name"), commitName_);
    form->addRow(QStringLiteral("Commit email"), commitEmail_);
    layout->addLayout(form);
    layout->addWidget(makeCaption(
        QStringLiteral(
            "Commits Morvane makes with the managed key are authored as this name; a blank email keeps "
            "the repository's own git email so GitHub can verify them against the account the key "
            "belongs to."),
        block));
    return block;
}

QWidget* GitHubAccessSection::makeSSHOptionsBlock() {
    auto* block = new QWidget(this);
    auto* layout = gitPaneColumn(block);
    signCommits_ = new BoundCheckBox(defaults_, gitKeyText(GitKeys::signCommitsKey), false,
                                     QStringLiteral("Sign commits with this SSH key"), block);
    ghForceSSH_ = new BoundCheckBox(defaults_, gitKeyText(GitKeys::ghForceSSHKey), false,
                                    QStringLiteral("Force gh to use SSH"), block);
    gitForceSSH_ = new BoundCheckBox(defaults_, gitKeyText(GitKeys::gitForceSSHKey), false,
                                     QStringLiteral("Restrict git to SSH for GitHub"), block);
    layout->addWidget(signCommits_);
    layout->addWidget(ghForceSSH_);
    layout->addWidget(gitForceSSH_);
    auto* tokenTitle = new QLabel(QStringLiteral("API token for gh (optional)"), block);
    tokenTitle->setTextFormat(Qt::PlainText);
    tokenTitle->setFont(TextStyles::font(TextStyles::points(TextStyle::callout), QFont::Medium));
    layout->addWidget(tokenTitle);
    // An empty place under the title. There is only one token block, and render moves it in here
    // for the SSH modes.
    sshOptionsTokenSlot_ = new QVBoxLayout;
    sshOptionsTokenSlot_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(sshOptionsTokenSlot_);
    return block;
}

// Control counts as active when it is the default or when at least one project root is controlled.
// The setting is tested first, which spares the walk over the roots when it is on. Without a
// projectRoots function the setting alone decides. The answer is worked out anew on each call, so
// a change among the projects shows at the next render, not at once.
bool GitHubAccessSection::controlActive() const {
    if (ContainerServiceSettings::controlByDefault(defaults_.store())) return true;
    if (!services_.projectRoots) return false;
    for (const std::string& root : services_.projectRoots())
        if (ProjectCloner::isControlled(root)) return true;
    return false;
}

// The constructor does not read the secrets; the flags are filled here, each time the section is
// shown, which also picks up changes made elsewhere in the meantime. refreshStoredFlags already
// renders, but the managed line is read after it, hence the second render. The sandbox question
// comes last, when the pane behind it is up to date.
void GitHubAccessSection::showEvent(QShowEvent* event) {
    SettingsSection::showEvent(event);
    refreshStoredFlags();
    managedPublicKey_ = GitKeys::managedPublicKey(defaults_.store());
    render();
    askSandboxAccessOnce();
}

// Loads the three secrets only to learn whether they are there, and keeps the answers, not the
// texts. An empty string counts as not stored. Callers use this after a save or a delete to see
// what the store really holds.
void GitHubAccessSection::refreshStoredFlags() {
    auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
    tokenStored_ = present(credentials_->loadToken());
    keyStored_ = present(credentials_->loadSSHPrivateKey());
    passphraseStored_ = present(credentials_->loadSSHPassphrase());
    render();
}

// Brings the widgets in line with the stored mode and the cached flags. It loads no secret and
// writes no setting, so it may run any number of times and from the changed handler without
// setting off another change.
void GitHubAccessSection::render() {
    // A stored text that yields no mode acts like "none": no block is shown and the sandbox switch
    // is disabled.
    const std::optional<GitHubAuthMode> mode = gitHubAuthModeFromText(modePicker_->storedValue());
    const bool sshMode = mode == GitHubAuthMode::ssh || mode == GitHubAuthMode::managed;

    // The token block follows the picker in the token mode and the gh title in the SSH modes.
    if (mode == GitHubAuthMode::token && modeRows_->indexOf(tokenBlock_) < 0) {
        // The one token block is moved between two layouts, so its draft and its stored row follow
        // the user from mode to mode. An index below zero means it is not in the layout wanted.
        // Going from ssh to token takes it out of the slot and back to place 0; going from ssh to
        // managed moves nothing.
        sshOptionsTokenSlot_->removeWidget(tokenBlock_);
        modeRows_->insertWidget(0, tokenBlock_);
    } else if (sshMode && sshOptionsTokenSlot_->indexOf(tokenBlock_) < 0) {
        modeRows_->removeWidget(tokenBlock_);
        sshOptionsTokenSlot_->addWidget(tokenBlock_);
    }
    // Has to follow the move, because Qt hides a widget when it gets a new parent.
    tokenBlock_->setVisible(mode == GitHubAuthMode::token || sshMode);
    sshKeyBlock_->setVisible(mode == GitHubAuthMode::ssh);
    managedKeyBlock_->setVisible(mode == GitHubAuthMode::managed);
    commitIdentityBlock_->setVisible(mode == GitHubAuthMode::managed);
    sshOptionsBlock_->setVisible(sshMode);

    // Stored row and entry exclude each other, so a saved token has to be cleared before a new one
    // can be typed. The key rows below follow the same rule.
    tokenStoredRow_->setVisible(tokenStored_);
    tokenEntry_->setVisible(!tokenStored_);
    keyStoredRow_->setVisible(keyStored_);
    keyStoredLabel_->setText(passphraseStored_ ? QStringLiteral("SSH key saved (with passphrase)")
                                               : QStringLiteral("SSH key saved"));
    keyEntry_->setVisible(!keyStored_);

    managedPresent_->setVisible(managedPublicKey_.has_value());
    managedAbsent_->setVisible(!managedPublicKey_);
    publicKeyLabel_->setText(managedPublicKey_ ? QString::fromStdString(*managedPublicKey_) : QString());

    if (secretsFileNotice_) secretsFileNotice_->setVisible(mode.has_value() && *mode != GitHubAuthMode::none);

    // Under Morvane Control a granted access stays granted: Control projects push through it. The
    // switch is never set from here; only the user's answer or click writes it.
    const bool haveMode = mode.has_value() && *mode != GitHubAuthMode::none;
    // With a mode set and Control active, a stored yes locks the switch, so the access cannot be
    // withdrawn here, while a stored no leaves it usable so access can be granted. Without Control
    // the switch is usable in every mode but none.
    sandboxToggle_->setEnabled(haveMode && !(controlActive() && sandboxToggle_->storedValue()));
}

// Asks at most once in the life of this section, and only if a mode is chosen and no answer is
// stored. It is called on each showing and on each pick of a mode, so these tests are what keep
// the question from coming back.
void GitHubAccessSection::askSandboxAccessOnce() {
    const std::optional<GitHubAuthMode> mode = gitHubAuthModeFromText(modePicker_->storedValue());
    if (askedSandboxAccess_ || !mode || *mode == GitHubAuthMode::none) return;
    // Looks for the presence of a value, not for yes: a stored no is an answer too and is not
    // questioned again. The switch's storedValue could not tell a no from a question never
    // answered.
    if (defaults_.store().value(GitKeys::availableInSandboxKey)) return;
    // Set before the dialog opens, because opening may return before the user answers, and another
    // showing or mode change in between would put up a second box.
    askedSandboxAccess_ = true;
    // The QPointer turns null when the section is destroyed, so an answer that comes after the
    // pane has closed is dropped.
    QPointer<GitHubAccessSection> self(this);
    services_.dialogs->askSandboxAccess(this, [self](bool allow) {
        if (!self) return;
        // An answer the store could not keep leaves the switch on what is stored, and says so.
        writeSettingFor(*self->sandboxToggle_, self->defaults_, gitKeyText(GitKeys::availableInSandboxKey),
                        allow, {});
    });
}

void GitHubAccessSection::saveToken() {
    // Trimming takes off spaces that came along with a paste, which would otherwise become part of
    // the token.
    const std::string token = text::trimmed(tokenField_->text().toStdString());
    if (token.empty()) return;
    credentials_->saveToken(token);
    refreshStoredFlags();
    // refreshStoredFlags has just read the store, so this flag tells whether the save held. If it
    // did not, the draft stays in the field for another try; only a token seen in the store clears
    // it.
    if (!tokenStored_) {
        tokenWarning_->setText(gitKeyQString(SSHKeyWording::tokenNotKept));
        return;
    }
    tokenWarning_->setText({});
    tokenField_->clear();
}

void GitHubAccessSection::chooseKeyFile() {
    // The file dialog may outlive the section, so the callback holds a QPointer and not this.
    QPointer<GitHubAccessSection> self(this);
    services_.dialogs->chooseKeyFile(this, [self](const QString& path) {
        if (self) self->loadKey(path);
    });
}

// Takes paths from the dialog and from the path field alike. A blank path does nothing. A file
// that cannot be read leaves the editor and the typed path as they were, so the path can be
// corrected, and the warning names the expanded path with the reason.
void GitHubAccessSection::loadKey(const QString& typed) {
    const std::string path = expandedKeyPath(typed.toStdString(), homeDirectory());
    if (path.empty()) return;
    KeyFileRead read = readKeyFile(path);
    if (!read.text) {
        keyWarning_->setText(QStringLiteral("Couldn't read a key from %1: %2")
                                 .arg(QString::fromStdString(path), QString::fromStdString(read.error)));
        return;
    }
    // Replaces whatever draft was in the editor, and the textChanged signal it sends enables the
    // Save button.
    keyEditor_->setPlainText(QString::fromStdString(*read.text));
    pathField_->clear();
    keyWarning_->setText({});
}

// decideSSHKeySave judges the draft and the passphrase together before anything is written. A
// warning ends the save here, with the store and both fields untouched; otherwise it supplies the
// key and, where one is called for, the passphrase to store.
void GitHubAccessSection::saveSSHKey() {
    const SSHKeySave save =
        decideSSHKeySave(keyEditor_->toPlainText().toStdString(), passphraseField_->text().toStdString());
    if (save.warning) {
        keyWarning_->setText(QString::fromStdString(*save.warning));
        return;
    }
    credentials_->saveSSHPrivateKey(save.key);
    // A passphrase belongs only to an encrypted key; one left from an earlier key goes.
    if (save.passphrase)
        credentials_->saveSSHPassphrase(*save.passphrase);
    else
        credentials_->deleteSSHPassphrase();
    refreshStoredFlags();
    // The key must be there, and so must the passphrase if one was to be saved. Key kept but
    // passphrase missing counts as not kept, and the drafts stay; for a key without a passphrase,
    // passphraseStored_ plays no part.
    if (!keyStored_ || (save.passphrase && !passphraseStored_)) {
        keyWarning_->setText(gitKeyQString(SSHKeyWording::keyNotKept));
        return;
    }
    keyWarning_->setText({});
    // Only now are the drafts dropped, so neither the private key nor its passphrase stays behind
    // in a widget after a save that held.
    keyEditor_->clear();
    passphraseField_->clear();
    pathField_->clear();
}

// Serves both Generate and Regenerate. Exceptions end here as a message, because Qt does not
// support letting them pass out of a slot.
void GitHubAccessSection::generateManagedKey() {
    try {
        // The assignment takes place only if generate returns, so a throw does not empty the
        // cached line.
        managedPublicKey_ = ManagedSSHKey::generate(defaults_.store(), *credentials_);
        managedError_->setText({});
        exportError_->setText({});
    } catch (const ManagedSSHKeyError& error) {
        managedError_->setText(
            QStringLiteral("Couldn't generate a key: %1").arg(QString::fromStdString(error.what())));
    } catch (const std::exception& error) {
        managedError_->setText(
            QStringLiteral("Couldn't generate a key: %1").arg(QString::fromStdString(error.what())));
    }
    // Sent after a failure as well. This section's handler then rereads the line from the store,
    // so the cached copy matches what is recorded whichever way the attempt went.
    Q_EMIT defaults_.changed(gitKeyQString(GitKeys::managedPublicKeyKey));
    render();
}

void GitHubAccessSection::exportPublicKey(const std::string& line) {
    QPointer<GitHubAccessSection> self(this);
    // The line is captured by value: the cached one may be replaced or removed while the dialog is
    // open, and the export still writes the key the user asked for.
    services_.dialogs->chooseExportFile(this, [self, line](const QString& path) {
        if (!self) return;
        const std::optional<QString> failure = exportManagedPublicKey(path, line);
        // Success sets an empty text, which wipes the error of an earlier attempt.
        self->exportError_->setText(failure.value_or(QString()));
    });
}

// Ties the editor to one key in both directions: each edit is written at once, and a change from
// elsewhere is drawn by render. There is no Save button and no separate draft.
ManagedGitSSHConfigSection::ManagedGitSSHConfigSection(UserDefaults& defaults, QWidget* parent)
    : SettingsSection(QStringLiteral("SSH config"), parent), defaults_(defaults) {
    editor_ = makeOutlinedGitEditor(80, this);
    editor_->setAccessibleName(QStringLiteral("SSH config"));
    addWide(editor_);
    // Fills the editor before textChanged is connected, so the first text is not written back as
    // if the user had typed it.
    render();
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // Text put in by render is already the stored one and must not be written again.
        if (rendering_) return;
        writeSettingFor(*editor_, defaults_, gitKeyText(GitKeys::sshConfigKey),
                        editor_->toPlainText().toStdString(), [this] { render(); });
    });
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == gitKeyQString(GitKeys::sshConfigKey)) render();
    });
}

void ManagedGitSSHConfigSection::render() {
    const QString stored =
        QString::fromStdString(defaults_.store().stringValue(GitKeys::sshConfigKey).value_or(std::string()));
    // A user's own edit can come back here through the changed signal with the same text. Setting
    // it again would throw the cursor to the start and drop the undo history, so equal text is
    // left alone. A missing value reads as an empty string.
    if (editor_->toPlainText() == stored) return;
    // setPlainText emits textChanged before it returns, so the flag has to be raised before the
    // call and lowered right after it.
    rendering_ = true;
    editor_->setPlainText(stored);
    rendering_ = false;
}

// The two sections share only the defaults and know nothing of each other. The services are moved
// into the first, so they cannot be used after that line.
GitSettingsTab::GitSettingsTab(UserDefaults& defaults, GitPaneServices services, QWidget* parent)
    : SettingsPaneBody(parent) {
    access_ = new GitHubAccessSection(defaults, std::move(services), this);
    sshConfig_ = new ManagedGitSSHConfigSection(defaults, this);
    addSection(access_);
    addSection(sshConfig_);
}

// Gathers from the context what the pane needs. Without an app state the keychain stays null, no
// file notice is shown and the list of project roots is empty.
QWidget* makeGitSettingsTab(SettingsContext& context, QWidget* parent) {
    GitPaneServices services;
    if (const std::shared_ptr<AppStoreState> state = context.state()) services.secrets = state->secrets();
    // The weak pointer keeps the pane from holding the app state alive. The roots are collected on
    // each call, so projects added after the pane was built are counted, and a state that has gone
    // gives an empty list.
    services.projectRoots = [weak = std::weak_ptr<AppStoreState>(context.state())] {
        std::vector<std::string> roots;
        if (auto store = weak.lock())
            for (const Project& project : store->projects())
                roots.push_back(project.rootPath);
        return roots;
    };
    // Reads services.secrets, so it has to come after the keychain is set and before the services
    // are moved into the tab.
    services.secretsFileFolder = gitSecretsFileFolder(services.secrets);
    services.dialogs = std::make_shared<GitPaneDialogs>();
    return new GitSettingsTab(context.defaults, std::move(services), parent);
}

} // namespace morvane
