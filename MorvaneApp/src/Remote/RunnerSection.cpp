/*
 * Shows the pool of cloud runners in the settings and lets the user start, stop and tune it. User
 * actions start coroutines in Tasks on the store's main executor; these talk to the pool client,
 * write their result into the section's fields and call render, which redraws the buttons,
 * messages and instance list from those fields. poolBusy_ keeps provisioning, stopping and pruning
 * from overlapping, while a plain status fetch does not set it. The fleet settings take another
 * path: the controls write to the defaults, and a delayed timer sends what is stored there.
 * Without a store the controls are built and drawn, but the actions do nothing.
 */
#include "Remote/RunnerSection.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RemoteSettingsRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace runnerRules = RemoteSettingsRules;

const QColor runnerGreen(0x34, 0xa8, 0x53);
const QColor runnerOrange(0xf0, 0x8c, 0x00);
// The stop button's style sheet spells this same red as #c0392b, so a change here has to be made
// there too.
const QColor runnerRed(0xc0, 0x39, 0x2b);

// Without a keychain this computer has no identity to enrol the pool with; the store's
// provisioning says the same.
constexpr std::string_view runnerPoolUnavailable = "No keychain is available for this computer's identity.";

// Takes the size from the view, which need not be null-terminated.
QString runnerText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Plain text is set explicitly because a QLabel otherwise guesses the format, and error texts or
// pool data that look like markup would be rendered as such.
QLabel* runnerCaption(const QString& text, const QColor& colour, TextStyle style = TextStyle::caption) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style));
    TextColours::setTextColour(*label, colour);
    return label;
}

// Colour and pixel ratio are fixed into the pixmap here, so a label made earlier keeps its look
// until its row is built again.
QLabel* runnerSymbol(std::string_view symbol, const QColor& colour, int side) {
    auto* icon = new QLabel;
    icon->setPixmap(SymbolIcons::tinted(symbol, side, colour, qApp->devicePixelRatio()));
    return icon;
}

// A bare column whose rows are replaced whole on each render.
QWidget* runnerRowList(const char* name, QVBoxLayout*& rows) {
    // Has no parent yet: the caller must add it to a layout, which then gives it an owner. The
    // column inside is handed back through `rows` for later refills.
    auto* list = new QWidget;
    list->setObjectName(QString::fromLatin1(name));
    rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    return list;
}

// Rows are deleted at once, not deferred, so old and new ones never stand side by side. That works
// because they hold only labels and no button whose click could still be running. The widget has
// to be taken from the item before the item is deleted.
void clearRunnerRows(QVBoxLayout* rows) {
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
}

// Every failure of the pool ends in the section's error; one that still escapes is only logged.
void spawnRunnerTask(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                     std::string_view what) {
    // Only a view of `what` is kept until the task ends, so it must refer to text that lives that
    // long, such as the literals passed below.
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

} // namespace

// The actions' bodies: each runs on the main thread and finds the section gone after any wait.
// Each holds the state, and so the store with its domains, until it ends.
struct RunnerSection::Tasks {
    using Self = QPointer<RunnerSection>;

    // The state parameter has no name but is still stored in the coroutine's frame, which keeps
    // `runners` valid through the wait. `self` turns null when the section is destroyed, so it is
    // tested again after the wait before any field is touched. Also runs as the last step of
    // provision and stopPool.
    static asio::awaitable<void> refreshStatus(Self self, std::shared_ptr<AppStoreState> /*held*/,
                                               Runners& runners) {
        // Held in a local so that the client lives through the wait even if the store replaces its
        // own meanwhile.
        std::shared_ptr<RunnerPoolClient> client = runners.runnerPoolClient();
        if (!client) {
            if (self) {
                self->poolError_ = std::string(runnerPoolUnavailable);
                self->render();
            }
            co_return;
        }
        std::optional<RunnerPoolStatus> status;
        std::exception_ptr failure;
        try {
            auto fetch = client->status();
            status = co_await std::move(fetch);
        } catch (...) {
            failure = std::current_exception();
        }
        // The exception was only stored above, so this one test covers both outcomes before the
        // section is written to.
        if (!self) co_return;
        if (failure) {
            // The list fetched before stays under the error.
            self->poolError_ = describe(failure);
        } else {
            // A successful fetch also takes away the error left by an earlier action, which is why
            // the failure branches of stopPool do not fetch afterwards: their message would be
            // lost.
            self->poolStatus_ = std::move(status);
            self->poolError_.reset();
        }
        self->render();
    }

