/*
 * Shows a live picture of containers, guest VMs, file locks and recent activity, and lets the user
 * act on it. Snapshots come from coroutines started on the store's main executor: a poll while the
 * pane is visible, or a user action that ends with a fresh snapshot. Both end in `assign`, which
 * stores the snapshot and calls `render`; the deadlocked sessions and the download progress arrive
 * separately through `readStore`. `render` fills the sections from this stored state, the query
 * and the palette, so `buildSections` has to run before it. Rows are matched by key between
 * renders, which lets a row keep its widget and its own state.
 */
#include "ControlPane/SidebarControlPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "ControlPane/ControlContainersList.h"
#include "ControlPane/ControlPaneRows.h"
#include "Editor/PanelEnvironment.h"
#include "MorvaneAppRules/ControlContainerRows.h"
#include "MorvaneAppRules/ControlPaneRules.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SidebarPane.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

QString controlPanelText(const std::string& text) {
    return QString::fromStdString(text);
}

// An invalid `colour` leaves the label's own palette colour in place; the deadlock text is made
// that way.
QLabel* controlPanelLine(const QString& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // QLabel guesses the format by default, so a text that looks like markup would be drawn as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    label->setWordWrap(true);
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

// Each task holds the state, and so the store with its domains, until it ends.
asio::awaitable<ControlSnapshot> controlPanelFetch(SidebarControlPanelParts store) {
    co_return co_await store.controlPanel.controlSnapshot();
}

// One after the other, in the order given, then one fresh snapshot.
asio::awaitable<ControlSnapshot> controlPanelRelease(SidebarControlPanelParts store,
                                                     std::vector<SessionID> ids) {
    // `ids` lives in the coroutine's frame, so the reference stays valid across each wait. If one
    // release throws, the ids after it and the snapshot are skipped and the error goes to the
    // completion in `runAction`. An empty list goes straight to the snapshot.
    for (const SessionID& id : ids)
        co_await store.fileLocks.forceReleaseLocks(id);
    co_return co_await store.controlPanel.controlSnapshot();
}

// `name` is taken by value because the caller's string is gone by the time the coroutine resumes.
asio::awaitable<ControlSnapshot> controlPanelStop(SidebarControlPanelParts store, std::string name) {
    co_await store.guests.stopControlVM(std::move(name));
    co_return co_await store.controlPanel.controlSnapshot();
}

} // namespace

// The Release All button starts without a parent, unlike the layout and the timer, so that it can
// be placed in a header outside this widget. The destructor deals with one that was never placed.
SidebarControlPanel::SidebarControlPanel(SidebarControlPanelParts store, const AppPalette& palette,
                                         QWidget* parent)
    : QWidget(parent), parts_(std::move(store)), palette_(palette), layout_(new QVBoxLayout(this)),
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
    // Single shot, because the completion of a fetch starts the next wait. The interval therefore
    // counts from the answer, not from the request: with a 2 second interval and a fetch that
    // takes 1 second, requests go out about 3 seconds apart.
    poll_->setSingleShot(true);
    poll_->setInterval(pollMilliseconds);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
    // The deadlock notice and the download bar follow the store live, between polls.
    reader_ = std::make_unique<TrackedReader>(parts_.state->mainExecutor(), [this] { readStore(); });
    // A non-null `loading_` also means that no snapshot has been drawn yet. It has to be set
    // before `buildSections`, which reads it to decide whether the sections start out visible.
    loading_ = new SidebarPanePlaceholder(new BusySpinner(16), this);
    loading_->setObjectName(QStringLiteral("controlLoading"));
    layout_->addWidget(loading_);
    buildSections();
    render();
}

SidebarControlPanel::~SidebarControlPanel() {
    // The button may live in the header, which the pane frame deletes on its own schedule.
    if (releaseAll_ && !releaseAll_->parent()) delete releaseAll_;
}

// The summary is set at once, since the next render may be some time away. A null header is
// accepted and ends the updates.
void SidebarControlPanel::attachHeader(SidebarPaneHeader* header) {
    header_ = header;
    if (header_) header_->setSummary(summaryText());
}

