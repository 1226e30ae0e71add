/*
 * Shows the state of Daveva's Copies in a single window, opened or brought forward by the
 * controller. Nothing on screen is updated in place: a signal from the defaults, the data layer or
 * the tracked reader, or a step in a restore, runs render(), which throws the whole column away
 * and builds it again from current values. The restorable chats have to be fetched:
 * refreshRestorable() asks in a coroutine, keeps the answer in restorable_ and renders again.
 * restore() works the same way and leaves its outcome in restored_ or refusals_ for the next
 * render.
 */
#include "Views/DavevaViewerWindowController.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/StatusChip.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr std::string_view viewerStorageModeKey = DavevaSettings::storageModeKey;
constexpr std::string_view viewerDiskCapKey = DavevaSettings::diskCapKey;

// Green marks what is running, connected or restored, orange what is missing or refused, and blue
// the storage mode.
const ThemeColour viewerGreen{{0.18, 0.62, 0.31, 1}, {0.25, 0.76, 0.40, 1}};
const ThemeColour viewerBlue{{0.05, 0.45, 0.90, 1}, {0.24, 0.58, 1.00, 1}};
const ThemeColour viewerOrange{{0.91, 0.50, 0.05, 1}, {1.00, 0.62, 0.16, 1}};

// Only exactly 1 takes the singular, so none reads as "0 streams".
QString viewerCount(std::size_t count, const char* singular, const char* plural) {
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(count == 1 ? singular : plural));
}

// One decimal below ten, none above, and none where it would be a zero.
QString viewerAmount(double value, const char* unit) {
    // Rounds first and then looks at the result for a decimal: 9.54 gives "9.5", 2.04 gives "2",
    // and 9.96 rounds up to 10 and gives "10", not "10.0".
    const double shown = value < 10 ? std::round(value * 10) / 10 : std::round(value);
    return QStringLiteral("%1 %2").arg(QString::number(shown, 'f', shown == std::floor(shown) ? 0 : 1),
                                       QString::fromUtf8(unit));
}

// Binary units, as the disk budget counts its GB.
QString viewerBytes(std::uint64_t bytes) {
    // A unit begins where the one below it is full: 1023 gives "1023 bytes", 1024 gives "1 KB",
    // 1536 gives "1.5 KB" and 5 * 1024 * 1024 gives "5 MB".
    constexpr double kilo = 1024.0, mega = kilo * 1024, giga = mega * 1024;
    const auto value = static_cast<double>(bytes);
    if (bytes < 1024) return viewerCount(bytes, "byte", "bytes");
    if (value < mega) return viewerAmount(value / kilo, "KB");
    if (value < giga) return viewerAmount(value / mega, "MB");
    return viewerAmount(value / giga, "GB");
}

// The label has no parent yet; it gets one when it is added to a layout that sits on a widget.
// Plain text matters because chat titles, device names and refusals end up here and mustn't be
// read as markup.
QLabel* viewerLabel(const QString& text, TextStyle style, const QColor& colour, const char* name,
                    bool wraps = false) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromUtf8(name));
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    label->setWordWrap(wraps);
    TextColours::setTextColour(*label, colour);
    return label;
}