    // Redraws only the credential rows; the pool's buttons and instances do not depend on this
    // list.
    static asio::awaitable<void> loadSharedCredentials(Self self, std::shared_ptr<AppStoreState> /*held*/,
                                                       SignIns& signIns) {
        auto load = signIns.credentialKindsSharedWithRunners();
        std::vector<CredentialKind> kinds = co_await std::move(load);
        if (!self) co_return;
        self->sharedCredentials_ = std::move(kinds);
        self->renderCredentials();
    }

    // Runs in two stages. First the runner is provisioned and the resulting phase is turned into
    // the note, which is drawn right away; then the status is fetched so that the new instance
    // gets listed. The section may vanish during either wait, hence the test after each.
    static asio::awaitable<void> provision(Self self, std::shared_ptr<AppStoreState> store,
                                           Runners& runners) {
        // The store reports a failed provisioning through its phase, which becomes the note.
        auto run = runners.provisionAndJoinRunner();
        co_await std::move(run);
        if (!self) co_return;
        self->pairingNote_ = runnerRules::pairingNote(runners.runnerProvisionPhase());
        self->render();
        auto refresh = refreshStatus(self, store, runners);
        co_await std::move(refresh);
        if (!self) co_return;
        // Cleared only after the fetch, so the buttons are not released while the list still shows
        // the pool as it was before.
        self->poolBusy_ = false;
        self->render();
    }