// The filter works on the snapshot already held, so typing starts no fetch.
void SidebarControlPanel::setQuery(const std::string& query) {
    if (query == query_) return;
    query_ = query;
    render();
}

void SidebarControlPanel::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    // The text colours are taken when a widget is made, so a new palette (a change of theme)
    // makes the sections and their rows again, once.
    layout_->removeWidget(content_);
    // This deletes every section, row and label at once, so the row lists and the widget members
    // point at nothing valid until `buildSections` sets them again. No render may come between the
    // two calls.
    delete content_;
    buildSections();
    render();
}

// A null pointer tells the rules that no snapshot has arrived yet.
QString SidebarControlPanel::summaryText() const {
    return controlPanelText(ControlPaneRules::summary(snapshot_ ? &*snapshot_ : nullptr));
}

// Without a title the section gets no header label, as with the lock section, which only groups
// other widgets.
SidebarControlPanel::Section SidebarControlPanel::makeSection(QVBoxLayout* parent, const char* title,
                                                              const char* name) {
    Section section;
    // For a nested section this parent is provisional: `addWidget` below moves the widget under
    // the one that owns the `parent` layout.
    section.widget = new QWidget(content_);
    section.widget->setObjectName(QString::fromUtf8(name));
    section.rows = new QVBoxLayout(section.widget);
    section.rows->setContentsMargins(0, 0, 0, 0);
    section.rows->setSpacing(2);
    if (title) {
        // The title uppercased over its rows, 2 points apart.
        QFont font = TextStyles::font(TextStyle::caption2);
        font.setWeight(QFont::DemiBold);
        auto* header = controlPanelLine(QString::fromUtf8(title).toUpper(), TextStyle::caption2,
                                        TextColours::secondary(), section.widget);
        // Set after `controlPanelLine`, which has already given the label the same style in its
        // normal weight.
        header->setFont(font);
        header->setObjectName(QStringLiteral("sectionHeader"));
        section.rows->addWidget(header);
        // The header takes layout index 0, so the rows begin at 1: the third row, i = 2, belongs
        // at index 3. `KeyedControlRows` needs this offset to leave the header in place.
        section.first = 1;
    }
    parent->addWidget(section.widget);
    section.widget->hide();
    return section;
}

