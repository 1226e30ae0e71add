/*
 * Shows one switch per connection method with its status and last failure, and turns a click into
 * a stored setting plus the work that follows from it. Data runs in a circle: setMethod() writes
 * the new set of methods, the settings watch or the tracked reader notices a change, and render()
 * draws every part again from the settings and the remote access. Widgets are made once in the
 * constructor, and render() relies on all of them being there. Without a store the switches still
 * edit the settings, but nothing is started or stopped.
 */
#include "Remote/ConnectionTransportSection.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RemoteSettingsRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace transportRules = RemoteSettingsRules;

// Green marks a connected method; orange marks one that is not reachable, failure texts and the
// LAN-only warning.
const QColor transportGreen(0x34, 0xa8, 0x53);
const QColor transportOrange(0xf0, 0x8c, 0x00);

// A string_view need not end in a zero byte, so the length is passed along instead of letting Qt
// search for the end.
QString transportText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The raw value serves as the suffix of object names, which keeps the widgets of one method apart
// from those of another.
QString transportName(SyncTransportHint hint) {
    return transportText(rawValue(hint));
}

// The format is fixed to plain text because failure messages are shown through this label;
// anything in them that looks like markup is displayed as written.
QLabel* transportWrappedCaption(const QColor& colour) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    TextColours::setTextColour(*label, colour);
    return label;
}

// Each task holds the state, and so the store with its remote access, until it ends.
asio::awaitable<void> restartTransports(std::shared_ptr<AppStoreState> /*held*/, RemoteAccess& remote) {
    // The stop is awaited to its end before the start is even asked for, so the two never overlap.
    // If the stop throws, the start is skipped and the error goes to the handler in
    // spawnTransportTask().
    auto stop = remote.stopSyncServer();
    co_await std::move(stop);
    auto start = remote.startSyncServer();
    co_await std::move(start);
}

asio::awaitable<void> switchTailnetNode(std::shared_ptr<AppStoreState> /*held*/, RemoteAccess& remote,
                                        bool up) {
    if (up) {
        auto start = remote.startTailnetNode();
        co_await std::move(start);
    } else {
        auto stop = remote.stopTailnetNode();
        co_await std::move(stop);
    }
}

// Nothing waits for the task; the store reports its own failures, so one that still escapes is
// only logged.
void spawnTransportTask(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                        std::string_view what) {
    // The handler keeps only a view of the message, so the text must outlive the task; the callers
    // pass string literals.
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

// An address that isOpenableLink() turns down is dropped silently and no page opens.
void openTailnetLogin(const std::string& url) {
    const QUrl page(QString::fromStdString(url));
    if (isOpenableLink(page)) UrlOpener::shared().open(page);
}

} // namespace

ConnectionTransportSection::ConnectionTransportSection(SettingsContext& context, QWidget* parent)
    : SettingsSection(QStringLiteral("Connection methods"), parent), store_(context.state()),
      remote_(context.store ? &context.remoteAccess() : nullptr), defaults_(context.defaults) {
    setObjectName(QStringLiteral("ConnectionTransportSection"));
    // The sections follow the order of shownMethods(), and the tailnet details are added right
    // after their own switch so that they appear beneath it.
    for (const auto& method : transportRules::shownMethods()) {
        buildMethod(method.hint);
        if (method.hint == SyncTransportHint::tailnet) buildTailnetDetails();
    }
    buildLanOnlyWarning();
    followSettings();
    // The page a node asked for before the section was shown is not opened again.
    if (store_) shownLoginURL_ = remote_->tailnetLoginURL();
    // The reader comes last because drawing needs every widget and the login address remembered
    // just above. Without a store there is nothing to track, so the section is drawn once here and
    // again when a setting it follows changes.
    if (store_)
        reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    else
        render();
}

// Both sources of redraws are dropped before the members and child widgets go, so neither can call
// render() on a section half taken apart.
ConnectionTransportSection::~ConnectionTransportSection() {
    settingsWatch_.reset();
    reader_.reset();
}