    // One body for both buttons: pruneOnly true deletes the stopped runners, false stops them all.
    // A missing client or a failure becomes the section's error and leaves the old list standing,
    // while success fetches a new one. Each of these paths ends by clearing poolBusy_ if the
    // section still exists.
    static asio::awaitable<void> stopPool(Self self, std::shared_ptr<AppStoreState> store, Runners& runners,
                                          bool pruneOnly) {
        std::shared_ptr<RunnerPoolClient> client = runners.runnerPoolClient();
        std::exception_ptr failure;
        if (client) {
            try {
                if (pruneOnly) {
                    auto prune = client->pruneStopped();
                    co_await std::move(prune);
                } else {
                    auto stop = client->stopAll();
                    co_await std::move(stop);
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!self) co_return;
        if (!client) {
            self->poolError_ = std::string(runnerPoolUnavailable);
        } else if (failure) {
            self->poolError_ = describe(failure);
        } else {
            // The note tells how the last provisioning went, which no longer matters once the
            // whole pool is stopped; pruning leaves running machines alone and so keeps it.
            if (!pruneOnly) self->pairingNote_.reset();
            self->render();
            auto refresh = refreshStatus(self, store, runners);
            co_await std::move(refresh);
            if (!self) co_return;
        }
        self->poolBusy_ = false;
        self->render();
    }

    // Sends the values it was given and reads nothing from the defaults itself, so a control
    // changed during the wait does not alter this update but leads to another. It leaves poolBusy_
    // alone, so the buttons stay as they are.
    static asio::awaitable<void> pushSettings(Self self, std::shared_ptr<AppStoreState> /*held*/,
                                              Runners& runners, std::int64_t maxRunners,
                                              std::optional<RunnerIntelligenceMode> mode) {
        std::shared_ptr<RunnerPoolClient> client = runners.runnerPoolClient();
        std::exception_ptr failure;
        if (client) {
            try {
                auto push = client->pushSettings(maxRunners, std::nullopt, mode);
                co_await std::move(push);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!self) co_return;
        if (!client)
            self->poolError_ = std::string(runnerPoolUnavailable);
        else if (failure)
            self->poolError_ = describe(failure);
        else
            self->poolError_.reset();
        self->render();
    }
};

// Uses the running build's own channel; the constructor below takes the channel as an argument, so
// a caller can choose whether the developer fields exist.
RunnerSection::RunnerSection(SettingsContext& context, QWidget* parent)
    : RunnerSection(context, BuildInfo::current().channel, parent) {}

// The domains are held as pointers because a context may come without a store. They are then null,
// and the methods that use them test store_ first.
RunnerSection::RunnerSection(SettingsContext& context, BuildChannel channel, QWidget* parent)
    : SettingsSection(QStringLiteral("Spanfield Cloud"), parent), store_(context.state()),
      runners_(context.store ? &context.runners() : nullptr),
      signIns_(context.store ? &context.signIns() : nullptr),
      remote_(context.store ? &context.remoteAccess() : nullptr), defaults_(context.defaults) {
    setObjectName(QStringLiteral("RunnerSection"));
    enabled_ = new BoundCheckBox(defaults_, std::string(RunnerSettings::serviceEnabledKey), false,
                                 QStringLiteral("Enable Spanfield Cloud"));
    enabled_->setObjectName(QStringLiteral("runnerServiceEnabled"));
    addWide(enabled_);
    buildControls(channel);

    // Switching the service on fetches again; switching it off only hides the controls, so the
    // last list shows again until the next fetch returns.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        // Before the first show only the visibility changes here; showEvent does the first load,
        // so switching on early does not fetch twice.
        controls_->setVisible(on);
        if (on && appeared_) loadOnAppearing();
    });
    // The handler above reacts only to later changes, so the stored state has to be applied once
    // by hand.
    controls_->setVisible(enabled_->isChecked());

    // Single-shot and restarted on every change, the timer joins quick edits into one update.
    // Going from 3 to 4 to 5 runners within the delay sends 5 once, and a change of the
    // intelligence mode in the same span travels along.
    settingsPush_.setSingleShot(true);
    settingsPush_.setInterval(runnerRules::settingsPushDelay);
    connect(&settingsPush_, &QTimer::timeout, this, [this] { pushKnobs(); });

    // Has to follow buildControls, because render dereferences the buttons, labels and rows made
    // there. Without a store there is nothing to track, and a single pass sets the initial look.
    if (store_)
        reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    else
        render();
}

RunnerSection::~RunnerSection() {
    // Ends the tracking before the members that render uses are destroyed.
    reader_.reset();
}

std::string RunnerSection::credentialLabel(const CredentialKind& kind) {
    return runnerRules::credentialLabel(kind);
}

// Runs once, from the constructor. It makes everything that render and renderCredentials later
// fill, so a widget they touch has to be created here without condition; only the developer
// address field depends on the channel.
void RunnerSection::buildControls(BuildChannel channel) {
    controls_ = new QWidget;
    controls_->setObjectName(QStringLiteral("runnerControls"));
    auto* column = new QVBoxLayout(controls_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // The box writes the number to the defaults itself. The handler below passes no value on, it
    // only restarts the timer.
    auto* maxRunners = new BoundSpinBox(
        defaults_, std::string(RunnerSettings::maxRunnersKey), RunnerSettings::defaultMaxRunners,
        static_cast<int>(runnerRules::minimumRunners), static_cast<int>(runnerRules::maximumRunners));
    maxRunners->setObjectName(QStringLiteral("maxRunners"));
    maxRunners->setPrefix(QStringLiteral("Maximum runners: "));
    maxRunners->setAccessibleName(QStringLiteral("Maximum runners"));
    // Each change puts the one update off again; the update carries the values stored then.
    connect(maxRunners, &BoundSpinBox::userChanged, this, [this] { settingsPush_.start(); });
    auto* stepperRow = new QHBoxLayout;
    stepperRow->addWidget(maxRunners);
    stepperRow->addStretch(1);
    column->addLayout(stepperRow);
    column->addWidget(makeCaption(
        QStringLiteral("The most cloud runners to spin up at once. Each runner is an independent "
                       "machine that joins your mesh like a sibling computer and runs its chats in "
                       "its own container. The fleet scales up on demand \u2014 a new chat with no "
                       "free runner boots another, up to this cap \u2014 and idle runners shut down "
                       "on their own. Past the cap, new chats queue until a runner frees up.")));

    // Each choice pairs the raw value, which is what gets stored, with the label the user sees.
    // Labels can be reworded freely, but a changed raw value would no longer match what is already
    // stored.
    std::vector<BoundComboBox::Choice> modes;
    for (const auto& choice : runnerRules::intelligenceChoices())
        modes.push_back({std::string(rawValue(choice.mode)), runnerText(choice.label)});
    // The fallback for an unset key is mesh, and pushKnobs repeats it. The two must agree, or the
    // runners would be sent another mode than the one shown.
    auto* intelligence =
        new BoundComboBox(defaults_, std::string(RunnerSettings::intelligenceModeKey),
                          std::string(rawValue(RunnerIntelligenceMode::mesh)), std::move(modes));
    intelligence->setObjectName(QStringLiteral("runnerIntelligence"));
    intelligence->setAccessibleName(QStringLiteral("Runner intelligence"));
    connect(intelligence, &BoundComboBox::userChanged, this, [this] { settingsPush_.start(); });
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(new QLabel(QStringLiteral("Runner intelligence")));
    pickerRow->addWidget(intelligence);
    pickerRow->addStretch(1);
    column->addLayout(pickerRow);
    column->addWidget(makeCaption(QStringLiteral(
        "How the runner names chats and writes summaries. \u201cYour devices\u201d delegates to this "
        "computer / "
        "your iPhone over the mesh (background work may run on the phone; time-sensitive work stays on "
        "computers); \u201c"
        "Agent\u201d spends a small model's tokens on the runner itself. Applies when the runner container "
        "next boots.")));

    // When the rule says no for this channel the field is not created at all, so nothing else in
    // the section may count on it being there.
    if (runnerRules::showsDeveloperFields(channel)) {
        // The store's runner pool client reads the address the next time it is asked for.
        auto* controlURL =
            new BoundLineEdit(defaults_, std::string(RunnerSettings::controlURLKey), std::string());
        controlURL->setObjectName(QStringLiteral("runnerControlURL"));
        controlURL->setAccessibleName(QStringLiteral("Control URL (dev)"));
        controlURL->setPlaceholderText(QString::fromStdString(RunnerPoolClient::defaultBaseURL()));
        controlURL->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                        Qt::ImhUrlCharactersOnly);
        auto* urlRow = new QHBoxLayout;
        urlRow->addWidget(new QLabel(QStringLiteral("Control URL (dev)")));
        urlRow->addWidget(controlURL, 1);
        column->addLayout(urlRow);
    }

    auto* buttons = new QHBoxLayout;
    provision_ = new QPushButton(QStringLiteral("Provision runner"));
    refresh_ = new QPushButton(QStringLiteral("Refresh"));
    stopAll_ = new QPushButton(QStringLiteral("Stop runners"));
    deleteStopped_ = new QPushButton(QStringLiteral("Delete stopped"));
    // Stopping ends every runner's chats: the button says so in the destructive colour.
    stopAll_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    for (QPushButton* button : {provision_, refresh_, stopAll_, deleteStopped_}) {
        button->setAccessibleName(button->text());
        buttons->addWidget(button);
    }
    spinner_ = new BusySpinner(14);
    spinner_->setVisible(false);
    buttons->addWidget(spinner_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(provision_, &QPushButton::clicked, this, [this] { provision(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { refreshStatus(); });
    connect(stopAll_, &QPushButton::clicked, this, [this] { stopPool(false); });
    connect(deleteStopped_, &QPushButton::clicked, this, [this] { stopPool(true); });

    // Made empty; render fills and shows it when there is an error and hides it otherwise, so no
    // gap is left in the column.
    poolErrorLabel_ = runnerCaption({}, runnerRed);
    poolErrorLabel_->setObjectName(QStringLiteral("runnerPoolError"));
    column->addWidget(poolErrorLabel_);

    instances_ = runnerRowList("runnerInstances", instanceRows_);
    column->addWidget(instances_);

    pairingNoteLabel_ = runnerCaption({}, TextColours::secondary());
    pairingNoteLabel_->setObjectName(QStringLiteral("runnerPairingNote"));
    column->addWidget(pairingNoteLabel_);

    column->addWidget(new HairlineDivider(Qt::Horizontal));
    auto* credentialsTitle = new QLabel(QStringLiteral("Credentials shared with runners"));
    credentialsTitle->setFont(TextStyles::font(TextStyles::points(TextStyle::callout), QFont::Medium));
    column->addWidget(credentialsTitle);
    credentials_ = runnerRowList("runnerCredentials", credentialRows_);
    column->addWidget(credentials_);
    // Draws the text for an empty list until the first load returns. render does not touch these
    // rows, so without this call the area would stay bare.
    renderCredentials();

    addWide(controls_);
}

// Loads on the first show only, as a widget is shown again each time the user returns to the pane.
// With the service switched off nothing is fetched here, but appeared_ is set all the same, which
// lets a later switch-on load.
void RunnerSection::showEvent(QShowEvent* event) {
    SettingsSection::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    if (enabled_->isChecked()) loadOnAppearing();
}

// Starts two independent tasks that may finish in either order; each redraws its own part.
void RunnerSection::loadOnAppearing() {
    refreshSharedCredentials();
    refreshStatus();
}

// Redraws the pool from the fields, both as the tracked pass and when called directly by an action
// or task that has just changed one of them. A change to poolBusy_, poolStatus_, poolError_ or
// pairingNote_ therefore needs a call to this afterwards to become visible. It must stay free of
// side effects on those fields, as it can run at any point between them.
void RunnerSection::render() {
    // Read on every pass so that the tracking follows the paired devices whatever is shown.
    if (store_) (void)remote_->pairedDevices();
    // Which buttons are usable follows from the busy flag and the last known status together, and
    // that status may still be empty before the first fetch.
    const runnerRules::PoolButtons buttons = runnerRules::poolButtons(poolBusy_, poolStatus_);
    provision_->setEnabled(buttons.provision);
    refresh_->setEnabled(buttons.refresh);
    stopAll_->setEnabled(buttons.stopAll);
    deleteStopped_->setEnabled(buttons.deleteStopped);
    spinner_->setVisible(poolBusy_);
    poolErrorLabel_->setText(poolError_ ? QString::fromStdString(*poolError_) : QString());
    poolErrorLabel_->setVisible(poolError_.has_value());
    pairingNoteLabel_->setText(pairingNote_ ? QString::fromStdString(*pairingNote_) : QString());
    pairingNoteLabel_->setVisible(pairingNote_.has_value());
    renderInstances();
}

// Rebuilds all rows on each call instead of comparing them. No status yet and a status without
// instances are different cases: the first hides the list, the second shows a line saying that
// there are no runners.
void RunnerSection::renderInstances() {
    clearRunnerRows(instanceRows_);
    instances_->setVisible(poolStatus_.has_value());
    if (!poolStatus_) return;
    if (poolStatus_->instances.empty())
        instanceRows_->addWidget(
            runnerCaption(runnerText(runnerRules::noRunnersText), TextColours::secondary()));
    // The ids of the paired devices, gathered once for all rows. They are what lets a row tell a
    // runner that has joined the mesh from one that merely exists in the pool. Without a store the
    // set stays empty.
    std::set<std::string> paired;
    if (store_)
        for (const auto& device : remote_->pairedDevices())
            paired.insert(device.deviceID);
    const int side = TextStyles::pixels(TextStyle::callout);
    for (const RunnerPoolStatus::Instance& instance : poolStatus_->instances) {
        const runnerRules::InstanceRow shown = runnerRules::instanceRow(instance, paired);
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("runnerInstance:") + QString::fromStdString(instance.instanceId));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(
            runnerSymbol("shippingbox", shown.readyLook ? runnerGreen : TextColours::secondary(), side), 0,
            Qt::AlignVCenter);
        auto* id = new QLabel(QString::fromStdString(instance.instanceId));
        id->setTextFormat(Qt::PlainText);
        id->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::callout)));
        line->addWidget(id, 0, Qt::AlignVCenter);
        QLabel* state = runnerCaption(QString::fromStdString(shown.stateText), TextColours::secondary());
        state->setWordWrap(false);
        line->addWidget(state, 0, Qt::AlignVCenter);
        // The hint is optional, and its label exists only in rows that have one, so a lookup by
        // this object name finds nothing in the others.
        if (shown.hint) {
            QLabel* hint = runnerCaption(runnerText(*shown.hint), runnerOrange);
            hint->setWordWrap(false);
            hint->setObjectName(QStringLiteral("runnerNotInMesh"));
            line->addWidget(hint, 0, Qt::AlignVCenter);
        }
        line->addStretch(1);
        QLabel* sessions =
            runnerCaption(QString::fromStdString(shown.sessionsText), TextColours::secondary());
        sessions->setWordWrap(false);
        line->addWidget(sessions, 0, Qt::AlignVCenter);
        instanceRows_->addWidget(row);
    }
}