// Every section is made once, hidden, in the order shown; a render fills and shows them.
void SidebarControlPanel::buildSections() {
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("controlSections"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(8, 0, 8, 12);
    column->setSpacing(16);

    // The download bar, the containers and their meters under the section's title.
    const Section container = makeSection(column, "Container", "containerSection");
    containerBlock_ = container.widget;
    // One block holds everything under the title, so its parts can stand 6 points apart while
    // title and block keep the section's own 2.
    auto* block = new QWidget(containerBlock_);
    container.rows->addWidget(block);
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 4, 0, 4);
    stack->setSpacing(6);
    downloadBar_ = new DownloadBar(palette_, block);
    downloadBar_->hide();
    stack->addWidget(downloadBar_);
    containers_ = new ControlContainersList(palette_, block);
    stack->addWidget(containers_);
    meters_ = new QWidget(block);
    meters_->setObjectName(QStringLiteral("containerMeters"));
    auto* pair = new QVBoxLayout(meters_);
    pair->setContentsMargins(0, 4, 0, 0);
    pair->setSpacing(4);
    // The zeros are never seen: `renderContainer` sets real values before it shows the meters.
    cpuMeter_ = new ResourceMeter(palette_, "CPU", 0, std::nullopt, meters_);
    ramMeter_ = new ResourceMeter(palette_, "RAM", 0, std::nullopt, meters_);
    pair->addWidget(cpuMeter_);
    pair->addWidget(ramMeter_);
    meters_->hide();
    stack->addWidget(meters_);

    vmSection_ = makeSection(column, "Virtual Machines", "vmSection");
    vmSection_.rows->setSpacing(8);
    // Assigning a new list only forgets the old row pointers and deletes no widget. That matters
    // after a palette change, when those rows are already gone with the old `content_`.
    vms_ = KeyedControlRows<MacVMRow>(vmSection_.rows, vmSection_.first);

    // The notice and the two lists below each have their own place in this section. The list rows
    // sit in the nested sections' layouts, so the notice does not shift their indices.
    locksSection_ = makeSection(column, nullptr, "locksSection");
    locksSection_.rows->setSpacing(12);
    deadlockNotice_ = new QWidget(locksSection_.widget);
    deadlockNotice_->setObjectName(QStringLiteral("deadlockNotice"));
    // Without this the tinted window colour set in `renderLocks` would not be painted.
    deadlockNotice_->setAutoFillBackground(true);
    auto* line = new QHBoxLayout(deadlockNotice_);
    line->setContentsMargins(8, 10, 8, 10);
    line->setSpacing(8);
    deadlockIcon_ = new QLabel(deadlockNotice_);
    deadlockIcon_->setAlignment(Qt::AlignTop);
    line->addWidget(deadlockIcon_);
    deadlockText_ = controlPanelLine({}, TextStyle::caption, QColor(), deadlockNotice_);
    line->addWidget(deadlockText_, 1);
    deadlockNotice_->hide();
    locksSection_.rows->addWidget(deadlockNotice_);
    fileLocksSection_ = makeSection(locksSection_.rows, "File locks", "fileLocks");
    fileLocks_ = KeyedControlRows<FileLockCard>(fileLocksSection_.rows, fileLocksSection_.first);
    queuedSection_ = makeSection(locksSection_.rows, "Queued (no specific file)", "queuedWaiters");
    queued_ = KeyedControlRows<WaiterCard>(queuedSection_.rows, queuedSection_.first);

    autoshipSection_ = makeSection(column, "Autoship", "autoshipSection");
    autoship_ = KeyedControlRows<ControlInfoRow>(autoshipSection_.rows, autoshipSection_.first);
    activitySection_ = makeSection(column, "Activity", "activitySection");
    activity_ = KeyedControlRows<ControlInfoRow>(activitySection_.rows, activitySection_.first);
    commandsSection_ = makeSection(column, "Commands", "commandsSection");
    commands_ = KeyedControlRows<ControlInfoRow>(commandsSection_.rows, commandsSection_.first);

    emptyLine_ = controlPanelLine({}, TextStyle::caption, TextColours::secondary(), content_);
    emptyLine_->setObjectName(QStringLiteral("emptyLine"));
    emptyLine_->setContentsMargins(0, 2, 0, 0);
    emptyLine_->hide();
    column->addWidget(emptyLine_);
    // Shown once there is a snapshot to show.
    content_->setVisible(!loading_);
    layout_->addWidget(content_);
}

// Both values are read on every run, ahead of the early return, so that neither drops out of what
// `reader_` follows.
void SidebarControlPanel::readStore() {
    std::set<SessionID> deadlocked = parts_.fileLocks.deadlockedSessions();
    std::optional<ContainerDownloadProgress> download = parts_.openChat.containerDownload();
    // The first test settles a download that began or ended. The fields are compared only when
    // both sides hold a value, so `download_` is never dereferenced empty. Two absent downloads
    // count as unchanged; 10 received bytes becoming 20 counts as a change.
    const bool downloadChanged = download.has_value() != download_.has_value() ||
                                 (download && (download->phase != download_->phase ||
                                               download->receivedBytes != download_->receivedBytes ||
                                               download->totalBytes != download_->totalBytes));
    if (deadlocked == deadlocked_ && !downloadChanged) return;
    deadlocked_ = std::move(deadlocked);
    download_ = std::move(download);
    // Before the sections exist the values are only stored, and the constructor's own render draws
    // them.
    if (content_) render();
}

void SidebarControlPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the pane comes on screen it asks at once, then every 2 seconds.
    refresh();
}

void SidebarControlPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only the waiting timer stops. A fetch already under way still delivers its snapshot, but its
    // completion finds the pane hidden and does not start the timer again.
    poll_->stop();
}

// True only during the wait between two fetches, so it can be false while a fetch is running.
bool SidebarControlPanel::polling() const {
    return poll_->isActive();
}

