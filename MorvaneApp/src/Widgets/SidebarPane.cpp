/*
 * Lays out a sidebar pane as a header over a scroll area whose height is always set by hand.
 * Content events pass through the pane's event filter to remeasure(), which stores the height in
 * measured_. That height and maxBodyHeight_ go through SidebarPaneRules, and applyHeight() puts
 * the result on the body, the fade and the scroll bar together. The header keeps the whole summary
 * in fullSummary_ and recuts the label's text from it on each resize, so widening brings back
 * words that a narrow width had cut.
 */
#include "Widgets/SidebarPane.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "MorvaneAppRules/SidebarTopSectionRules.h"
#include "Theme/ThemeQt.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr int paneIconSide = 13;

// Two points below the widget's own font but never under 7: 11 gives 9, 8 gives 7. A font sized in
// pixels reports a point size of -1 and so also ends at 7.
QFont captionFont(const QWidget& widget) {
    QFont font = widget.font();
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 2));
    return font;
}

// Fades the body's last points into the sidebar's colour; it never takes the pointer.
class BottomFade final : public QWidget {
public:
    explicit BottomFade(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Both ends of the ramp share the window colour and differ only in alpha, so the fade
        // changes opacity and not hue. The palette is read at each paint, so no colour is kept
        // that could go stale.
        const QColor base = palette().color(QPalette::Window);
        QColor clear = base;
        clear.setAlphaF(0);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, clear);
        gradient.setColorAt(1, base);
        painter.fillRect(rect(), gradient);
    }
};

} // namespace

SidebarPaneHeader::SidebarPaneHeader(std::string icon, const QString& summary, QWidget* trailing,
                                     QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), iconLabel_(new QLabel(this)), summary_(new QLabel(this)),
      trailing_(trailing) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 10, 8, 10);
    row->setSpacing(8);
    iconLabel_->setFixedSize(paneIconSide, paneIconSide);
    row->addWidget(iconLabel_, 0, Qt::AlignVCenter);
    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(false);
    summary_->setFont(captionFont(*this));
    // Ignored keeps the label's text width out of the layout. The text is itself cut to the
    // label's width, so a width hint taken from it would feed back into the row.
    summary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    TextColours::followTextColour(*summary_, TextColours::Step::secondary);
    row->addWidget(summary_, 1, Qt::AlignVCenter);
    row->addSpacing(8);
    if (trailing_) row->addWidget(trailing_, 0, Qt::AlignVCenter | Qt::AlignRight);
    column->addLayout(row);
    column->addWidget(new HairlineDivider(Qt::Horizontal, this));
    setSummary(summary);
    paintIcon();
}

void SidebarPaneHeader::setIcon(std::string icon) {
    if (icon == icon_) return;
    icon_ = std::move(icon);
    paintIcon();
}

void SidebarPaneHeader::setSummary(const QString& summary) {
    // An equal summary is skipped only when the label already shows text, so an empty summary goes
    // through every time, including the constructor's first call.
    if (summary == fullSummary_ && !summary_->text().isEmpty()) return;
    fullSummary_ = summary;
    summary_->setToolTip(summary);
    summary_->setAccessibleName(summary);
    relayoutSummary();
}

void SidebarPaneHeader::relayoutSummary() {
    // At most two lines; the rest is cut with an ellipsis, so the trailing control keeps its
    // place at the right edge.
    const int width = std::max(20, summary_->contentsRect().width());
    // The text layout does not break at a newline character, so newlines become spaces and the
    // lines are broken by width alone.
    QString text = fullSummary_;
    text.replace('\n', ' ');
    QTextLayout layout(text, summary_->font());
    layout.beginLayout();
    QStringList lines;
    for (int i = 0; i < 2; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The second line takes everything from its start to the end of the text, not just what
        // fits, so that elidedText() sees the overflow and adds the ellipsis. The first line keeps
        // only its own part, without the space at the break.
        if (i == 1) {
            const QFontMetrics metrics(summary_->font());
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        } else {
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    summary_->setText(lines.join('\n'));
}

void SidebarPaneHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutSummary();
}

QString SidebarPaneHeader::summary() const {
    return fullSummary_;
}

void SidebarPaneHeader::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    paintIcon();
}

void SidebarPaneHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) paintIcon();
}

// The accent is baked into the pixmap, so a change of icon, palette or accent shows only after
// another call here. The device pixel ratio is read at the same moment.
void SidebarPaneHeader::paintIcon() {
    iconLabel_->setPixmap(
        SymbolIcons::tinted(icon_, paneIconSide, qColor(palette_.accent), devicePixelRatioF()));
}

SidebarPanePlaceholder::SidebarPanePlaceholder(QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 16, 20);
    // The whole width, so that a wrapped line is measured at the width it is drawn at.
    if (content) layout->addWidget(content);
}

SidebarPane::SidebarPane(std::string icon, const QString& summary, double maxBodyHeight, QWidget* trailing,
                         QWidget* content, QWidget* parent)
    : QWidget(parent), maxBodyHeight_(maxBodyHeight),
      header_(new SidebarPaneHeader(std::move(icon), summary, trailing, this)), body_(new QScrollArea(this)),
      content_(content ? content : new QWidget), fade_(nullptr) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setWidgetResizable(true);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    body_->viewport()->setAutoFillBackground(false);
    body_->setWidget(content_);
    // The content reports changes of its height, the body changes of its width, which the fade has
    // to follow.
    content_->installEventFilter(this);
    body_->installEventFilter(this);
    column->addWidget(body_);
    // A child of the scroll area and not of its content, so it stays at the bottom edge while the
    // content scrolls under it. It must exist before applyHeight(), which uses it unchecked.
    fade_ = new BottomFade(body_);
    fade_->hide();
    applyHeight();
}

void SidebarPane::setMaxBodyHeight(double maxBodyHeight) {
    if (maxBodyHeight == maxBodyHeight_) return;
    maxBodyHeight_ = maxBodyHeight;
    applyHeight();
}

double SidebarPane::bodyHeight() const {
    return SidebarPaneRules::bodyHeight(maxBodyHeight_, measured_);
}

bool SidebarPane::isClipped() const {
    return SidebarPaneRules::clipped(maxBodyHeight_, measured_);
}

// The filter only watches: it passes the base class's answer on, so the content and the body still
// get their events.
bool SidebarPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize ||
                                event->type() == QEvent::Show))
        remeasure();
    else if (watched == body_ && event->type() == QEvent::Resize)
        applyHeight();
    return QWidget::eventFilter(watched, event);
}

void SidebarPane::remeasure() {
    // The content's laid-out height at the body's width, exactly as reported.
    const int width = body_->viewport()->width();
    // Wrapping content grows as it narrows, so it is asked for its height at the viewport's width;
    // other content gives its size hint.
    const int height =
        content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    const double measured = std::max(0, height);
    // Setting the body's height can resize the content and lead back here. An unchanged
    // measurement ends that round.
    if (measured == measured_) return;
    measured_ = measured;
    applyHeight();
}

void SidebarPane::applyHeight() {
    const double height = bodyHeight();
    // Rounded to the nearest pixel, so 120.6 gives 121; a height that is zero, negative or not
    // finite closes the body. The resize this causes may call applyHeight() again through the
    // filter, but the same fixed height resizes nothing further.
    body_->setFixedHeight(std::isfinite(height) && height > 0 ? static_cast<int>(std::lround(height)) : 0);
    const bool clipped = isClipped();
    const int fade = static_cast<int>(SidebarPaneRules::fadeHeight);
    // In a body shorter than the fade, the strip starts at 0 and its lower part is cut off by the
    // body's edge.
    fade_->setGeometry(0, std::max(0, body_->height() - fade), body_->width(), fade);
    fade_->setVisible(clipped);
    fade_->raise();
    // Bounce only with something to scroll: the bar shows only then.
    body_->setVerticalScrollBarPolicy(clipped ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

} // namespace morvane