// Draws from sharedCredentials_ alone and shows kinds, never the credentials themselves. An empty
// list gives one explaining line and returns early, so the closing remark about sealing appears
// only beneath actual entries.
void RunnerSection::renderCredentials() {
    clearRunnerRows(credentialRows_);
    if (sharedCredentials_.empty()) {
        credentialRows_->addWidget(runnerCaption(
            QStringLiteral(
                "No shareable credentials found on this computer. Sign in to Claude (or add a GitHub "
                "token / API key) and they'll be offered to a runner securely."),
            TextColours::secondary()));
        return;
    }
    const int side = TextStyles::pixels(TextStyle::caption);
    for (const CredentialKind& kind : sharedCredentials_) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("runnerCredential:") + QString::fromStdString(kind.rawValue()));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(runnerSymbol("key.fill", TextColours::secondary(), side), 0, Qt::AlignVCenter);
        QLabel* label = runnerCaption(QString::fromStdString(credentialLabel(kind)), TextColours::primary());
        label->setWordWrap(false);
        line->addWidget(label, 0, Qt::AlignVCenter);
        line->addStretch(1);
        line->addWidget(runnerSymbol("checkmark.seal.fill", runnerGreen, side), 0, Qt::AlignVCenter);
        credentialRows_->addWidget(row);
    }
    credentialRows_->addWidget(runnerCaption(
        QStringLiteral("Sealed to the runner's key on request \u2014 never exposed to the relay."),
        TextColours::secondary(), TextStyle::caption2));
}

