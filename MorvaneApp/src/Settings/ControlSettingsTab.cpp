#include "Settings/ControlSettingsTab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <utility>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoredDefaults.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "Settings/ControlSettingsActions.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SupportURL.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace controlKeys = ContainerServiceSettings;
namespace controlWording = ControlSettingsWording;

namespace {

QString controlSettingsText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The orange of the warning lines and of the newer-image symbol.
const QColor controlSettingsOrange(0xf0, 0x8c, 0x00);

QWidget* controlSettingsRow(QWidget* parent, int spacing) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return row;
}

// The red title of a button whose action deletes or tears down.
void markControlSettingsDestructive(QPushButton& button) {
    // Disabled, it greys like any other button.
    const QColor red = isDarkAppearance() ? QColor(255, 69, 58) : QColor(255, 59, 48);
    QPalette palette = button.palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, red);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
    button.setPalette(palette);
}

QPushButton* controlSettingsButton(const QString& title, QWidget* parent, bool destructive = false) {
    auto* button = new QPushButton(title, parent);
    button->setAccessibleName(title);
    if (destructive) markControlSettingsDestructive(*button);
    return button;
}

// The skerrow section's header: the word and its "BETA" capsule.
QWidget* controlSettingsSkerrowHeader(QWidget* parent) {
    auto* header = controlSettingsRow(parent, 6);
    auto* word = new QLabel(QStringLiteral("skerrow"), header);
    QFont bold = word->font();
    bold.setBold(true);
    word->setFont(bold);
    auto* badge = new QLabel(QStringLiteral("BETA"), header);
    QFont small = TextStyles::font(TextStyle::caption2);
    small.setBold(true);
    badge->setFont(small);
    const QColor fill = qColor(AppTheme::hairline());
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 5px; }")
                             .arg(fill.name(QColor::HexArgb)));
    header->layout()->addWidget(word);
    header->layout()->addWidget(badge);
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    header->setAccessibleName(QStringLiteral("skerrow BETA"));
    return header;
}

} // namespace

