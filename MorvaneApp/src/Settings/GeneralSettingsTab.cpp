/*
 * Builds the General pane once, section by section, and then keeps two parts of it live: the
 * helper lines under Smart Sleep and the software update row. The check boxes are bound to their
 * keys in the defaults, while renderHelper and renderUpdates read the sleep blocker and the
 * updater afresh on each call and cache nothing. Both services may be null in the context, and the
 * update row exists only where a configured updater does.
 */
#include "Settings/GeneralSettingsTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <system_error>

#include "Foundation/QtText.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneAppRules/HomeDashboardRules.h"
#include "MorvaneCore/Credentials/HeartbeatSchedule.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MoveDiagnostics.h"
#include "Power/PowerHelperError.h"
#include "Power/SleepBlocker.h"
#include "SessionDetailView/WorkspaceOpener.h"
#include "Settings/GeneralSettingsRules.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SettingsWording.h"
#include "Theme/ThemePreferences.h"
#include "Updates/AppUpdater.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// One opener for the whole process, built at first use, for contexts that bring no file manager of
// their own.
WorkspaceOpener& desktopFileManager() {
    static DesktopWorkspaceOpener opener;
    return opener;
}

QLabel* selectableCaption(const QString& text, QWidget* parent) {
    QLabel* label = makeCaption(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

GeneralSettingsTab::GeneralSettingsTab(SettingsContext& context, QWidget* parent)
    : SettingsPaneBody(parent), context_(context) {
    UserDefaults& defaults = context_.defaults;

    auto* secrets = new SettingsSection(QStringLiteral("Secrets"), this);
    secrets_ = new QLabel(QString::fromStdString(context_.secretsDescription));
    // With plain text set, QLabel does not guess at markup, so a description holding angle
    // brackets or ampersands shows as written.
    secrets_->setTextFormat(Qt::PlainText);
    secrets_->setWordWrap(true);
    // A file path is worth copying.
    secrets_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    secrets->addWide(secrets_);
    addSection(secrets);

    auto* home = new SettingsSection(QStringLiteral("Home"), this);
    home->addWide(new BoundCheckBox(defaults, std::string(HomeDashboardRules::showStreakKey), true,
                                    QStringLiteral("Show streak counter")));
    addSection(home);

    auto* power = new SettingsSection(QStringLiteral("Power"), this);
    smartSleep_ =
        new BoundCheckBox(defaults, std::string(SleepBlocker::settingKey), false, qs(smartSleepTitle));
    power->addWide(smartSleep_);
    power->addWide(makeCaption(qs(GeneralSettingsRules::smartSleepExplanation)));
    helperState_ = makeCaption({});
    power->addWide(helperState_);
    helperSetup_ = selectableCaption(QString::fromStdString(powerHelperSetupInstruction()), nullptr);
    power->addWide(helperSetup_);
    helperError_ = makeCaption({});
    TextColours::setTextColour(*helperError_, QColor(0xc0, 0x39, 0x2b));
    power->addWide(helperError_);
    addSection(power);
    connect(smartSleep_, &BoundCheckBox::userChanged, this, [this](bool on) {
        // Stored first (by the switch), then the blocker follows at once.
        if (context_.sleepBlocker) context_.sleepBlocker->setEnabled(on);
    });
    // toggled also fires when code changes the box, so the helper lines follow the switch however
    // it moved. Telling the blocker hangs on userChanged instead.
    connect(smartSleep_, &QCheckBox::toggled, this, &GeneralSettingsTab::renderHelper);
    if (context_.sleepBlocker)
        connect(context_.sleepBlocker, &SleepBlocker::changed, this, &GeneralSettingsTab::renderHelper);

    auto* todos = new SettingsSection(QStringLiteral("To-dos"), this);
    todos->addWide(new BoundCheckBox(defaults, std::string(encouragingLabelsKey), true,
                                     QStringLiteral("Encouraging to-do labels")));
    addSection(todos);

    auto* diagnostics = new SettingsSection(QStringLiteral("Diagnostics"), this);
    diagnostics->addWide(new BoundCheckBox(defaults, std::string(MoveDiagnostics::loggingEnabledKey), false,
                                           QStringLiteral("Smart Move logging")));
    revealLog_ = new QPushButton(QStringLiteral("Show Log in File Manager"));
    revealLog_->setAccessibleName(revealLog_->text());
    revealLog_->setFont(TextStyles::font(TextStyle::callout));
    revealLog_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    diagnostics->addWide(revealLog_);
    connect(revealLog_, &QPushButton::clicked, this, &GeneralSettingsTab::revealMoveLog);
    addSection(diagnostics);

    auto* privacy = new SettingsSection(QStringLiteral("Privacy"), this);
    privacy->addWide(new BoundCheckBox(defaults, std::string(HeartbeatSettings::enabledKey), true,
                                       QStringLiteral("Share anonymous usage")));
    addSection(privacy);

    auto* singularity = new SettingsSection(QStringLiteral("Singularity preparation"), this);
    singularity->addWide(new BoundCheckBox(defaults, std::string(ThemeKeys::singularityPreparation), false,
                                           QStringLiteral("Prepare for the singularity")));
    addSection(singularity);

    // Without this row updateButton_, updateSpinner_ and updateStatus_ stay null. renderUpdates
    // uses them unchecked, so it is connected and called only inside this block.
    if (context_.updater && context_.updater->isConfigured()) {
        updates_ = new SettingsSection(QStringLiteral("Updates"), this);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        updateButton_ = new QPushButton(row);
        updateButton_->setFont(TextStyles::font(TextStyle::callout));
        updateSpinner_ = new BusySpinner(12, {}, row);
        updateStatus_ = makeCaption({}, row);
        // The status shares its row with the button, so it stays on one line instead of being
        // squeezed into a narrow column.
        updateStatus_->setWordWrap(false);
        layout->addWidget(updateButton_, 0, Qt::AlignVCenter);
        layout->addWidget(updateSpinner_, 0, Qt::AlignVCenter);
        layout->addWidget(updateStatus_, 0, Qt::AlignVCenter);
        layout->addStretch(1);
        updates_->addWide(row);
        addSection(updates_);
        // One button serves two actions: with an offer on hand it installs, otherwise it starts a
        // check if the updater allows one. If neither holds, the click does nothing.
        connect(updateButton_, &QPushButton::clicked, this, [this] {
            AppUpdater* updater = context_.updater;
            // Read again: the offer may have gone while the button showed it.
            if (updater->availableUpdateVersion())
                updater->installManualUpdate();
            else if (updater->canCheckForUpdates())
                updater->checkNow();
        });
        connect(context_.updater, &AppUpdater::changed, this, &GeneralSettingsTab::renderUpdates);
        // The changed signal covers later changes only, so the first state is drawn by hand.
        renderUpdates();
    }

    footer_ = selectableCaption(
        QString::fromStdString(GeneralSettingsRules::versionFooter(BuildInfo::current())), this);
    footer_->setAlignment(Qt::AlignHCenter);
    footer_->setAccessibleName(footer_->text());
    addSection(footer_);

    // Needed without a blocker too, as this call is what hides the helper lines then. It runs
    // before the refresh, and a change the blocker signals after that is drawn through the
    // connection made above.
    renderHelper();
    // What the helper's socket says now, not what the last lease attempt found.
    if (context_.sleepBlocker) context_.sleepBlocker->refreshHelperState();
}

// The state line shows whenever there is a blocker, even with Smart Sleep off; the set-up line and
// the error also need the switch on. Visibility is settled before the early return, so without a
// blocker all three lines are hidden and their texts are left alone.
void GeneralSettingsTab::renderHelper() {
    SleepBlocker* blocker = context_.sleepBlocker;
    const bool on = smartSleep_->isChecked();
    helperState_->setVisible(blocker != nullptr);
    helperSetup_->setVisible(blocker && GeneralSettingsRules::showsHelperSetup(on, blocker->helperState()));
    const bool showsError = blocker && on && blocker->lastError().has_value();
    helperError_->setVisible(showsError);
    if (!blocker) return;
    helperState_->setText(qs(powerHelperStateText(blocker->helperState())));
    // showsError already means that lastError holds a value, which the dereference needs. In the
    // other case the old text is emptied, not merely hidden.
    helperError_->setText(showsError ? QString::fromStdString(*blocker->lastError()) : QString());
}

// Precondition: the update row was built, because the updater and the row's widgets are used here
// without a null check.
void GeneralSettingsTab::renderUpdates() {
    const AppUpdater& updater = *context_.updater;
    const std::optional<std::string> available = updater.availableUpdateVersion();
    const QString title = QString::fromStdString(GeneralSettingsRules::updateButtonTitle(available));
    updateButton_->setText(title);
    updateButton_->setAccessibleName(title);
    // An offer enables the button even while no new check is allowed, because the click then
    // installs and does not check.
    updateButton_->setEnabled(available.has_value() || updater.canCheckForUpdates());
    const GeneralSettingsRules::UpdateStatus status = GeneralSettingsRules::updateStatus(updater.manual());
    // Spinner and text exclude each other, and Kind::nothing hides both. A download at 0.5 hides
    // the spinner and shows "Updating… 50%".
    updateSpinner_->setVisible(status.kind == GeneralSettingsRules::UpdateStatus::Kind::spinner);
    updateStatus_->setVisible(status.kind == GeneralSettingsRules::UpdateStatus::Kind::text);
    updateStatus_->setText(QString::fromStdString(status.text));
}

// Reveals the log itself if it exists, otherwise the folder meant for it, which is made first if
// need be. The button therefore has something to show before anything has been logged.
void GeneralSettingsTab::revealMoveLog() {
    WorkspaceOpener& opener = context_.fileManager ? *context_.fileManager : desktopFileManager();
    std::error_code error;
    const std::filesystem::path log = MoveDiagnostics::logFileURL();
    // The overload with an error code does not throw out of the slot when the file system fails.
    // It returns false then, so a log that cannot be examined is treated like a missing one and
    // the folder is shown.
    if (std::filesystem::exists(log, error)) {
        opener.reveal(log.string());
        return;
    }
    const std::filesystem::path folder = MoveDiagnostics::supportDirectory();
    // A folder that cannot be made is shown as far as it goes; the file manager says the rest.
    std::filesystem::create_directories(folder, error);
    if (error)
        logDroppedError(LogCategory::settings, "Could not make the move log's folder: " + error.message());
    opener.reveal(folder.string());
}

QWidget* makeGeneralSettingsTab(SettingsContext& context, QWidget* parent) {
    return new GeneralSettingsTab(context, parent);
}

} // namespace morvane