void SidebarControlPanel::refresh() {
    // One fetch at a time; a call made meanwhile is dropped, not queued. If the pane is hidden and
    // shown again during a fetch, that fetch's completion resumes the polling.
    if (fetching_) return;
    fetching_ = true;
    // Counts the fetches started, whether or not they succeed.
    ++fetches_;
    const QPointer<SidebarControlPanel> self(this);
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(), controlPanelFetch(parts_),
                   [self](std::exception_ptr error, ControlSnapshot fresh) {
                       // The pane may have been deleted while the fetch was waiting; nothing of it
                       // may be touched before this test.
                       if (!self) return;
                       self->fetching_ = false;
                       // After an error `fresh` holds nothing useful, so the last good snapshot
                       // stays on screen.
                       if (error)
                           logDroppedError(LogCategory::containers, "Could not read the control snapshot",
                                           error);
                       else
                           self->assign(std::move(fresh), false);
                       // Reached after a failure too, so one failed read does not end the polling.
                       if (self->isVisible()) self->poll_->start();
                   });
}

// Leaves `fetching_` and the timer alone, so an action goes out even while a poll is running.
void SidebarControlPanel::runAction(asio::awaitable<ControlSnapshot> action) {
    // The action runs to its end even when the pane goes away meanwhile.
    const QPointer<SidebarControlPanel> self(this);
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(), std::move(action),
                   [self](std::exception_ptr error, ControlSnapshot fresh) {
                       // Tested before `self`, so a failure is logged even when the pane is gone.
                       if (error) {
                           logDroppedError(LogCategory::containers, "A control pane action failed", error);
                           return;
                       }
                       // `true` makes a render follow each successful action, even when the
                       // snapshot equals the one held.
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
    parts_.state->setOpenSessionID(id);
}

// A guest without a session has nothing to open, so the call does nothing. Otherwise the session
// is opened first and the monitor revealed after it.
void SidebarControlPanel::observe(const std::optional<SessionID>& id) {
    if (!id) return;
    open(*id);
    // The callback, when set, takes the place of the panel environment. With neither of them, the
    // session is still opened.
    if (revealVMMonitor_)
        revealVMMonitor_();
    else if (PanelEnvironment* environment = PanelEnvironment::of(this))
        environment->panels.revealVMMonitor();
}

void SidebarControlPanel::release(std::vector<SessionID> ids) {
    runAction(controlPanelRelease(parts_, std::move(ids)));
}

void SidebarControlPanel::stopVM(std::string name) {
    runAction(controlPanelStop(parts_, std::move(name)));
}

void SidebarControlPanel::askReleaseAll() {
    // While a question is open, another click on the button does not ask a second time.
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
    // Cancel answers both Return and Escape, so releasing takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
        // Any button but the confirming one leaves the locks alone. The holders come from the
        // whole snapshot, so sessions hidden by the search query are released as well.
        if (button != confirm || !snapshot_) return;
        // The holders of the picture shown when the user confirms, not of a later one.
        release(ControlPaneRules::holderIDs(snapshot_->locks));
    });
    confirmation_ = box;
    // Returns at once, so the pane keeps updating behind the question; the answer arrives through
    // `buttonClicked`.
    box->open();
}

