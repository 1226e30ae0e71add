/*
 * Draws the sidebar as a tinted pane over the window glass, with an optional banner stacked above
 * the content. Each showing reports the width to the window's state and, if the enclosing window
 * has changed, moves the event filter to the new one. That filter turns window resizes into
 * `windowResized`, which undoes a hiding `toggle`. The column owns both child widgets.
 */
#include "RootView/SidebarColumn.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "MorvaneAppRules/RootViewState.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "Theme/WindowGlassBackground.h"

namespace morvane {

namespace {
// The sidebar's colour lies over the window glass at this opacity.
constexpr double surfaceOpacity = 0.55;
} // namespace

SidebarColumn::SidebarColumn(int fixedWidth, RootViewState& state, QWidget* parent)
    : QWidget(parent), fixedWidth_(fixedWidth), state_(state) {
    setObjectName(QStringLiteral("sidebarColumn"));
    setAccessibleName(QStringLiteral("Sidebar"));
    setFixedWidth(fixedWidth_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The list keeps 5 points from either edge.
    contentLayout_ = new QVBoxLayout;
    contentLayout_->setContentsMargins(5, 0, 5, 0);
    contentLayout_->setSpacing(0);
    layout->addLayout(contentLayout_, 1);
}

// The same pointer returns early, since deleting the old banner would destroy the one being
// installed; null just removes it.
void SidebarColumn::setBanner(QWidget* banner) {
    if (banner_ == banner) return;
    if (banner_) delete banner_;
    banner_ = banner;
    if (banner_) {
        banner_->setParent(this);
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, banner_);
    }
}

void SidebarColumn::setContent(QWidget* content) {
    if (content_ == content) return;
    if (content_) delete content_;
    content_ = content;
    if (content_) {
        content_->setParent(this);
        contentLayout_->addWidget(content_);
    }
}

void SidebarColumn::toggle() {
    // `isHidden` reads the column's own hidden flag, so the toggle also works while the window is
    // off screen, when `isVisible` would be false either way.
    setVisible(isHidden());
}

void SidebarColumn::windowResized() {
    if (isHidden()) show();
    if (width() != fixedWidth_) setFixedWidth(fixedWidth_);
}

void SidebarColumn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The glass goes first: the fill at 0.55 alpha then leaves 45% of it showing through.
    WindowGlassBackground::paint(painter, rect(), palette());
    QColor surface = qColor(AppTheme::sidebar().resolved(isDarkAppearance()));
    surface.setAlphaF(float(surfaceOpacity));
    painter.fillRect(rect(), surface);
}

void SidebarColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reportWidth();
}

void SidebarColumn::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reportWidth();
    // The window's resizes bring a hidden column back; the window may change when the view is
    // placed in one, so it is looked up on each showing.
    QWidget* top = window();
    if (top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        if (watchedWindow_ && watchedWindow_ != this) watchedWindow_->installEventFilter(this);
    }
}

bool SidebarColumn::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) windowResized();
    // The resize is only observed here; the window still receives it.
    return QWidget::eventFilter(watched, event);
}

void SidebarColumn::reportWidth() {
    // Hiding reports nothing, so the state keeps the last width meanwhile.
    state_.setSidebarWidth(double(width()));
}

} // namespace morvane