QLabel* viewerSymbol(std::string_view symbol, int side, const QColor& colour) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("symbol"));
    // Keeps the symbol's name, which couldn't be read back from the pixmap. The length is passed
    // along because a string_view needn't end in a null.
    label->setProperty("symbol", QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
    label->setPixmap(SymbolIcons::tinted(symbol, side, colour, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

// The layout is always a QVBoxLayout. Callers rely on that when they cast layout() to it in order
// to call addLayout().
QWidget* viewerColumn(int spacing, const char* name) {
    auto* column = new QWidget;
    column->setObjectName(QString::fromUtf8(name));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return column;
}

// Comes without a parent: the caller has to install it with setLayout() or addLayout(), which also
// gives the widgets in it their parent.
QHBoxLayout* viewerRow(int spacing) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// The banner's box: the tint at 8 % behind the content, with rounded corners.
class DavevaViewerBanner final : public QWidget {
public:
    explicit DavevaViewerBanner(const QColor& tint) : tint_(tint) {
        setObjectName(QStringLiteral("banner"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TextColours::withOpacity(tint_, 0.08));
        // With no pen there is only the fill, so the shape can use the full rectangle without an
        // outline being cut off at the edge.
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    QColor tint_;
};

// Deletes itself on close, so coroutine answers that can arrive later hold it through a QPointer.
// Without a store state the window still opens, but lists no devices and no chats to restore:
// copyHolders() and refreshRestorable() return early, and remoteAccess and chatRestore are then
// left untouched.
class DavevaViewerWindow final : public QWidget {
    using Restorable = ChatRestore::Restorable;

public:
    // defaults is kept by reference and has to outlive the window. A null layer is replaced by
    // DavevaDataLayer::absent(), so the rest of the class uses layer_ without a check.
    DavevaViewerWindow(DavevaViewerParts store, UserDefaults& defaults,
                       std::shared_ptr<DavevaDataLayer> layer)
        : store_(std::move(store)), defaults_(defaults),
          layer_(layer ? std::move(layer) : DavevaDataLayer::absent()) {
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("DavevaViewerWindow"));
        setWindowTitle(QStringLiteral("Daveva Viewer"));
        resize(680, 620);
        setMinimumSize(520, 440);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        // The content follows the view's width. With the horizontal bar off, long texts have to
        // wrap, as there is no scrolling sideways.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* content = new QWidget;
        column_ = new QVBoxLayout(content);
        column_->setContentsMargins(16, 16, 16, 16);
        column_->setSpacing(18);
        scroll->setWidget(content);
        outer->addWidget(scroll);

        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            // These two are the settings the window reads, so a change of another key doesn't
            // cause a rebuild.
            const std::string changed = key.toStdString();
            if (changed == viewerStorageModeKey || changed == viewerDiskCapKey) render();
        });
        // New Copies may make a chat restorable here.
        observer_ = layer_->addObserver([this] {
            render();
            refreshRestorable();
        });
        // With a state, drawing is left to the reader, which is given render() to run. Without one
        // there is nothing to follow, so the window is drawn directly, this once.
        if (store_.state)
            reader_ = std::make_unique<TrackedReader>(store_.state->mainExecutor(), [this] { render(); });
        else
            render();
        refreshRestorable();
    }
    ~DavevaViewerWindow() override {
        // Both callbacks capture this, so they are undone while the members that render() reads
        // still exist.
        layer_->removeObserver(observer_);
        reader_.reset();
    }

private:
    // Only the exact text "all" means All Copies; every other text is Optimized.
    bool keepsAll() const {
        // An unset mode is an empty optional, which never equals a filled one, so it counts as
        // Optimized too.
        return defaults_.store().stringValue(viewerStorageModeKey) == std::optional<std::string>("all");
    }
    // With no stored budget the cap is 2, which the texts show as "2 GB".
    std::int64_t diskCap() const { return defaults_.store().integerValue(viewerDiskCapKey).value_or(2); }
    QString modeName() const {
        return keepsAll() ? QStringLiteral("All Copies") : QStringLiteral("Optimized");
    }
    QString hostLabel(const std::string& deviceID) const {
        return QString::fromStdString(store_.remoteAccess->meshHostLabel(deviceID));
    }

    // The devices that can own sessions, connected or not, by label; equal labels keep the
    // store's order.
    std::vector<PeerPresence> copyHolders() const {
        std::vector<PeerPresence> holders;
        if (!store_.state) return holders;
        for (const PeerPresence& peer : store_.state->meshPeers())
            if (peer.kind.canOwnSessions()) holders.push_back(peer);
        // Pairing each device with its label means one lookup per device instead of two in each
        // comparison.
        std::vector<std::pair<std::string, PeerPresence>> labelled;
        for (PeerPresence& holder : holders)
            labelled.emplace_back(store_.remoteAccess->meshHostLabel(holder.deviceID), std::move(holder));
        // Compares the labels alone, and byte by byte, so "Zed" comes before "alpha".
        std::stable_sort(labelled.begin(), labelled.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        holders.clear();
        for (auto& [label, holder] : labelled)
            holders.push_back(std::move(holder));
        return holders;
    }

    // The order of the calls is the order on screen. The holders are gathered once and passed on,
    // so the count in the summary and the list further down agree.
    void render() {
        // takeAt() hands the item over, so it and its widget are both deleted here; for the
        // closing stretch widget() is null, and deleting null does nothing. A layout added
        // straight to column_ would leave its widgets behind, so a section has to come as one
        // widget. The deletion is immediate: no pointer to a row or button survives a redraw.
        while (QLayoutItem* item = column_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const std::vector<PeerPresence> holders = copyHolders();
        column_->addWidget(summaryRow(holders.size()));
        if (layer_->running())
            column_->addWidget(banner("atom", TextColours::resolved(viewerGreen),
                                      QStringLiteral("Daveva is active"), activeMessage()));
        else
            column_->addWidget(banner("exclamationmark.triangle", TextColours::resolved(viewerOrange),
                                      QStringLiteral("Daveva is not running"),
                                      QString::fromStdString(layer_->stateLine())));
        column_->addWidget(thisDeviceSection());
        // restored_ keeps the section up once the last chat has been restored, when the list is
        // empty but the message still has to be seen.
        if (!restorable_.empty() || restored_) column_->addWidget(restoreSection());
        column_->addWidget(elsewhereSection(holders));
        column_->addStretch(1);
    }

    QString activeMessage() const {
        const QString about = QStringLiteral(
            "Every enrolled project's uncommitted work is captured continuously and replicated to the "
            "mesh members below. Per-project protection status and the snapshot restore browser land in "
            "a later update.");
        const std::string state = layer_->stateLine();
        // The layer's state line goes first, on a line of its own; if it is empty, there is no
        // blank line in its place.
        return state.empty() ? about : QString::fromStdString(state) + QLatin1Char('\n') + about;
    }

    QWidget* summaryRow(std::size_t holderCount) const {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("summaryRow"));
        auto* layout = viewerRow(10);
        row->setLayout(layout);
        if (layer_->running())
            layout->addWidget(chip(QStringLiteral("Daveva on"), "atom", TextColours::resolved(viewerGreen)));
        else
            layout->addWidget(chip(QStringLiteral("Daveva not running"), "exclamationmark.triangle",
                                   TextColours::resolved(viewerOrange)));
        const bool all = keepsAll();
        layout->addWidget(chip(QStringLiteral("This computer: ") + modeName(),
                               all ? "internaldrive" : "slider.horizontal.3",
                               TextColours::resolved(viewerBlue)));
        // The budget is part of Optimized mode only, so All Copies shows no such chip.
        if (!all)
            layout->addWidget(chip(QStringLiteral("Budget %1 GB").arg(diskCap()),
                                   "gauge.with.dots.needle.33percent", TextColours::secondary()));
        // Orange at 0, when no other device is there to hold a Copy, and green from 1 on.
        layout->addWidget(chip(QStringLiteral("%1 other holder(s)").arg(holderCount),
                               "externaldrive.connected.to.line.below",
                               TextColours::resolved(holderCount > 0 ? viewerGreen : viewerOrange)));
        layout->addStretch(1);
        return row;
    }

    static StatusChip* chip(const QString& text, std::string_view symbol, const QColor& tint) {
        return new StatusChip(text, symbol, tint);
    }

    QWidget* banner(std::string_view symbol, const QColor& tint, const QString& title,
                    const QString& message) const {
        auto* box = new DavevaViewerBanner(tint);
        auto* layout = viewerRow(10);
        layout->setContentsMargins(12, 12, 12, 12);
        box->setLayout(layout);
        layout->addWidget(viewerSymbol(symbol, TextStyles::pixels(TextStyle::title3), tint), 0, Qt::AlignTop);
        auto* words = viewerColumn(2, "bannerText");
        QLabel* heading = viewerLabel(title, TextStyle::callout, TextColours::primary(), "bannerTitle");
        QFont semibold = heading->font();
        semibold.setWeight(QFont::DemiBold);
        heading->setFont(semibold);
        words->layout()->addWidget(heading);
        words->layout()->addWidget(
            viewerLabel(message, TextStyle::caption, TextColours::secondary(), "bannerMessage", true));
        // The stretch of 1 gives the words all the width the symbol leaves, within which the
        // message wraps.
        layout->addWidget(words, 1, Qt::AlignTop);
        return box;
    }

    QWidget* thisDeviceSection() const {
        QWidget* section = viewerColumn(6, "thisDeviceSection");
        auto* layout = static_cast<QVBoxLayout*>(section->layout());
        layout->addWidget(viewerLabel(QStringLiteral("Stored on this computer"), TextStyle::headline,
                                      TextColours::primary(), "heading"));
        auto* row = viewerRow(8);
        auto* dot = new StatusLight(7, section);
        dot->setColour(TextColours::resolved(viewerGreen));
        row->addWidget(dot);
        row->addWidget(
            viewerSymbol("desktopcomputer", TextStyles::pixels(TextStyle::callout), TextColours::primary()));
        // remoteAccess is asked only if there is a state; otherwise the host name is empty and the
        // suffix stands alone.
        const QString host =
            QString::fromStdString(store_.state ? store_.remoteAccess->syncHostName() : std::string());
        QLabel* name = viewerLabel(host + QStringLiteral(" (this computer)"), TextStyle::callout,
                                   TextColours::primary(), "thisComputerName");
        QFont semibold = name->font();
        semibold.setWeight(QFont::DemiBold);
        name->setFont(semibold);
        row->addWidget(name);
        row->addStretch(1);
        auto* mode = new StatusChip(modeName(), {}, TextColours::resolved(viewerBlue));
        mode->setObjectName(QStringLiteral("modeCapsule"));
        mode->setPadding(6, 2);
        mode->setTextColour(TextColours::primary());
        row->addWidget(mode);
        layout->addLayout(row);

        // Used on both paths below: as the second line of the empty state, or after the stream
        // counts.
        const QString modeDetail =
            keepsAll() ? QStringLiteral("In All Copies mode this computer will hold a full set for the mesh.")
                       : QStringLiteral("In Optimized mode this computer will hold its assigned share, up to "
                                        "%1 GB.")
                             .arg(diskCap());
        const DavevaDataLayer::Usage usage = layer_->localUsage();
        // Equal to a freshly made Usage means that nothing is stored. The section ends here in
        // that case, so the row about unprotected chats is left out as well.
        if (usage == DavevaDataLayer::Usage{}) {
            layout->addWidget(
                emptyStateRow(QStringLiteral("No Daveva Copies stored on this computer yet."), modeDetail));
            return section;
        }
        // The counts are unsigned, so the own share is capped first: 8 streams with 3 own leave 5,
        // while 3 streams with 5 counted as own leave 0 instead of wrapping round to a huge
        // number.
        const std::size_t others = usage.streams - std::min(usage.ownStreams, usage.streams);
        const QString title =
            QStringLiteral("Copies of %1 stored on this computer: %2, %3.")
                .arg(viewerCount(usage.projects, "project", "projects"),
                     viewerCount(usage.streams, "stream", "streams"), viewerBytes(usage.bytes));
        // For 8 streams with 3 own it reads "3 of the streams are this computer's own work, 5 come
        // from your other devices." Each verb follows its own count, and modeDetail is added after
        // the replacements are done.
        const QString detail =
            QStringLiteral("%1 of the streams %2 this computer's own work, %3 %4 from your "
                           "other devices. ")
                .arg(usage.ownStreams)
                .arg(usage.ownStreams == 1 ? QStringLiteral("is") : QStringLiteral("are"))
                .arg(others)
                .arg(others == 1 ? QStringLiteral("comes") : QStringLiteral("come")) +
            modeDetail;
        layout->addWidget(storedRow(title, detail));
        if (const std::size_t given = layer_->chatsNotProtectedHere(); given > 0)
            layout->addWidget(twoLineRow(
                QStringLiteral("Not protected on this computer: %1.")
                    .arg(viewerCount(given, "chat", "chats")),
                TextColours::resolved(viewerOrange),
                QStringLiteral("The disk budget left room only for their newest Copies, which can't rebuild "
                               "a session on their own. Your other devices may still hold them whole."),
                TextColours::secondary(), "notProtectedRow"));
        return section;
    }

    QWidget* elsewhereSection(const std::vector<PeerPresence>& holders) const {
        QWidget* section = viewerColumn(6, "elsewhereSection");
        QLayout* layout = section->layout();
        layout->addWidget(viewerLabel(QStringLiteral("Stored on other devices"), TextStyle::headline,
                                      TextColours::primary(), "heading"));
        if (holders.empty()) {
            layout->addWidget(emptyStateRow(
                QStringLiteral("No other Daveva-capable devices on your mesh."),
                QStringLiteral("Pair another computer or add a runner so Copies of this computer's work have "
                               "somewhere to live \u2014 a mesh of one can't protect your data elsewhere.")));
            return section;
        }
        // Read once, so that the rows of all holders are measured against the same count.
        const std::size_t own = layer_->localUsage().ownStreams;
        for (const PeerPresence& holder : holders) {
            layout->addWidget(holderRow(holder, own));
            layout->addWidget(new HairlineDivider(Qt::Horizontal));
        }
        return section;
    }

    QWidget* holderRow(const PeerPresence& holder, std::size_t ownStreams) const {
        QWidget* entry = viewerColumn(2, "holderRow");
        // Two devices may share a label; the id tells their rows apart.
        entry->setAccessibleName(QString::fromStdString(holder.deviceID));
        auto* line = viewerRow(8);
        auto* dot = new StatusLight(7, entry);
        dot->setObjectName(QStringLiteral("holderDot"));
        dot->setColour(holder.connected ? TextColours::resolved(viewerGreen)
                                        : TextColours::withOpacity(TextColours::secondary(), 0.40));
        line->addWidget(dot);
        line->addWidget(viewerSymbol(holder.kind == PeerKind::cloud() ? "cloud" : "desktopcomputer",
                                     TextStyles::pixels(TextStyle::callout), TextColours::primary()));
        line->addWidget(viewerLabel(hostLabel(holder.deviceID), TextStyle::callout, TextColours::primary(),
                                    "holderName"));
        line->addStretch(1);
        line->addWidget(viewerLabel(holder.connected ? QStringLiteral("online") : QStringLiteral("offline"),
                                    TextStyle::caption, TextColours::secondary(), "holderState"));
        static_cast<QVBoxLayout*>(entry->layout())->addLayout(line);
        QLabel* copies = viewerLabel(holdsText(layer_->copiesHeldBy(holder.deviceID), ownStreams),
                                     TextStyle::caption2, TextColours::secondary(), "holderCopies", true);
        // The light's 7 and the row's spacing of 8 make 15, so this line starts below the symbol
        // and not below the light.
        copies->setContentsMargins(15, 0, 0, 0);
        entry->layout()->addWidget(copies);
        return entry;
    }

    static QString holdsText(std::optional<std::size_t> held, std::size_t ownStreams) {
        // No report and a report of zero are different things: an empty value ends here, while 0
        // goes on and is shown as a number.
        if (!held) return QStringLiteral("No Copies reported yet.");
        // With 4 own streams, 3 held gives "3 of this computer's 4 streams". With 5 held, or no
        // own streams at all, the total is left out, since "5 of 4" would make no sense.
        if (ownStreams > 0 && *held <= ownStreams)
            return QStringLiteral("Holds the newest Copy of %1 of this computer's %2.")
                .arg(*held)
                .arg(viewerCount(ownStreams, "stream", "streams"));
        // Counted apart from this computer's own count, so the two may disagree for a moment.
        return QStringLiteral("Holds the newest Copy of %1 of this computer's streams.").arg(*held);
    }

    static QWidget* emptyStateRow(const QString& title, const QString& detail) {
        return twoLineRow(title, TextColours::secondary(), detail, TextColours::tertiary(), "emptyStateRow");
    }
    // What this computer stores, in the same two lines as the empty state, in the primary colour.
    static QWidget* storedRow(const QString& title, const QString& detail) {
        return twoLineRow(title, TextColours::primary(), detail, TextColours::secondary(), "storedRow");
    }
    // name goes to the row as a whole; the two labels are called rowTitle and rowDetail in every
    // such row, so they can be told apart only through their row.
    static QWidget* twoLineRow(const QString& title, const QColor& titleColour, const QString& detail,
                               const QColor& detailColour, const char* name) {
        QWidget* row = viewerColumn(2, name);
        row->setContentsMargins(0, 4, 0, 4);
        row->layout()->addWidget(viewerLabel(title, TextStyle::callout, titleColour, "rowTitle", true));
        row->layout()->addWidget(viewerLabel(detail, TextStyle::caption2, detailColour, "rowDetail", true));
        return row;
    }

    // Asks the store again which chats this computer could restore; the answer redraws.
    void refreshRestorable() {
        if (!store_.state) return;
        // The window may be closed and deleted while the question is out. The pointer is then null
        // and the answer is dropped.
        QPointer<DavevaViewerWindow> self(this);
        // Holding the state keeps the store, and so the chat restore, alive until it answers.
        auto ask = [](std::shared_ptr<AppStoreState> state,
                      ChatRestore& restore) -> boost::asio::awaitable<std::vector<Restorable>> {
            (void)state;
            // A coroutine lambda's captures live in the lambda and not in the coroutine's frame.
            // ask is a local that can be gone before the answer comes, so what it needs is passed
            // in as parameters.
            co_return co_await restore.restorableChats();
        };
        boost::asio::co_spawn(store_.state->mainExecutor()->asioExecutor(),
                              ask(store_.state, *store_.chatRestore),
                              [self](std::exception_ptr error, std::vector<Restorable> chats) {
                                  // After an error the list fetched before stays in use.
                                  if (!self || error) return;
                                  self->restorable_ = std::move(chats);
                                  self->render();
                              });
    }

    void restore(const Restorable& chat) {
        // One restore at a time: while restoring_ is set, a further request is dropped. render()
        // disables the buttons meanwhile, but a queued click can still arrive.
        if (!store_.state || restoring_) return;
        restoring_ = chat.sessionID;
        // Cleared before the redraw, so that the row shows the new attempt without the refusal of
        // the one before.
        refusals_.erase(chat.sessionID);
        render();
        QPointer<DavevaViewerWindow> self(this);
        auto run = [](std::shared_ptr<AppStoreState> state, ChatRestore& restore,
                      SessionID id) -> boost::asio::awaitable<ChatRestore::Outcome> {
            (void)state;
            co_return co_await restore.restoreChat(std::move(id));
        };
        // The handler gets its own copy of the chat, because the redraw has deleted the row by
        // then and a refresh may have replaced the list.
        boost::asio::co_spawn(store_.state->mainExecutor()->asioExecutor(),
                              run(store_.state, *store_.chatRestore, chat.sessionID),
                              [self, chat](std::exception_ptr error, ChatRestore::Outcome outcome) {
                                  if (!self) return;
                                  // Done on success and failure alike, as the restore buttons
                                  // would otherwise stay disabled and restore() would turn every
                                  // later request away.
                                  self->restoring_.reset();
                                  // There are three outcomes: an exception gives a fixed sentence,
                                  // a returned chat means success, and anything else is a refusal
                                  // in the restore's own words. Refusals are filed by session, so
                                  // each appears in the row of its chat.
                                  if (error)
                                      self->refusals_[chat.sessionID] = "The chat couldn't be restored.";
                                  else if (outcome.chat)
                                      self->restored_ = chat.title;
                                  else
                                      self->refusals_[chat.sessionID] = outcome.refusal;
                                  // Shows the outcome at once with the list as it was; the refresh
                                  // then fetches a new list and draws again.
                                  self->render();
                                  self->refreshRestorable();
                              });
    }

    // The chats this computer holds the Copies of and could bring back here, each with its
    // action, and what the last restore came to.
    QWidget* restoreSection() {
        QWidget* section = viewerColumn(6, "restoreSection");
        QLayout* layout = section->layout();
        layout->addWidget(viewerLabel(QStringLiteral("Chats you can restore here"), TextStyle::headline,
                                      TextColours::primary(), "heading"));
        if (restored_)
            layout->addWidget(viewerLabel(
                QStringLiteral("Restored \u201c%1\u201d. It's in your chat list on this computer now.")
                    .arg(QString::fromStdString(*restored_)),
                TextStyle::caption, TextColours::resolved(viewerGreen), "restoredLine", true));
        for (const Restorable& chat : restorable_) {
            layout->addWidget(restorableRow(chat));
            layout->addWidget(new HairlineDivider(Qt::Horizontal));
        }
        return section;
    }

    QWidget* restorableRow(const Restorable& chat) {
        QWidget* entry = viewerColumn(2, "restorableRow");
        entry->setAccessibleName(QString::fromStdString(chat.sessionID.rawValue()));
        auto* line = viewerRow(8);
        auto* words = viewerColumn(2, "restorableText");
        words->layout()->addWidget(viewerLabel(QString::fromStdString(chat.title), TextStyle::callout,
                                               TextColours::primary(), "restorableTitle", true));
        QString where = QString::fromStdString(chat.projectName);
        // A chat with no host id shows just its project; otherwise the host's label follows after
        // a dot.
        if (chat.hostID) where += QStringLiteral(" \u00b7 from ") + hostLabel(*chat.hostID);
        words->layout()->addWidget(
            viewerLabel(where, TextStyle::caption2, TextColours::secondary(), "restorableDetail", true));
        line->addWidget(words, 1);
        // An empty optional equals no id, so with nothing under way no row counts as running.
        const bool running = restoring_ == chat.sessionID;
        auto* button =
            new QPushButton(running ? QStringLiteral("Restoring\u2026") : QStringLiteral("Restore Here"));
        button->setObjectName(QStringLiteral("restoreButton"));
        // During a restore the buttons of all rows are disabled, not only the one of the chat
        // concerned.
        button->setEnabled(!restoring_);
        // Queued: the redraw the restore starts takes the button away.
        QObject::connect(
            button, &QPushButton::clicked, this, [this, chat] { restore(chat); }, Qt::QueuedConnection);
        line->addWidget(button, 0, Qt::AlignTop);
        static_cast<QVBoxLayout*>(entry->layout())->addLayout(line);
        if (const auto refusal = refusals_.find(chat.sessionID); refusal != refusals_.end())
            entry->layout()->addWidget(viewerLabel(QString::fromStdString(refusal->second),
                                                   TextStyle::caption, TextColours::resolved(viewerOrange),
                                                   "restoreRefusal", true));
        return entry;
    }

    // The last answer fetched. render() draws from it and doesn't ask again itself, which would
    // lead to an endless round of answers and redraws.
    std::vector<Restorable> restorable_;
    // The chat being restored now; empty when none is.
    std::optional<SessionID> restoring_;
    // Entries survive redraws and go when their chat is tried again; one whose chat has left the
    // list isn't shown.
    std::map<SessionID, std::string> refusals_;
    std::optional<std::string> restored_; // the title of the chat the last restore brought back

    DavevaViewerParts store_;
    UserDefaults& defaults_;
    std::shared_ptr<DavevaDataLayer> layer_;
    std::uint64_t observer_ = 0;
    QVBoxLayout* column_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace

DavevaViewerWindowController& DavevaViewerWindowController::shared() {
    // Made on the first call and kept until the program ends, so every caller gets the same
    // controller and with it the same window.
    static DavevaViewerWindowController controller;
    return controller;
}

void DavevaViewerWindowController::open(const DavevaViewerParts& store, UserDefaults& defaults,
                                        std::shared_ptr<DavevaDataLayer> layer) {
    // The arguments count only when a window is made. One that is already there keeps the store,
    // defaults and layer it was opened with and is just brought forward.
    if (!window_) {
        window_ = new DavevaViewerWindow(store, defaults, std::move(layer));
        // availableGeometry() leaves out areas such as a taskbar. Only a new window is centred, so
        // one the user has moved stays where it is; with no primary screen the placement is left
        // to the system.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    // show() does nothing for a window that is already visible, so one covered by others has to be
    // raised and activated as well.
    window_->raise();
    window_->activateWindow();
}

} // namespace morvane
