#include "ControlPane/SidebarControlPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "ControlPane/ControlPaneRows.h"
#include "MorvaneAppRules/ControlPaneRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MainExecutor.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "RootView/ControlContainersList.h"
#include "RootView/SidebarPane.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

QString controlPanelText(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* controlPanelLine(const QString& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    label->setWordWrap(true);
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

// A titled section: the title uppercased over its rows, 2 points apart.
QVBoxLayout* controlPanelSection(QVBoxLayout* parent, const char* title, const char* name) {
    auto* section = new QWidget;
    section->setObjectName(QString::fromUtf8(name));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (title) {
        QFont font = TextStyles::font(TextStyle::caption2);
        font.setWeight(QFont::DemiBold);
        auto* header = controlPanelLine(QString::fromUtf8(title).toUpper(), TextStyle::caption2,
                                        TextColours::secondary(), section);
        header->setFont(font);
        header->setObjectName(QStringLiteral("sectionHeader"));
        column->addWidget(header);
    }
    parent->addWidget(section);
    return column;
}

asio::awaitable<ControlSnapshot> controlPanelFetch(std::shared_ptr<AppStore> store) {
    co_return co_await store->controlSnapshot();
}

// One after the other, in the order given, then one fresh snapshot.
asio::awaitable<ControlSnapshot> controlPanelRelease(std::shared_ptr<AppStore> store,
                                                     std::vector<SessionID> ids) {
    for (const SessionID& id : ids)
        co_await store->forceReleaseLocks(id);
    co_return co_await store->controlSnapshot();
}

asio::awaitable<ControlSnapshot> controlPanelStop(std::shared_ptr<AppStore> store, std::string name) {
    co_await store->stopControlVM(std::move(name));
    co_return co_await store->controlSnapshot();
}

} // namespace

SidebarControlPanel::SidebarControlPanel(std::shared_ptr<AppStore> store, const AppPalette& palette,
                                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), palette_(palette), layout_(new QVBoxLayout(this)),
      releaseAll_(new QToolButton), poll_(new QTimer(this)) {
    setObjectName(QStringLiteral("controlPanel"));
    layout_->setContentsMargins(0, 0, 0, 0);
    releaseAll_->setObjectName(QStringLiteral("releaseAll"));
    releaseAll_->setText(QStringLiteral("Release All"));
    releaseAll_->setIcon(SymbolIcons::icon("lock.open"));
    releaseAll_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    releaseAll_->setAutoRaise(true);
    releaseAll_->setFont(TextStyles::font(TextStyle::caption));
    releaseAll_->setToolTip(
        QStringLiteral("Force-release every session's file locks so all queued agents can proceed"));
    releaseAll_->hide();
    connect(releaseAll_, &QToolButton::clicked, this, [this] { askReleaseAll(); });
    poll_->setSingleShot(true);
    poll_->setInterval(pollMilliseconds);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
    // The deadlock notice and the download bar follow the store live, between polls.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { readStore(); });
    render();
}

SidebarControlPanel::~SidebarControlPanel() {
    // The button may live in the header, which the pane frame deletes on its own schedule.
    if (releaseAll_ && !releaseAll_->parent()) delete releaseAll_;
}

void SidebarControlPanel::attachHeader(SidebarPaneHeader* header) {
    header_ = header;
    if (header_) header_->setSummary(summaryText());
}

void SidebarControlPanel::setQuery(const std::string& query) {
    if (query == query_) return;
    query_ = query;
    render();
}

void SidebarControlPanel::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    render();
}

QString SidebarControlPanel::summaryText() const {
    return controlPanelText(ControlPaneRules::summary(snapshot_ ? &*snapshot_ : nullptr));
}

void SidebarControlPanel::readStore() {
    std::set<SessionID> deadlocked = store_->deadlockedSessions();
    std::optional<ContainerDownloadProgress> download = store_->containerDownload();
    const bool downloadChanged = download.has_value() != download_.has_value() ||
                                 (download && (download->phase != download_->phase ||
                                               download->receivedBytes != download_->receivedBytes ||
                                               download->totalBytes != download_->totalBytes));
    if (deadlocked == deadlocked_ && !downloadChanged) return;
    deadlocked_ = std::move(deadlocked);
    download_ = std::move(download);
    if (layout_) render();
}

void SidebarControlPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the pane comes on screen it asks at once, then every 2 seconds.
    refresh();
}

void SidebarControlPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    poll_->stop();
}

