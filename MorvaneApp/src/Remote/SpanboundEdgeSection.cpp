/*
 * Builds the settings section's controls and carries each change to the place that acts on it. The
 * push, relay address and push environment controls are bound to the defaults by key, and their
 * signals lead to restartIfRunning, which restarts remote access if it is up. The approvals switch
 * takes a longer way: a click goes to the host description, and the switch moves only when the
 * watch on the settings store reports the new value. Both kinds of work run as coroutines on the
 * store's main executor. Without a store the controls still appear, but neither kind of work
 * starts.
 */
#include "Remote/SpanboundEdgeSection.h"

#include <QApplication>
#include <QCheckBox>
#include <QPointer>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RemoteSettingsRules.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/SyncedSettings.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace edgeRules = RemoteSettingsRules;

QString edgeText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Each task holds the state, and so the store with its domains, until it ends.
asio::awaitable<void> restartEdge(std::shared_ptr<AppStoreState> /*held*/, RemoteAccess& remote) {
    // The stop is awaited to its end before the start is even called, so the two never overlap. If
    // the stop throws, the start is skipped and the error goes to the handler in spawnEdgeTask.
    auto stop = remote.stopSyncServer();
    co_await std::move(stop);
    auto start = remote.startSyncServer();
    co_await std::move(start);
}

asio::awaitable<void> updateCloudApprovals(std::shared_ptr<AppStoreState> /*held*/, HostDescription& host,
                                           bool on) {
    SyncedSettings settings;
    settings.resolveApprovalsViaCloud = on;
    auto update = host.updateSyncedSettings(settings);
    co_await std::move(update);
}

// Needs a non-null store. The completion handler keeps `what` as a view and reads it after this
// function has returned, so pass text that outlives the task, such as a string literal. An
// exception from the work is logged here and goes no further.
void spawnEdgeTask(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                   std::string_view what) {
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

} // namespace

SpanboundEdgeSection::SpanboundEdgeSection(SettingsContext& context, QWidget* parent)
    : SpanboundEdgeSection(context, BuildInfo::current().channel, parent) {}

// The domain pointers are taken only when the context has a store, so the handlers test store_
// before they use remote_ or host_.
SpanboundEdgeSection::SpanboundEdgeSection(SettingsContext& context, BuildChannel channel, QWidget* parent)
    : SettingsSection(QStringLiteral("Spanbound Edge"), parent), store_(context.state()),
      remote_(context.store ? &context.remoteAccess() : nullptr),
      host_(context.store ? &context.hostDescription() : nullptr), defaults_(context.defaults) {
    setObjectName(QStringLiteral("SpanboundEdgeSection"));

    auto* push = new BoundCheckBox(defaults_, std::string(PushRelayConfig::enabledDefaultsKey), false,
                                   QStringLiteral("Push notifications"));
    push->setObjectName(QStringLiteral("pushNotifications"));
    connect(push, &BoundCheckBox::userChanged, this, [this] { restartIfRunning(); });
    addWide(push);

    // For a channel that does not show these fields they are not created at all, and nothing in
    // this section edits their two keys.
    if (edgeRules::showsDeveloperFields(channel)) {
        auto* relayURL =
            new BoundLineEdit(defaults_, std::string(PushRelayConfig::urlSetting), std::string());
        relayURL->setObjectName(QStringLiteral("relayURL"));
        relayURL->setPlaceholderText(QString::fromStdString(PushRelayConfig::defaultBaseURL()));
        relayURL->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                      Qt::ImhUrlCharactersOnly);
        // Typing only stores the address; Return applies it.
        connect(relayURL, &QLineEdit::returnPressed, this, [this] { restartIfRunning(); });
        addRow(QStringLiteral("Relay URL (dev)"), relayURL);

        std::vector<BoundComboBox::Choice> choices;
        for (const auto& choice : edgeRules::apnsChoices())
            choices.push_back({std::string(choice.raw), edgeText(choice.label)});
        auto* apns = new BoundComboBox(defaults_, std::string(PushRelayConfig::apnsEnvSetting),
                                       std::string(PushRelayConfig::defaultAPNSEnv), std::move(choices));
        apns->setObjectName(QStringLiteral("apnsEnvironment"));
        connect(apns, &BoundComboBox::userChanged, this, [this] { restartIfRunning(); });
        addRow(QStringLiteral("APNS environment (dev)"), apns);
    }

    cloudApprovals_ = new QCheckBox(QStringLiteral("Lock Screen approvals"));
    cloudApprovals_->setObjectName(QStringLiteral("lockScreenApprovals"));
    cloudApprovals_->setAccessibleName(cloudApprovals_->text());
    // The store writes the setting (and keeps the relay on for it); until then the switch keeps
    // showing what is stored.
    connect(cloudApprovals_, &QCheckBox::toggled, this, [this](bool on) {
        // setChecked in renderCloudApprovals emits toggled as well; the flag keeps that from being
        // taken for a click and sent to the store as a new change.
        if (rendering_) return;
        // Example: off is stored and the user clicks. toggled(true) arrives, this call puts the
        // switch back to off, the nested toggled(false) returns at once, and the task then asks
        // for `on`, still true. The switch turns on when the stored key changes.
        renderCloudApprovals();
        if (store_)
            spawnEdgeTask(store_, updateCloudApprovals(store_, *host_, on),
                          "Lock-screen approvals were not changed");
    });
    addWide(cloudApprovals_);
    addWide(makeCaption(edgeText(edgeRules::cloudApprovalsCaption)));

    const auto concerns = [](std::string_view key) {
        return key == SyncedSettings::resolveApprovalsViaCloudKey;
    };
    // A store that can be observed is listened to directly; otherwise the section relies on the
    // changed signal of the defaults.
    if (auto* observed = dynamic_cast<ObservedSettingsStore*>(&defaults_.store())) {
        QPointer<SpanboundEdgeSection> self(this);
        settingsWatch_ = observed->listen([self, concerns](std::string_view key) {
            if (!concerns(key)) return;
            // The listener does no widget work itself. The render is queued to the application
            // object, so it runs later on the GUI thread, and the section may be gone by then;
            // hence the QPointer test inside the queued call.
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->renderCloudApprovals();
                },
                Qt::QueuedConnection);
        });
    } else {
        // This connection has the section as its context and ends with it, so it needs no
        // QPointer.
        connect(&defaults_, &UserDefaults::changed, this, [this, concerns](const QString& key) {
            if (concerns(key.toStdString())) renderCloudApprovals();
        });
    }
    renderCloudApprovals();
}

SpanboundEdgeSection::~SpanboundEdgeSection() {
    // Ends the subscription before the members and child widgets go. A render that was already
    // queued finds its QPointer empty and does nothing.
    settingsWatch_.reset();
}

void SpanboundEdgeSection::renderCloudApprovals() {
    // A key that was never stored counts as off.
    const bool stored =
        defaults_.store().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
    rendering_ = true;
    if (cloudApprovals_->isChecked() != stored) cloudApprovals_->setChecked(stored);
    rendering_ = false;
}

void SpanboundEdgeSection::restartIfRunning() {
    // Remote access that is not running is left alone, so changing a setting here never turns it
    // on.
    if (!store_ || !remote_->syncRunning()) return;
    spawnEdgeTask(store_, restartEdge(store_, *remote_), "Remote access could not be restarted");
}

} // namespace morvane
