#include "Settings/SettingsView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <array>

#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SettingsWindowConfigurator.h"
#include "Widgets/PaneWheelGuard.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

using PaneFactory = QWidget* (*)(SettingsContext&, QWidget*);

// By pane number.
constexpr std::array<PaneFactory, settingsPaneCount> paneFactories = {
    makeGeneralSettingsTab, makeAppearanceSettingsTab,   makeNotificationSettingsTab, makeChatSettingsTab,
    makeAgentsSettingsTab,  makeIntelligenceSettingsTab, makeSandboxSettingsTab,      makeMacVMSettingsTab,
    makeControlSettingsTab, makeGitSettingsTab,          makeRemoteSettingsTab,       makeUsageSettingsTab,
    makeDavevaSettingsTab,
};

// The sidebar row's pane number; headers hold none.
constexpr int paneRole = Qt::UserRole + 1;

} // namespace

SettingsView::SettingsView(SettingsContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    setWindowTitle(qs(SettingsWindowRules::windowTitle));
    setMinimumSize(SettingsWindowRules::windowWidth, SettingsWindowRules::minimumWindowHeight);
    setMaximumWidth(SettingsWindowRules::windowWidth);
    resize(SettingsWindowRules::windowWidth, 640);
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    // The sidebar column: one fixed width, its colour under the margins that keep the rows off
    // the window's edge.
    auto* sidebarColumn = new QWidget(this);
    sidebarColumn->setFixedWidth(SettingsWindowRules::sidebarWidth);
    sidebarColumn->setBackgroundRole(QPalette::AlternateBase);
    sidebarColumn->setAutoFillBackground(true);
    auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
    sidebarLayout->setContentsMargins(6, 6, 2, 6);
    sidebar_ = new QListWidget(sidebarColumn);
    sidebar_->setAccessibleName(QStringLiteral("Settings panes"));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setIconSize(QSize(16, 16));
    sidebar_->viewport()->setBackgroundRole(QPalette::AlternateBase);
    sidebarLayout->addWidget(sidebar_);
    columns->addWidget(sidebarColumn);
    fillSidebar();
    connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (updatingSidebar_ || !item) return;
        const QVariant raw = item->data(paneRole);
        if (!raw.isValid()) return;
        if (const auto pane = settingsPaneFromRaw(raw.toInt())) select(*pane);
    });

    detail_ = new QScrollArea(this);
    detail_->setFrameShape(QFrame::NoFrame);
    detail_->setWidgetResizable(true);
    detail_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The theme's window colour behind every pane.
    detail_->viewport()->setBackgroundRole(QPalette::Window);
    detail_->viewport()->setAutoFillBackground(true);
    // Scrolling down a pane never turns the choices the pointer passes over.
    PaneWheelGuard::install(*detail_);
    columns->addWidget(detail_, 1);

    configurator_ = new SettingsWindowConfigurator(this);

    // Escape and Ctrl+W close the window, as they close a sheet.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (isWindow()) close();
        });
    }
}

SettingsView::~SettingsView() = default;

void SettingsView::fillSidebar() {
    const QSignalBlocker quiet(sidebar_);
    sidebar_->clear();
    const QColor symbolColour = TextColours::secondary();
    const QFont header = TextStyles::font(TextStyle::caption);
    bool first = true;
    for (const SettingsGroup& group : settingsGroups()) {
        auto* heading = new QListWidgetItem(qs(group.title));
        heading->setFlags(Qt::NoItemFlags);
        QFont bold = header;
        bold.setWeight(QFont::DemiBold);
        heading->setFont(bold);
        heading->setForeground(TextColours::secondary());
        // A little air between one group and the header of the next.
        heading->setSizeHint(QSize(0, TextStyles::pixels(TextStyle::caption) + (first ? 12 : 22)));
        heading->setTextAlignment(Qt::AlignLeft | Qt::AlignBottom);
        sidebar_->addItem(heading);
        first = false;
        for (const SettingsPane pane : group.panes) {
            auto* row = new QListWidgetItem(qs(title(pane)));
            row->setData(paneRole, rawValue(pane));
            row->setIcon(QIcon(SymbolIcons::tinted(symbol(pane), 16, symbolColour, devicePixelRatioF())));
            row->setSizeHint(QSize(0, TextStyles::pixels(TextStyle::body) + 14));
            sidebar_->addItem(row);
        }
    }
    if (selection_) {
        updatingSidebar_ = true;
        sidebar_->setCurrentItem(sidebarItem(*selection_));
        updatingSidebar_ = false;
    }
}

QListWidgetItem* SettingsView::sidebarItem(SettingsPane pane) const {
    for (int row = 0; row < sidebar_->count(); ++row) {
        QListWidgetItem* item = sidebar_->item(row);
        const QVariant raw = item->data(paneRole);
        if (raw.isValid() && raw.toInt() == rawValue(pane)) return item;
    }
    return nullptr;
}

void SettingsView::select(SettingsPane pane) {
    const bool changed = selection_ != pane;
    // The user's pick is what the window opens on next time.
    writeSetting(context_.defaults, std::string(SettingsWindowRules::selectedPaneKey),
                 static_cast<std::int64_t>(rawValue(pane)));
    if (changed || !paneView_) present(pane);
}

void SettingsView::present(SettingsPane pane) {
    selection_ = pane;
    if (QListWidgetItem* item = sidebarItem(pane); item && sidebar_->currentItem() != item) {
        updatingSidebar_ = true;
        sidebar_->setCurrentItem(item);
        updatingSidebar_ = false;
    }
    QWidget* view = paneFactories[static_cast<std::size_t>(rawValue(pane))](context_, nullptr);
    view->setAccessibleName(qs(title(pane)));
    // The scroll area drops the pane it held.
    detail_->setWidget(view);
    paneView_ = view;
    configurator_->update(SettingsWindowRules::reapplyToken(selection_));
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Opening is no choice of the user's: the remembered pane is shown, and nothing is stored.
    if (!selection_) present(SettingsWindowRules::paneToRestore(context_.defaults.store()));
}

void SettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const QEvent::Type type = event->type();
    if (type != QEvent::ApplicationPaletteChange && type != QEvent::ApplicationFontChange &&
        type != QEvent::PaletteChange && type != QEvent::FontChange)
        return;
    // Later, and once for a palette and a font that change together: the change may come from a
    // control of the pane itself, which must outlive its own signal.
    if (themeRebuildPending_) return;
    themeRebuildPending_ = true;
    QTimer::singleShot(0, this, &SettingsView::rebuildForTheme);
}

void SettingsView::rebuildForTheme() {
    themeRebuildPending_ = false;
    // The panes draw their captions and symbols in the colours and sizes of the theme they were
    // built in.
    fillSidebar();
    if (selection_) present(*selection_);
}

} // namespace morvane