void SidebarControlPanel::refresh() {
    if (fetching_) return;
    fetching_ = true;
    ++fetches_;
    const QPointer<SidebarControlPanel> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), controlPanelFetch(store_),
                   [self](std::exception_ptr error, ControlSnapshot fresh) {
                       if (!self) return;
                       self->fetching_ = false;
                       if (error)
                           logDroppedError(LogCategory::containers, "Could not read the control snapshot",
                                           error);
                       else
                           self->assign(std::move(fresh), false);
                       if (self->isVisible()) self->poll_->start();
                   });
}

void SidebarControlPanel::runAction(asio::awaitable<ControlSnapshot> action) {
    // The action runs to its end even when the pane goes away meanwhile.
    const QPointer<SidebarControlPanel> self(this);
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), std::move(action),
                   [self](std::exception_ptr error, ControlSnapshot fresh) {
                       if (error) {
                           logDroppedError(LogCategory::containers, "A control pane action failed", error);
                           return;
                       }
                       if (self) self->assign(std::move(fresh), true);
                   });
}

void SidebarControlPanel::assign(ControlSnapshot fresh, bool always) {
    // An unchanged picture redraws nothing.
    if (!always && snapshot_ && *snapshot_ == fresh) return;
    snapshot_ = std::move(fresh);
    render();
}

void SidebarControlPanel::open(const SessionID& id) {
    store_->setOpenSessionID(id);
}

void SidebarControlPanel::release(std::vector<SessionID> ids) {
    runAction(controlPanelRelease(store_, std::move(ids)));
}

void SidebarControlPanel::stopVM(std::string name) {
    runAction(controlPanelStop(store_, std::move(name)));
}