void SidebarControlPanel::render() {
    if (header_) header_->setSummary(summaryText());
    // Uses the unfiltered snapshot, so a search does not hide the button while locks are held.
    // This and the summary come before the early return because they must also be right when there
    // is no snapshot.
    releaseAll_->setVisible(snapshot_ && !ControlPaneRules::holderIDs(snapshot_->locks).empty());
    if (!snapshot_) return;
    if (loading_) {
        // A snapshot, once there, is never taken away: the spinner's part is over.
        layout_->removeWidget(loading_);
        delete loading_;
        // Cleared so that this block runs once and a later `buildSections` shows its new sections
        // straight away.
        loading_ = nullptr;
        content_->show();
    }

    const SearchQuery query(query_);
    const ProjectRegistry& projects = parts_.projects;
    // A filtered copy that lives only for this render. The project registry decides whether a
    // session matches the query.
    const ControlSnapshot shown =
        ControlPaneRules::filtered(*snapshot_, query, [&projects](const SessionID& id, const SearchQuery& q) {
            return projects.sessionMatches(id, q);
        });
    // Key i belongs to item i. `sync` hands the same index to the make and refresh closures, so
    // the keys must keep the order and length of the items.
    const auto keysOf = [](const auto& items, const auto& key) {
        std::vector<std::string> keys;
        keys.reserve(items.size());
        for (const auto& item : items)
            keys.push_back(key(item));
        return keys;
    };

    // Containers are not searched: the section gets the whole snapshot and is hidden while there
    // is a query.
    renderContainer(*snapshot_, query.isEmpty());

    vmSection_.widget->setVisible(!shown.vms.empty());
    // `id` and `name` are copied because the closures stay in the row after `shown` is gone.
    const auto vmActions = [this](const ControlVMEntry& vm) {
        return std::pair<std::function<void()>, std::function<void()>>(
            [this, id = vm.sessionID] { observe(id); }, [this, name = vm.name] { stopVM(name); });
    };
    // Guests are matched by name, so one whose other details change keeps its row and with it the
    // row's stopping state.
    vms_.sync(
        keysOf(shown.vms, [](const ControlVMEntry& vm) { return vm.name; }),
        [&](std::size_t i) {
            auto [onObserve, onStop] = vmActions(shown.vms[i]);
            return new MacVMRow(palette_, shown.vms[i], std::move(onObserve), std::move(onStop),
                                vmSection_.widget);
        },
        [&](MacVMRow& row, std::size_t i) {
            auto [onObserve, onStop] = vmActions(shown.vms[i]);
            row.update(palette_, shown.vms[i], std::move(onObserve), std::move(onStop));
        });

    // With a query, the section needs at least one matching lock entry. If two sessions are
    // deadlocked but the query matches no lock, this is false and the deadlock notice is hidden
    // too.
    renderLocks(shown, query.isEmpty() || !shown.locks.isEmpty());

    // `keys` and `lines` must run in parallel, one key for each line, because both are read with
    // the same index.
    const auto infoRows = [&](Section& section, KeyedControlRows<ControlInfoRow>& rows,
                              const std::vector<std::string>& keys,
                              const std::vector<ControlPaneRules::InfoRow>& lines) {
        section.widget->setVisible(!lines.empty());
        rows.sync(
            keys,
            [&](std::size_t i) {
                return new ControlInfoRow(
                    palette_, lines[i], [this, id = lines[i].session] { open(id); }, section.widget);
            },
            [&](ControlInfoRow& row, std::size_t i) {
                row.update(palette_, lines[i], [this, id = lines[i].session] { open(id); });
            });
    };
    std::vector<ControlPaneRules::InfoRow> lines;
    for (const AutoshipEntry& entry : shown.autoship)
        lines.push_back(ControlPaneRules::autoshipRow(entry));
    infoRows(autoshipSection_, autoship_,
             keysOf(shown.autoship, [](const AutoshipEntry& e) { return e.id.rawValue(); }), lines);
    // Read once, so the ages in both lists below are measured from the same moment.
    const Date now = parts_.state->now()();
    // The rows keep their own copies of their lines, so the vector can be emptied and filled
    // again.
    lines.clear();
    for (const GitInterceptorEvent& event : shown.activity)
        lines.push_back(ControlPaneRules::activityRow(event, relativeTimeFormatter().text(event.at, now)));
    infoRows(activitySection_, activity_,
             keysOf(shown.activity, [](const GitInterceptorEvent& e) { return e.id; }), lines);
    lines.clear();
    for (const CommandInterceptorEvent& event : shown.commands)
        lines.push_back(ControlPaneRules::commandRow(event, relativeTimeFormatter().text(event.at, now)));
    infoRows(commandsSection_, commands_,
             keysOf(shown.commands, [](const CommandInterceptorEvent& e) { return e.id; }), lines);

    // The rules get both the whole and the filtered snapshot, which lets them tell nothing there
    // from nothing matching. No value means no line is needed.
    const auto empty = ControlPaneRules::emptyLine(*snapshot_, shown, query, deadlocked_);
    if (empty) emptyLine_->setText(controlPanelText(*empty));
    emptyLine_->setVisible(empty.has_value());
}