// The hint must be one of shownMethods(), as it is in the constructor's loop, since the entry
// found for it is used without a null test.
void ConnectionTransportSection::buildMethod(SyncTransportHint hint) {
    const transportRules::TransportMethod* method = nullptr;
    for (const auto& shown : transportRules::shownMethods())
        if (shown.hint == hint) method = &shown;
    MethodGroup group;
    group.hint = hint;
    group.group = new QWidget;
    group.group->setObjectName(QStringLiteral("transportMethod:") + transportName(hint));
    auto* column = new QVBoxLayout(group.group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    group.toggle = new QCheckBox(transportText(method->title));
    group.toggle->setObjectName(QStringLiteral("transportSwitch:") + transportName(hint));
    group.toggle->setAccessibleName(group.toggle->text());
    group.dot = new StatusLight(7, nullptr);
    group.status = new QLabel;
    group.status->setObjectName(QStringLiteral("transportStatus:") + transportName(hint));
    group.status->setFont(TextStyles::font(TextStyle::caption));
    line->addWidget(group.toggle);
    line->addWidget(group.dot, 0, Qt::AlignVCenter);
    line->addWidget(group.status, 0, Qt::AlignVCenter);
    line->addStretch(1);
    column->addLayout(line);

    if (!method->description.empty()) column->addWidget(makeCaption(transportText(method->description)));
    // Only a method that cloud approvals depend on gets this note; for the others lockedNote stays
    // null, which render() checks.
    if (method->requiredByCloudApprovals) {
        group.lockedNote = makeCaption(transportText(transportRules::lockedOnNote));
        group.lockedNote->setObjectName(QStringLiteral("transportLockedNote"));
        column->addWidget(group.lockedNote);
    }
    group.failure = transportWrappedCaption(transportOrange);
    group.failure->setObjectName(QStringLiteral("transportFailure:") + transportName(hint));
    column->addWidget(group.failure);

    // render() ticks the box too, and that emits the same signal. Without the rendering_ test,
    // drawing a stored value would count as a click and write the setting again.
    connect(group.toggle, &QCheckBox::toggled, this, [this, hint](bool on) {
        if (!rendering_) setMethod(hint, on);
    });
    addWide(group.group);
    // render() fetches groups with at(), which throws for an absent key, so each shown method must
    // be entered here before the first drawing.
    methods_.emplace(hint, group);
}

// The status line and the login button sit in separate rows because render() shows each on its
// own: a node may have a status and no login address, or the reverse.
void ConnectionTransportSection::buildTailnetDetails() {
    tailnetDetails_ = new QWidget;
    tailnetDetails_->setObjectName(QStringLiteral("tailnetDetails"));
    auto* column = new QVBoxLayout(tailnetDetails_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    tailnetStatusRow_ = new QWidget;
    auto* row = new QHBoxLayout(tailnetStatusRow_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(transportText(transportRules::tailnetNodeLabel));
    tailnetStatus_ = new QLabel;
    tailnetStatus_->setObjectName(QStringLiteral("tailnetNodeStatus"));
    tailnetStatus_->setTextFormat(Qt::PlainText);
    tailnetStatus_->setWordWrap(true);
    tailnetStatus_->setAccessibleName(label->text());
    TextColours::followTextColour(*tailnetStatus_, TextColours::Step::secondary);
    row->addWidget(label);
    row->addWidget(tailnetStatus_, 1);
    column->addWidget(tailnetStatusRow_);

    tailnetLogin_ =
        new QPushButton(QIcon(SymbolIcons::tinted(transportRules::tailnetLoginSymbol, 16,
                                                  TextColours::primary(), qApp->devicePixelRatio())),
                        transportText(transportRules::tailnetLoginTitle));
    tailnetLogin_->setObjectName(QStringLiteral("tailnetLogin"));
    tailnetLogin_->setAccessibleName(tailnetLogin_->text());
    // The address is read at the click and not kept from the last drawing, so a newer one is used
    // and one that has since gone opens nothing.
    connect(tailnetLogin_, &QPushButton::clicked, this, [this] {
        if (!store_) return;
        if (const std::optional<std::string>& url = remote_->tailnetLoginURL()) openTailnetLogin(*url);
    });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(tailnetLogin_);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    addWide(tailnetDetails_);
}

void ConnectionTransportSection::buildLanOnlyWarning() {
    lanOnlyWarning_ = new QWidget;
    lanOnlyWarning_->setObjectName(QStringLiteral("lanOnlyWarning"));
    auto* column = new QVBoxLayout(lanOnlyWarning_);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(4);

    auto* title = new QHBoxLayout;
    title->setSpacing(4);
    const QFont calloutBold = TextStyles::font(TextStyles::points(TextStyle::callout), QFont::DemiBold);
    auto* icon = new QLabel;
    icon->setPixmap(SymbolIcons::tinted(transportRules::lanOnlySymbol, TextStyles::pixels(TextStyle::callout),
                                        transportOrange, devicePixelRatioF()));
    auto* heading = new QLabel(transportText(transportRules::lanOnlyTitle));
    heading->setFont(calloutBold);
    TextColours::setTextColour(*heading, transportOrange);
    title->addWidget(icon);
    title->addWidget(heading);
    title->addStretch(1);
    column->addLayout(title);

    QLabel* explanation = transportWrappedCaption(TextColours::primary());
    explanation->setText(transportText(transportRules::lanOnlyText));
    column->addWidget(explanation);

    auto* buttons = new QHBoxLayout;
    auto* useRelay = new QPushButton(transportText(transportRules::useRelayTitle));
    useRelay->setAccessibleName(useRelay->text());
    // The button goes straight to setMethod() without touching the check box; the render() inside
    // it ticks the box and hides the warning if the new set no longer calls for it.
    connect(useRelay, &QPushButton::clicked, this, [this] { setMethod(SyncTransportHint::relay, true); });
    buttons->addWidget(useRelay);
    if (transportRules::offersTailnet) {
        auto* useTailnet = new QPushButton(transportText(transportRules::useTailnetTitle));
        useTailnet->setAccessibleName(useTailnet->text());
        connect(useTailnet, &QPushButton::clicked, this,
                [this] { setMethod(SyncTransportHint::tailnet, true); });
        buttons->addWidget(useTailnet);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    addWide(lanOnlyWarning_);
}

// The store writes both keys too (cloud approvals keep the relay on); a write from anywhere
// draws the section again.
void ConnectionTransportSection::followSettings() {
    // The cloud approvals key matters here because it decides whether a switch is locked on and
    // whether the LAN-only warning shows.
    auto concerns = [](std::string_view key) {
        return key == SyncTransportSetting::setDefaultsKey || key == SyncTransportSetting::defaultsKey ||
               key == SyncedSettings::resolveApprovalsViaCloudKey;
    };
    // A store that can be observed is listened to directly, and the return below then skips the
    // UserDefaults signal, so one write is not followed along both paths. Other stores fall back
    // to that signal.
    if (auto* observed = dynamic_cast<ObservedSettingsStore*>(&defaults_.store())) {
        QPointer<ConnectionTransportSection> self(this);
        settingsWatch_ = observed->listen([self, concerns](std::string_view key) {
            if (!concerns(key)) return;
            // The redraw is queued to the application object, so it runs on the main thread after
            // the write has returned, not inside the listener. The section may be destroyed in the
            // meantime, hence the guarded pointer is tested within the queued call.
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->render();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    connect(&defaults_, &UserDefaults::changed, this, [this, concerns](const QString& key) {
        if (concerns(key.toStdString())) render();
    });
}

void ConnectionTransportSection::render() {
    // Every observed value is read on every pass, so that the tracking holds all of them
    // whichever parts are shown.
    const bool running = store_ && remote_->syncRunning();
    const bool starting = store_ && remote_->syncStartInFlight();
    const std::set<SyncTransportHint> active =
        store_ ? remote_->syncActiveTransports() : std::set<SyncTransportHint>{};
    const std::map<SyncTransportHint, std::string> health =
        store_ ? remote_->syncTransportHealth() : std::map<SyncTransportHint, std::string>{};
    const std::optional<std::string> nodeStatus = store_ ? remote_->tailnetStatus() : std::nullopt;
    const std::optional<std::string> loginURL = store_ ? remote_->tailnetLoginURL() : std::nullopt;

    // What is drawn is the stored set cut down to the methods this build offers. setMethod()
    // starts from the uncut set, so the two must not be exchanged.
    const transportRules::TransportSet enabled = transportRules::offeredTransports(
        transportRules::enabledTransports(transportRules::transportEnvironment(), defaults_.store()));
    // A key that was never written counts as off.
    const bool cloudApprovals =
        defaults_.store().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);

    // From here to the matching reset the toggled signals are ignored; leaving the function in
    // between would make the switches deaf to clicks.
    rendering_ = true;
    for (const auto& method : transportRules::shownMethods()) {
        MethodGroup& group = methods_.at(method.hint);
        const transportRules::MethodSwitch shown =
            transportRules::methodSwitch(method, enabled, cloudApprovals);
        if (group.toggle->isChecked() != shown.checked) group.toggle->setChecked(shown.checked);
        group.toggle->setEnabled(shown.enabled);
        if (group.lockedNote) group.lockedNote->setVisible(shown.lockedOn);

        const transportRules::MethodStatus status =
            transportRules::methodStatus(method.hint, enabled, running, starting, active);
        // Every kind other than connected and not reachable takes the secondary colour, including
        // those that hide the caption.
        const QColor colour = status.kind == transportRules::MethodStatusKind::connected ? transportGreen
                              : status.kind == transportRules::MethodStatusKind::notReachable
                                  ? transportOrange
                                  : TextColours::secondary();
        group.dot->setVisible(status.dot);
        group.dot->setColour(colour);
        group.status->setText(transportText(status.caption));
        TextColours::setTextColour(*group.status, colour);
        group.status->setVisible(status.kind != transportRules::MethodStatusKind::none);

        // An absent failure both clears the text and hides the label, so an old message does not
        // linger once the method works again.
        const std::optional<std::string> failure =
            transportRules::methodFailure(method.hint, enabled, health);
        group.failure->setText(failure ? QString::fromStdString(*failure) : QString());
        group.failure->setVisible(failure.has_value());
    }
    rendering_ = false;

    // The pointer is null when the tailnet is not among the shown methods. The block needs the
    // tailnet enabled and at least one thing to show: with a login address but no status, the
    // block and the button appear while the status row stays hidden.
    if (tailnetDetails_) {
        tailnetDetails_->setVisible(transportRules::showsTailnetDetails(enabled) && (nodeStatus || loginURL));
        tailnetStatusRow_->setVisible(nodeStatus.has_value());
        tailnetStatus_->setText(nodeStatus ? QString::fromStdString(*nodeStatus) : QString());
        tailnetLogin_->setVisible(loginURL.has_value());
    }
    lanOnlyWarning_->setVisible(transportRules::showsLanOnlyWarning(enabled, cloudApprovals));

    // A node that needs a login sends the user to its sign-in page at once; a build that offers
    // no tailnet sends nobody to one.
    if (transportRules::offersTailnet && loginURL != shownLoginURL_) {
        // The decision compares the old address with the new one, so it is taken before the old
        // one is overwritten. It must be true only when a new address exists, because that is
        // dereferenced below.
        const bool open = transportRules::opensTailnetLogin(shownLoginURL_, loginURL);
        // The address is remembered whether or not it is opened. When it goes from none to A, the
        // page can open once; the next drawing finds A on both sides and skips this block, while a
        // later change to none is recorded too.
        shownLoginURL_ = loginURL;
        if (open) openTailnetLogin(*loginURL);
    }
}

void ConnectionTransportSection::setMethod(SyncTransportHint hint, bool on) {
    // From what is stored, methods this build does not offer included: another build of this
    // computer reads the same settings.
    const transportRules::TransportSet enabled =
        transportRules::enabledTransports(transportRules::transportEnvironment(), defaults_.store());
    // The running state is read before the write and handed to the rules, which choose the
    // follow-up from it.
    const bool running = store_ && remote_->syncRunning();
    const transportRules::SwitchOutcome outcome = transportRules::switchMethod(hint, on, enabled, running);
    // With nothing to store the switch must not keep the position the user just gave it; drawing
    // again sets it back to what the settings say.
    if (!outcome.storedText) {
        render();
        return;
    }
    // A set the store could not keep starts or stops nothing: the node and the sync go on with
    // the set stored.
    const auto method = methods_.find(hint);
    // The write is tied to the method's own check box. The warning's buttons can name a method
    // that has no group here, and then the section itself stands in.
    QWidget& control = method != methods_.end() ? *method->second.toggle : static_cast<QWidget&>(*this);
    if (!writeSettingFor(control, defaults_, std::string(SyncTransportSetting::setDefaultsKey),
                         *outcome.storedText, [this] { render(); }))
        return;
    // The section is drawn at once, without waiting for the queued redraw of the settings watch,
    // and also when no store is there to act on the change.
    render();
    if (!store_) return;
    // Switching the tailnet node starts or stops just that node, whereas the restart case takes
    // the whole sync server down and up again.
    switch (outcome.followUp) {
    case transportRules::SwitchFollowUp::startTailnetNode:
    case transportRules::SwitchFollowUp::stopTailnetNode:
        // Both node cases share this call; the comparison yields true for a start and false for a
        // stop.
        spawnTransportTask(
            store_,
            switchTailnetNode(store_, *remote_,
                              outcome.followUp == transportRules::SwitchFollowUp::startTailnetNode),
            "The tailnet node could not be switched");
        break;
    case transportRules::SwitchFollowUp::restartIfRunning:
        restartIfRunning();
        break;
    case transportRules::SwitchFollowUp::none:
        break;
    }
}

void ConnectionTransportSection::restartIfRunning() {
    // The sync is asked again here, so a server that is not running at this moment is not started
    // by a mere change of methods.
    if (!store_ || !remote_->syncRunning()) return;
    // The store is passed twice for different ends: the first lends its executor, the second is
    // held by the coroutine so that the remote access outlives both steps.
    spawnTransportTask(store_, restartTransports(store_, *remote_), "Remote access could not be restarted");
}

} // namespace morvane