// Does not test or set poolBusy_, so it can also run while another action does. When two fetches
// overlap, the one that returns last determines what is shown.
void RunnerSection::refreshStatus() {
    if (!store_) return;
    spawnRunnerTask(store_, Tasks::refreshStatus(QPointer<RunnerSection>(this), store_, *runners_),
                    "The runner pool's status was not fetched");
}

void RunnerSection::refreshSharedCredentials() {
    if (!store_) return;
    spawnRunnerTask(store_, Tasks::loadSharedCredentials(QPointer<RunnerSection>(this), store_, *signIns_),
                    "The shared credentials were not listed");
}

// The flag is set before the task starts, and all of this happens on the main thread, so a second
// click finds it set and returns. The old error and note go at once, because they would otherwise
// stand beside the spinner as if they belonged to this run.
void RunnerSection::provision() {
    if (!store_ || poolBusy_) return;
    poolBusy_ = true;
    poolError_.reset();
    pairingNote_.reset();
    render();
    spawnRunnerTask(store_, Tasks::provision(QPointer<RunnerSection>(this), store_, *runners_),
                    "The runner was not provisioned");
}

// Keeps the note for now: only a stop that succeeded removes it, so after a failure it is still
// there beside the error.
void RunnerSection::stopPool(bool pruneOnly) {
    if (!store_ || poolBusy_) return;
    poolBusy_ = true;
    poolError_.reset();
    render();
    spawnRunnerTask(store_, Tasks::stopPool(QPointer<RunnerSection>(this), store_, *runners_, pruneOnly),
                    "The runner pool was not changed");
}

// Called when the timer fires. Both values are read from the defaults at that moment and not
// carried over from the change that started the timer, so they are sent as a matching pair. With 5
// runners stored and no mode ever chosen, it sends 5 and mesh.
void RunnerSection::pushKnobs() {
    if (!store_) return;
    const std::int64_t maxRunners = RunnerSettings::maxRunners(defaults_.store());
    // Read as text and turned into a mode by name below; the result is optional, so pushSettings
    // has to accept having no mode to send.
    const std::string mode = defaults_.store()
                                 .stringValue(RunnerSettings::intelligenceModeKey)
                                 .value_or(std::string(rawValue(RunnerIntelligenceMode::mesh)));
    spawnRunnerTask(store_,
                    Tasks::pushSettings(QPointer<RunnerSection>(this), store_, *runners_, maxRunners,
                                        runnerRules::intelligenceModeNamed(mode)),
                    "The fleet settings were not sent");
}

} // namespace morvane