// `shownAtAll` overrules the content: when it is false the section stays hidden, though its lists
// are still brought up to date.
void SidebarControlPanel::renderLocks(const ControlSnapshot& shown, bool shownAtAll) {
    const auto onOpen = [this](const SessionID& id) { open(id); };
    const auto onRelease = [this](const SessionID& id) { release({id}); };

    // The deadlocked sessions come live from the store and not from the snapshot, so the notice
    // can change ahead of the lock lists under it.
    deadlockNotice_->setVisible(!deadlocked_.empty());
    if (!deadlocked_.empty()) {
        QPalette tinted = deadlockNotice_->palette();
        QColor back = qColor(palette_.attention);
        // At 12 percent opacity the attention colour is only a light wash behind the text.
        back.setAlphaF(0.12f);
        tinted.setColor(QPalette::Window, back);
        deadlockNotice_->setPalette(tinted);
        deadlockIcon_->setPixmap(SymbolIcons::tinted("exclamationmark.triangle.fill", 14,
                                                     qColor(palette_.attention), devicePixelRatioF()));
        deadlockText_->setText(controlPanelText(ControlPaneRules::deadlockText(deadlocked_.size())));
    }

    const std::vector<FileLock>& files = shown.locks.files;
    fileLocksSection_.widget->setVisible(!files.empty());
    // Cards are matched by path, so a file keeps its card while its holders and waiters change.
    fileLocks_.sync(
        [&] {
            std::vector<std::string> keys;
            for (const FileLock& lock : files)
                keys.push_back(lock.path);
            return keys;
        }(),
        [&](std::size_t i) {
            return new FileLockCard(palette_, files[i], onOpen, onRelease, fileLocksSection_.widget);
        },
        [&](FileLockCard& card, std::size_t i) { card.update(palette_, files[i], onOpen, onRelease); });

    // Waiters for specific files show under those files' cards.
    std::vector<const WaitingSession*> waiting;
    // Grows in step with `waiting`. If the first of three waiters wants a file and the others want
    // none, both vectors have two entries and index 0 is the second waiter. The pointers reach
    // into `shown`, so they are good only during this call.
    std::vector<std::string> keys;
    for (const WaitingSession& waiter : shown.locks.waiters)
        if (waiter.wantedFiles.empty()) {
            waiting.push_back(&waiter);
            keys.push_back(waiter.sessionID.rawValue());
        }
    queuedSection_.widget->setVisible(!waiting.empty());
    queued_.sync(
        keys,
        [&](std::size_t i) { return new WaiterCard(palette_, *waiting[i], onOpen, queuedSection_.widget); },
        [&](WaiterCard& card, std::size_t i) { card.update(palette_, *waiting[i], onOpen); });

    // The outer section is hidden when all three parts are empty, or it would still take up the
    // column's spacing.
    locksSection_.widget->setVisible(shownAtAll &&
                                     (!deadlocked_.empty() || !files.empty() || !waiting.empty()));
}

// The shared containers' list, with the download above it and the running one's meters under.
void SidebarControlPanel::renderContainer(const ControlSnapshot& snapshot, bool shown) {
    containerBlock_->setVisible(shown);
    const ControlContainerInfo& info = snapshot.container;
    // When a download ends, the bar keeps its last progress and is only hidden below.
    if (download_) {
        downloadBar_->setAppPalette(palette_);
        downloadBar_->setProgress(*download_);
    }
    downloadBar_->setVisible(download_.has_value());
    containers_->setInfo(info);
    // The usage is drawn by the meters alone; the list's own line of it would say it twice.
    const bool metered = info.serviceEnabled && info.usage;
    if (metered) {
        const ContainerResourceSample& usage = *info.usage;
        cpuMeter_->update(palette_, usage.cpuPercent, std::nullopt);
        ramMeter_->update(palette_,
                          ControlPaneRules::memoryPercent(usage.memoryUsedBytes, usage.memoryTotalBytes),
                          ControlPaneRules::memoryDetail(usage.memoryUsedBytes, usage.memoryTotalBytes));
        // What a screen reader says of the painted bars.
        meters_->setAccessibleName(QString::fromStdString(ControlContainerRows::usageLine(usage)));
    }
    // Comes after the updates, so the meters appear with their current values already set.
    meters_->setVisible(metered);
}

} // namespace morvane