void SidebarControlPanel::askReleaseAll() {
    if (confirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Release all file locks?"),
                                QStringLiteral("Release all file locks?"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("releaseAllConfirmation"));
    box->setInformativeText(QStringLiteral(
        "Clears every session's hold on its changed files so all queued agents can proceed. Each "
        "lock re-arms once that session merges or edits again."));
    QPushButton* confirm = box->addButton(QStringLiteral("Release All Locks"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("releaseAllLocks"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
        if (button != confirm || !snapshot_) return;
        // The holders of the picture shown when the user confirms, not of a later one.
        release(ControlPaneRules::holderIDs(snapshot_->locks));
    });
    confirmation_ = box;
    box->open();
}

void SidebarControlPanel::render() {
    if (header_) header_->setSummary(summaryText());
    releaseAll_->setVisible(snapshot_ && !ControlPaneRules::holderIDs(snapshot_->locks).empty());
    if (content_) {
        layout_->removeWidget(content_);
        delete content_;
        content_ = nullptr;
    }
    if (!snapshot_) {
        content_ = new SidebarPanePlaceholder(new BusySpinner(16));
        content_->setObjectName(QStringLiteral("controlLoading"));
        layout_->addWidget(content_);
        return;
    }
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("controlSections"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(8, 0, 8, 12);
    column->setSpacing(16);

    const SearchQuery query(query_);
    const AppStore& store = *store_;
    const ControlSnapshot shown =
        ControlPaneRules::filtered(*snapshot_, query, [&store](const SessionID& id, const SearchQuery& q) {
            return store.sessionMatches(id, q);
        });
    const auto onOpen = [this](const SessionID& id) { open(id); };

    if (query.isEmpty()) renderContainer(column, *snapshot_);

    if (!shown.vms.empty()) {
        QVBoxLayout* section = controlPanelSection(column, "Virtual Machines", "vmSection");
        section->setSpacing(8);
        for (const ControlVMEntry& vm : shown.vms) {
            std::function<void()> observe = [this, id = vm.sessionID] {
                if (!id) return;
                open(*id);
                if (revealVMMonitor_) revealVMMonitor_();
            };
            section->addWidget(new MacVMRow(
                palette_, vm, std::move(observe), [this, name = vm.name] { stopVM(name); }, content_));
        }
    }

    if (query.isEmpty() || !shown.locks.isEmpty()) {
        QVBoxLayout* locks = controlPanelSection(column, nullptr, "locksSection");
        locks->setSpacing(12);
        if (!deadlocked_.empty()) {
            auto* notice = new QWidget(content_);
            notice->setObjectName(QStringLiteral("deadlockNotice"));
            notice->setAutoFillBackground(true);
            QPalette tinted = notice->palette();
            QColor back = qColor(palette_.attention);
            back.setAlphaF(0.12f);
            tinted.setColor(QPalette::Window, back);
            notice->setPalette(tinted);
            auto* line = new QHBoxLayout(notice);
            line->setContentsMargins(8, 10, 8, 10);
            line->setSpacing(8);
            auto* icon = new QLabel(notice);
            icon->setPixmap(SymbolIcons::tinted("exclamationmark.triangle.fill", 14,
                                                qColor(palette_.attention), devicePixelRatioF()));
            icon->setAlignment(Qt::AlignTop);
            line->addWidget(icon);
            line->addWidget(
                controlPanelLine(controlPanelText(ControlPaneRules::deadlockText(deadlocked_.size())),
                                 TextStyle::caption, QColor(), notice),
                1);
            locks->addWidget(notice);
        }
        if (!shown.locks.files.empty()) {
            QVBoxLayout* files = controlPanelSection(locks, "File locks", "fileLocks");
            for (const FileLock& lock : shown.locks.files)
                files->addWidget(new FileLockCard(
                    palette_, lock, onOpen, [this](const SessionID& id) { release({id}); }, content_));
        }
        std::vector<const WaitingSession*> queued;
        for (const WaitingSession& waiter : shown.locks.waiters)
            if (waiter.wantedFiles.empty()) queued.push_back(&waiter);
        if (!queued.empty()) {
            QVBoxLayout* waiters = controlPanelSection(locks, "Queued (no specific file)", "queuedWaiters");
            for (const WaitingSession* waiter : queued)
                waiters->addWidget(new WaiterCard(palette_, *waiter, onOpen, content_));
        }
        if (locks->count() == 0) locks->parentWidget()->hide();
    }

    if (!shown.autoship.empty()) {
        QVBoxLayout* section = controlPanelSection(column, "Autoship", "autoshipSection");
        for (const AutoshipEntry& entry : shown.autoship)
            section->addWidget(new ControlInfoRow(
                palette_, ControlPaneRules::autoshipRow(entry), [this, id = entry.id] { open(id); },
                content_));
    }
    const Date now = store_->now()();
    if (!shown.activity.empty()) {
        QVBoxLayout* section = controlPanelSection(column, "Activity", "activitySection");
        for (const GitInterceptorEvent& event : shown.activity)
            section->addWidget(new ControlInfoRow(
                palette_, ControlPaneRules::activityRow(event, relativeTimeFormatter().text(event.at, now)),
                [this, id = event.sessionID] { open(id); }, content_));
    }
    if (!shown.commands.empty()) {
        QVBoxLayout* section = controlPanelSection(column, "Commands", "commandsSection");
        for (const CommandInterceptorEvent& event : shown.commands)
            section->addWidget(new ControlInfoRow(
                palette_, ControlPaneRules::commandRow(event, relativeTimeFormatter().text(event.at, now)),
                [this, id = event.sessionID] { open(id); }, content_));
    }
    if (const auto empty = ControlPaneRules::emptyLine(*snapshot_, shown, query, deadlocked_)) {
        auto* line = controlPanelLine(controlPanelText(*empty), TextStyle::caption, TextColours::secondary(),
                                      content_);
        line->setObjectName(QStringLiteral("emptyLine"));
        line->setContentsMargins(0, 2, 0, 0);
        column->addWidget(line);
    }
    layout_->addWidget(content_);
}

// The shared containers' list, with the download above it and the running one's meters under.
void SidebarControlPanel::renderContainer(QVBoxLayout* column, const ControlSnapshot& snapshot) {
    const ControlContainerInfo& info = snapshot.container;
    auto* block = new QWidget(content_);
    block->setObjectName(QStringLiteral("containerSection"));
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 4, 0, 4);
    stack->setSpacing(6);
    if (download_) {
        auto* bar = new DownloadBar(palette_, block);
        bar->setProgress(*download_);
        stack->addWidget(bar);
    }
    containers_ = new ControlContainersList(block);
    containers_->setInfo(info);
    stack->addWidget(containers_);
    if (info.serviceEnabled && info.usage) {
        auto* meters = new QWidget(block);
        meters->setObjectName(QStringLiteral("containerMeters"));
        auto* pair = new QVBoxLayout(meters);
        pair->setContentsMargins(0, 4, 0, 0);
        pair->setSpacing(4);
        pair->addWidget(new ResourceMeter(palette_, "CPU", info.usage->cpuPercent, std::nullopt, meters));
        pair->addWidget(new ResourceMeter(
            palette_, "RAM",
            ControlPaneRules::memoryPercent(info.usage->memoryUsedBytes, info.usage->memoryTotalBytes),
            ControlPaneRules::memoryDetail(info.usage->memoryUsedBytes, info.usage->memoryTotalBytes),
            meters));
        stack->addWidget(meters);
    }
    column->addWidget(block);
}

} // namespace morvane