ControlSettingsTab::ControlSettingsTab(UserDefaults& defaults, Services services, QWidget* parent)
    : SettingsPaneBody(parent), defaults_(defaults), services_(std::move(services)) {
    if (!services_.actions) services_.actions = ControlSettingsActions::none();
    keySaved_ = ControlAPIKeyStore(services_.keychain).hasKey();
    codexKeySaved_ = CodexControlAPIKeyStore(services_.keychain).hasKey();

    // Morvane Control
    auto* control = new SettingsSection(QStringLiteral("Morvane Control"), this);
    controlWarning_ = new StatusCaption(StatusCaption::Kind::warning, control);
    controlWarning_->setText(
        QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use Morvane Control."));
    control->addWide(controlWarning_);
    controlByDefault_ = new BoundCheckBox(defaults_, std::string(controlKeys::controlByDefaultKey), false,
                                          QStringLiteral("Enable Morvane Control on all projects"), control);
    control->addWide(controlByDefault_);
    autoShip_ = new BoundCheckBox(defaults_, std::string(defaultAutoShipKey), false,
                                  QStringLiteral("Enable Autoship on new chats by default"), control);
    connect(autoShip_, &BoundCheckBox::userChanged, this, &ControlSettingsTab::autoShipChanged);
    control->addWide(autoShip_);
    control->addWide(new LearnMoreLink(
        QStringLiteral("What is Morvane Control?"),
        QUrl(QString::fromStdString(SupportURL::morvaneControl(defaults_.store()))), control));
    addSection(control);

    // skerrow
    auto* skerrow = new SettingsSection(QString(), this);
    skerrow->setAccessibleName(QStringLiteral("skerrow"));
    skerrow->addWide(controlSettingsSkerrowHeader(skerrow));
    skerrowWarning_ = new StatusCaption(StatusCaption::Kind::warning, skerrow);
    skerrowWarning_->setText(
        QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use skerrow."));
    skerrow->addWide(skerrowWarning_);
    skerrowByDefault_ = new BoundCheckBox(defaults_, std::string(controlKeys::skerrowByDefaultKey), false,
                                          QStringLiteral("Use skerrow for new Control projects"), skerrow);
    skerrow->addWide(skerrowByDefault_);
    addSection(skerrow);

    // Container authentication
    auto* auth = new SettingsSection(QStringLiteral("Container authentication"), this);
    claudeAuthMode_ = new BoundComboBox(defaults_, std::string(controlKeys::controlAuthModeKey), "oauth",
                                        {{"oauth", QStringLiteral("Claude subscription (OAuth)")},
                                         {"apiKey", QStringLiteral("Anthropic API key")}},
                                        auth);
    auth->addRow(QStringLiteral("Authenticate Claude with"), claudeAuthMode_);
    claudeKey_ = makeKeyRows(Vendor::claude, auth);
    auth->addWide(claudeKey_.rows);
    claudeOAuthRows_ = controlSettingsRow(auth, 10);
    claudeSignOut_ = controlSettingsButton(QString(), claudeOAuthRows_, true);
    connect(claudeSignOut_, &QPushButton::clicked, this, [this] { signOut(Vendor::claude); });
    claudeOAuthRows_->layout()->addWidget(claudeSignOut_);
    static_cast<QHBoxLayout*>(claudeOAuthRows_->layout())->addStretch(1);
    auth->addWide(claudeOAuthRows_);

    codexAuthMode_ = new BoundComboBox(defaults_, std::string(controlKeys::codexControlAuthModeKey), "oauth",
                                       {{"oauth", QStringLiteral("ChatGPT subscription (OAuth)")},
                                        {"apiKey", QStringLiteral("OpenAI API key")}},
                                       auth);
    auth->addRow(QStringLiteral("Authenticate Codex with"), codexAuthMode_);
    codexKey_ = makeKeyRows(Vendor::codex, auth);
    auth->addWide(codexKey_.rows);
    codexOAuthRows_ = new QWidget(auth);
    auto* codexColumn = new QVBoxLayout(codexOAuthRows_);
    codexColumn->setContentsMargins(0, 0, 0, 0);
    auto* signInRow = controlSettingsRow(codexOAuthRows_, 10);
    codexSignIn_ = controlSettingsButton(QStringLiteral("Sign in to Codex"), signInRow);
    connect(codexSignIn_, &QPushButton::clicked, this, [this] { services_.actions->loginCodex(); });
    codexSignInSpinner_ = new BusySpinner(14, {}, signInRow);
    signInRow->layout()->addWidget(codexSignIn_);
    signInRow->layout()->addWidget(codexSignInSpinner_);
    static_cast<QHBoxLayout*>(signInRow->layout())->addStretch(1);
    codexColumn->addWidget(signInRow);
    codexNote_ = makeCaption(QString(), codexOAuthRows_);
    // Our own sentence, with the two code spans the only markup in it.
    codexNote_->setTextFormat(Qt::RichText);
    codexNote_->setText(
        QStringLiteral("Morvane signs you in through your browser and writes <code>~/.codex/auth.json</code> "
                       "\u2014 no separate <code>codex login</code> terminal step. The login is kept in "
                       "sync after each turn and shared to your other devices over Spanfield."));
    codexColumn->addWidget(codexNote_);
    auto* signOutRow = controlSettingsRow(codexOAuthRows_, 10);
    codexSignOut_ = controlSettingsButton(QString(), signOutRow, true);
    connect(codexSignOut_, &QPushButton::clicked, this, [this] { signOut(Vendor::codex); });
    signOutRow->layout()->addWidget(codexSignOut_);
    static_cast<QHBoxLayout*>(signOutRow->layout())->addStretch(1);
    codexColumn->addWidget(signOutRow);
    auth->addWide(codexOAuthRows_);
    fileNote_ =
        makeCaption(QStringLiteral("No Secret Service is running, so a key you save here is stored in a "
                                   "file only you can read (0600), not in an encrypted keychain."),
                    auth);
    auth->addWide(fileNote_);
    addSection(auth);

    // Morvane Control container
    auto* container = new SettingsSection(QStringLiteral("Morvane Control container"), this);
    container->addRow(QStringLiteral("CPUs"), new QLabel(QStringLiteral("Auto")));
    container->addRow(QStringLiteral("Memory"), new QLabel(QStringLiteral("Auto")));
    std::vector<BoundComboBox::Choice> levels;
    for (const MemoryManagementLevel level :
         {MemoryManagementLevel::conservative, MemoryManagementLevel::balanced,
          MemoryManagementLevel::aggressive})
        levels.push_back({std::string(rawValue(level)), controlSettingsText(label(level))});
    memoryManagement_ = new BoundComboBox(defaults_, std::string(controlKeys::memoryManagementKey),
                                          "conservative", std::move(levels), container);
    container->addRow(QStringLiteral("Memory management"), memoryManagement_);
    splitByBackend_ =
        new BoundCheckBox(defaults_, std::string(controlKeys::splitControlContainersByBackendKey), false,
                          QStringLiteral("Agent Lifecycle Protection"), container);
    container->addWide(splitByBackend_);
    commandTracing_ = new BoundCheckBox(defaults_, std::string(controlKeys::commandTracingEnabledKey), false,
                                        QStringLiteral("Trace shell commands"), container);
    container->addWide(commandTracing_);
    autoCheck_ = new BoundCheckBox(defaults_, std::string(controlKeys::autoCheckImageUpdatesKey), true,
                                   QStringLiteral("Automatically update the sandbox image"), container);
    autoCheck_->setToolTip(QStringLiteral("Periodically check the registry for a newer sandbox base image (a "
                                          "small digest check, no download) and "
                                          "surface it in Maintenance. When on, the next sandbox that starts "
                                          "also pulls a newer image automatically "
                                          "instead of reusing the cached one \u2014 no waiting for an app "
                                          "update. A container already running keeps "
                                          "its current image until it's re-created."));
    connect(autoCheck_, &BoundCheckBox::userChanged, this,
            [this](bool) { services_.actions->startImageUpdateChecksIfNeeded(); });
    container->addWide(autoCheck_);
    addSection(container);

    // Maintenance
    auto* maintenance = new SettingsSection(QStringLiteral("Maintenance"), this);
    check_ =
        new BusyButton(QStringLiteral("Check for updates"), QStringLiteral("Checking\u2026"), maintenance);
    check_->button()->setToolTip(QStringLiteral("Check the registry for a newer sandbox base image and "
                                                "update the Codex and Claude Code CLIs in the running "
                                                "container to their latest versions \u2014 instant access to "
                                                "new models. Applying a base-image update uses "
                                                "Force re-creation."));
    connect(check_, &BusyButton::clicked, this, &ControlSettingsTab::checkForUpdatesNow);
    maintenance->addWide(check_);
    statusRow_ = controlSettingsRow(maintenance, 8);
    statusIcon_ = new QLabel(statusRow_);
    statusText_ = new QLabel(statusRow_);
    statusText_->setTextFormat(Qt::PlainText);
    updateNow_ = controlSettingsButton(QStringLiteral("Update now"), statusRow_);
    connect(updateNow_, &QPushButton::clicked, this, [this] {
        runBusy(&controlWording::MaintenanceBusy::recreating, &ControlSettingsActions::applyImageUpdate);
    });
    statusRow_->layout()->addWidget(statusIcon_);
    statusRow_->layout()->addWidget(statusText_);
    static_cast<QHBoxLayout*>(statusRow_->layout())->addStretch(1);
    statusRow_->layout()->addWidget(updateNow_);
    maintenance->addWide(statusRow_);
    reclaim_ =
        new BusyButton(QStringLiteral("Reclaim memory now"), QStringLiteral("Reclaiming\u2026"), maintenance);
    connect(reclaim_, &BusyButton::clicked, this, [this] {
        runBusy(&controlWording::MaintenanceBusy::reclaiming, &ControlSettingsActions::reclaimControlMemory);
    });
    maintenance->addWide(reclaim_);
    restart_ =
        new BusyButton(QStringLiteral("Restart container"), QStringLiteral("Restarting\u2026"), maintenance);
    connect(restart_, &BusyButton::clicked, this, [this] {
        runBusy(&controlWording::MaintenanceBusy::restarting, &ControlSettingsActions::restartControlSandbox);
    });
    maintenance->addWide(restart_);
    recreate_ =
        new BusyButton(QStringLiteral("Force re-creation"), QStringLiteral("Re-creating\u2026"), maintenance);
    markControlSettingsDestructive(*recreate_->button());
    connect(recreate_, &BusyButton::clicked, this, [this] {
        runBusy(&controlWording::MaintenanceBusy::recreating,
                &ControlSettingsActions::recreateControlSandbox);
    });
    maintenance->addWide(recreate_);
    addSection(maintenance);

    const QStringList watched = {controlSettingsText(controlKeys::serviceEnabledKey),
                                 controlSettingsText(controlKeys::controlAuthModeKey),
                                 controlSettingsText(controlKeys::codexControlAuthModeKey)};
    connect(&defaults_, &UserDefaults::changed, this, [this, watched](const QString& key) {
        if (watched.contains(key)) render();
    });
    services_.actions->onStateChanged([this] { render(); });
    render();
}

ControlSettingsTab::~ControlSettingsTab() {
    *alive_ = false;
    services_.actions->onStateChanged({});
}

ControlSettingsTab::KeyRows ControlSettingsTab::makeKeyRows(Vendor vendor, QWidget* parent) {
    KeyRows key;
    key.rows = new QWidget(parent);
    auto* column = new QVBoxLayout(key.rows);
    column->setContentsMargins(0, 0, 0, 0);
    key.field = new QLineEdit(key.rows);
    key.field->setEchoMode(QLineEdit::Password);
    // The typed key stays in this field alone: never offered to the clipboard or to input
    // methods that keep history.
    key.field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    key.field->setContextMenuPolicy(Qt::NoContextMenu);
    key.field->setPlaceholderText(vendor == Vendor::claude ? QStringLiteral("sk-ant-\u2026")
                                                           : QStringLiteral("sk-\u2026"));
    key.field->setAccessibleName(vendor == Vendor::claude ? QStringLiteral("Anthropic API key")
                                                          : QStringLiteral("OpenAI API key"));
    connect(key.field, &QLineEdit::textChanged, this, [this] { render(); });
    column->addWidget(key.field);
    auto* buttons = controlSettingsRow(key.rows, 10);
    key.save = controlSettingsButton(QStringLiteral("Save Key"), buttons);
    connect(key.save, &QPushButton::clicked, this, [this, vendor] { saveKey(vendor); });
    key.clear = controlSettingsButton(QStringLiteral("Clear"), buttons, true);
    connect(key.clear, &QPushButton::clicked, this, [this, vendor] { clearKey(vendor); });
    key.saved = new QWidget(buttons);
    key.saved->setAccessibleName(QStringLiteral("Key saved"));
    {
        auto* savedRow = new QHBoxLayout(key.saved);
        savedRow->setContentsMargins(0, 0, 0, 0);
        savedRow->setSpacing(4);
        const int side = TextStyles::pixels(TextStyle::caption);
        auto* seal = new QLabel(key.saved);
        const QColor green(0x2e, 0x9e, 0x4f);
        seal->setPixmap(SymbolIcons::tinted("checkmark.seal.fill", side, green, devicePixelRatioF()));
        auto* words = new QLabel(QStringLiteral("Key saved"), key.saved);
        words->setFont(TextStyles::font(TextStyle::caption));
        TextColours::setTextColour(*words, green);
        savedRow->addWidget(seal);
        savedRow->addWidget(words);
    }
    buttons->layout()->addWidget(key.save);
    buttons->layout()->addWidget(key.clear);
    buttons->layout()->addWidget(key.saved);
    static_cast<QHBoxLayout*>(buttons->layout())->addStretch(1);
    column->addWidget(buttons);
    auto* everywhereRow = controlSettingsRow(key.rows, 10);
    key.deleteEverywhere =
        controlSettingsButton(QStringLiteral("Delete key on all devices\u2026"), everywhereRow, true);
    connect(key.deleteEverywhere, &QPushButton::clicked, this, [this, vendor] {
        askMeshDelete(vendor == Vendor::claude ? controlWording::anthropicAPIKey()
                                               : controlWording::openAIAPIKey());
    });
    everywhereRow->layout()->addWidget(key.deleteEverywhere);
    static_cast<QHBoxLayout*>(everywhereRow->layout())->addStretch(1);
    column->addWidget(everywhereRow);
    return key;
}

bool ControlSettingsTab::serviceOn() const {
    return controlKeys::serviceEnabled(defaults_.store());
}

void ControlSettingsTab::showEvent(QShowEvent* event) {
    SettingsPaneBody::showEvent(event);
    if (event->spontaneous()) return;
    // The store keeps its own copy of the new-chat defaults; bring it to what is stored.
    const SettingsStore& store = defaults_.store();
    services_.actions->setNewChatDefaults(store.boolValue(defaultAutoKey).value_or(false),
                                          store.boolValue(defaultAutoShipKey).value_or(false));
    services_.actions->checkForImageUpdate(false, {});
}

void ControlSettingsTab::autoShipChanged(bool on) {
    // Shipping on its own needs Auto: when Auto could not be kept on, neither is shipping.
    if (on && !writeSettingFor(*autoShip_, defaults_, std::string(defaultAutoKey), true,
                               [this] { writeSetting(defaults_, std::string(defaultAutoShipKey), false); }))
        on = defaults_.store().boolValue(defaultAutoShipKey).value_or(false);
    services_.actions->setNewChatDefaults(defaults_.store().boolValue(defaultAutoKey).value_or(false), on);
}

void ControlSettingsTab::saveKey(Vendor vendor) {
    QLineEdit* field = vendor == Vendor::claude ? claudeKey_.field : codexKey_.field;
    const std::string draft = field->text().toStdString();
    if (vendor == Vendor::claude) {
        ControlAPIKeyStore store(services_.keychain);
        if (store.save(draft)) keySaved_ = store.hasKey();
    } else {
        CodexControlAPIKeyStore store(services_.keychain);
        if (store.save(draft)) codexKeySaved_ = store.hasKey();
    }
    field->clear();
    render();
}

void ControlSettingsTab::clearKey(Vendor vendor) {
    if (vendor == Vendor::claude) {
        ControlAPIKeyStore(services_.keychain).clear();
        keySaved_ = false;
    } else {
        CodexControlAPIKeyStore(services_.keychain).clear();
        codexKeySaved_ = false;
    }
    render();
}

void ControlSettingsTab::signOut(Vendor vendor) {
    const controlWording::MeshCredentialDelete entry =
        vendor == Vendor::claude ? controlWording::claudeSignIn() : controlWording::codexSignIn();
    if (services_.actions->meshHasPeers()) {
        askMeshDelete(entry);
        return;
    }
    // No other device to tell: the sign-in goes from this computer alone, as "Clear" does
    // for a key.
    services_.actions->deleteLocalCredential(entry.kind, [alive = alive_, this] {
        if (*alive) rereadKeys();
    });
}

void ControlSettingsTab::askMeshDelete(controlWording::MeshCredentialDelete entry) {
    pendingMeshDelete_ = std::move(entry);
    if (!meshDialog_) {
        meshDialog_ = new QMessageBox(this);
        meshDialog_->setIcon(QMessageBox::Warning);
        meshDialog_->setTextFormat(Qt::PlainText);
        auto* everywhere =
            meshDialog_->addButton(QStringLiteral("Delete Everywhere"), QMessageBox::DestructiveRole);
        auto* cancel = meshDialog_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        meshDialog_->setDefaultButton(cancel);
        meshDialog_->setEscapeButton(cancel);
        // Told before the dialog closes, which forgets the pending deletion.
        connect(meshDialog_, &QMessageBox::buttonClicked, this, [this, everywhere](QAbstractButton* button) {
            if (button == everywhere) confirmMeshDelete();
        });
        // Closed in any way: nothing waits any more.
        connect(meshDialog_, &QMessageBox::finished, this, [this] { pendingMeshDelete_.reset(); });
    }
    meshDialog_->setWindowTitle(QStringLiteral("Delete everywhere"));
    meshDialog_->setText(QString::fromStdString(controlWording::meshDeleteTitle(pendingMeshDelete_)));
    meshDialog_->setInformativeText(controlSettingsText(controlWording::meshDeleteMessage()));
    meshDialog_->open();
}

void ControlSettingsTab::confirmMeshDelete() {
    if (!pendingMeshDelete_) return;
    CredentialKind kind = pendingMeshDelete_->kind;
    pendingMeshDelete_.reset();
    services_.actions->revokeCredentialMeshWide(std::move(kind), [alive = alive_, this] {
        if (*alive) rereadKeys();
    });
}

void ControlSettingsTab::rereadKeys() {
    keySaved_ = ControlAPIKeyStore(services_.keychain).hasKey();
    codexKeySaved_ = CodexControlAPIKeyStore(services_.keychain).hasKey();
    render();
}

void ControlSettingsTab::runBusy(bool controlWording::MaintenanceBusy::*flag,
                                 void (ControlSettingsActions::*operation)(std::function<void()>)) {
    if (busy_.*flag) return;
    busy_.*flag = true;
    render();
    ((*services_.actions).*operation)([alive = alive_, this, flag] {
        if (!*alive) return;
        busy_.*flag = false;
        render();
    });
}

void ControlSettingsTab::checkForUpdatesNow() {
    if (busy_.checkingUpdates) return;
    busy_.checkingUpdates = true;
    render();
    // Both run at once; the report waits for the two.
    struct Join {
        bool imageChecked = false;
        std::optional<std::vector<AgentCLIUpdateResult>> results;
    };
    auto join = std::make_shared<Join>();
    auto finish = [alive = alive_, this, join] {
        if (!*alive || !join->imageChecked || !join->results) return;
        busy_.checkingUpdates = false;
        showUpdateAlert(std::move(*join->results));
    };
    services_.actions->checkForImageUpdate(true, [join, finish] {
        join->imageChecked = true;
        finish();
    });
    services_.actions->updateControlAgentCLIs([join, finish](std::vector<AgentCLIUpdateResult> results) {
        join->results = std::move(results);
        finish();
    });
}

void ControlSettingsTab::showUpdateAlert(std::vector<AgentCLIUpdateResult> results) {
    updateResults_ = std::move(results);
    render();
    if (!updateAlert_) {
        updateAlert_ = new QMessageBox(this);
        updateAlert_->setTextFormat(Qt::PlainText);
        updateAlert_->setWindowTitle(QStringLiteral("Check for updates"));
        auto* ok = updateAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        updateAlert_->setDefaultButton(ok);
        updateAlert_->setEscapeButton(ok);
        connect(updateAlert_, &QMessageBox::finished, this, [this] { updateResults_.reset(); });
    }
    updateAlert_->setText(QStringLiteral("Check for updates"));
    updateAlert_->setInformativeText(QString::fromStdString(controlWording::updateAlertMessage(
        services_.actions->imageUpdateStatus(), defaults_.store(), *updateResults_)));
    updateAlert_->open();
}

void ControlSettingsTab::render() {
    const bool on = serviceOn();
    const bool peers = services_.actions->meshHasPeers();
    controlWarning_->setVisible(!on);
    skerrowWarning_->setVisible(!on);
    controlByDefault_->setEnabled(on);
    skerrowByDefault_->setEnabled(on);
    claudeAuthMode_->setEnabled(on);
    codexAuthMode_->setEnabled(on);

    const bool claudeKeyMode = controlWording::usesAPIKey(claudeAuthMode_->storedValue());
    const bool codexKeyMode = controlWording::usesAPIKey(codexAuthMode_->storedValue());
    auto renderKey = [&](KeyRows& key, bool keyMode, bool saved) {
        key.rows->setVisible(keyMode);
        key.field->setEnabled(on);
        key.save->setEnabled(on && controlWording::keyDraftSavable(key.field->text().toStdString()));
        key.clear->setVisible(saved);
        key.saved->setVisible(saved);
        // Without other devices "Clear" already deletes the only copy.
        key.deleteEverywhere->parentWidget()->setVisible(saved && peers);
    };
    renderKey(claudeKey_, claudeKeyMode, keySaved_);
    renderKey(codexKey_, codexKeyMode, codexKeySaved_);
    claudeOAuthRows_->setVisible(!claudeKeyMode);
    codexOAuthRows_->setVisible(!codexKeyMode);
    const QString claudeSignOut = peers ? QStringLiteral("Sign out of Claude on all devices\u2026")
                                        : QStringLiteral("Sign out of Claude");
    const QString codexSignOut = peers ? QStringLiteral("Sign out of Codex on all devices\u2026")
                                       : QStringLiteral("Sign out of Codex");
    claudeSignOut_->setText(claudeSignOut);
    claudeSignOut_->setAccessibleName(claudeSignOut);
    codexSignOut_->setText(codexSignOut);
    codexSignOut_->setAccessibleName(codexSignOut);
    const bool signingIn = services_.actions->codexLoginInProgress();
    const QString signInTitle =
        signingIn ? QStringLiteral("Signing in\u2026") : QStringLiteral("Sign in to Codex");
    codexSignIn_->setText(signInTitle);
    codexSignIn_->setAccessibleName(signInTitle);
    codexSignIn_->setEnabled(on && !signingIn);
    codexSignInSpinner_->setVisible(signingIn);
    fileNote_->setVisible(services_.keychainIsFile && (claudeKeyMode || codexKeyMode));

    memoryManagement_->setEnabled(on);
    splitByBackend_->setEnabled(on);
    commandTracing_->setEnabled(on);
    autoCheck_->setEnabled(on);

    check_->setBusy(busy_.checkingUpdates);
    check_->button()->setEnabled(controlWording::checkEnabled(on, busy_));
    reclaim_->setBusy(busy_.reclaiming);
    reclaim_->button()->setEnabled(controlWording::reclaimEnabled(on, busy_));
    restart_->setBusy(busy_.restarting);
    restart_->button()->setEnabled(controlWording::restartEnabled(on, busy_));
    recreate_->setBusy(busy_.recreating);
    recreate_->button()->setEnabled(controlWording::recreateEnabled(on, busy_));

    const std::optional<controlWording::ImageStatusRow> status =
        controlWording::imageStatusRow(services_.actions->imageUpdateStatus());
    statusRow_->setVisible(status.has_value());
    if (status) {
        const int side = TextStyles::pixels(TextStyle::caption);
        const QColor tint = status->offersUpdate ? controlSettingsOrange : TextColours::secondary(*this);
        statusIcon_->setPixmap(SymbolIcons::tinted(status->symbol, status->offersUpdate ? side + 2 : side,
                                                   tint, devicePixelRatioF()));
        statusText_->setText(QString::fromStdString(status->text));
        statusText_->setAccessibleName(statusText_->text());
        if (status->offersUpdate) {
            statusText_->setFont(font());
            TextColours::setTextColour(*statusText_, TextColours::primary(*this));
        } else {
            statusText_->setFont(TextStyles::font(TextStyle::caption));
            TextColours::setTextColour(*statusText_, TextColours::secondary(*this));
        }
        updateNow_->setVisible(status->offersUpdate);
        updateNow_->setEnabled(controlWording::updateNowEnabled(busy_));
    }
}

QWidget* makeControlSettingsTab(SettingsContext& context, QWidget* parent) {
    ControlSettingsTab::Services services;
    services.actions = context.store ? ControlSettingsActions::overStore(context.state(), context.guests(),
                                                                         context.signIns())
                                     : ControlSettingsActions::none();
    if (const std::shared_ptr<AppStoreState> state = context.state()) {
        services.keychain = state->secrets();
        if (const auto owned = std::dynamic_pointer_cast<KeychainOwnedAccess>(services.keychain))
            services.keychainIsFile = owned->store() == KeychainOwnedAccess::Store::file;
    }
    return new ControlSettingsTab(context.defaults, std::move(services), parent);
}

} // namespace morvane
