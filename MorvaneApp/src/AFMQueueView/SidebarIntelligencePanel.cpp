/*
 * Draws the model-queue pane together with its badge, freeze switch, text box and request row.
 * Data takes one path: refresh() fetches both queues' snapshots in a coroutine, its completion
 * merges them into snapshot_, and render() sorts that into sections and hands each entry to
 * AFMRequestRow::update(). Search, palette and open/close changes call render() on the stored
 * snapshot without fetching. A second timer calls tick(), which rewrites only the status lines, so
 * times move between polls. Both timers run only while the pane is shown, and a late completion
 * reaches the panel through self_, which the destructor clears.
 */
#include "AFMQueueView/SidebarIntelligencePanel.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "AFMQueueView/AFMActivityMonitor.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SidebarPane.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Shared by the priority badge and the frozen switch, so both capsules are filled at the same
// strength.
constexpr double queueBadgeFillOpacity = 0.18;

// The length is passed along because a string_view need not end in a null byte.
QString queueText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Plain text is forced so that markup characters in a text are shown as typed. An invalid colour,
// such as QColor(), leaves the label's own text colour alone.
QLabel* queueLine(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

QFont queueSemibold(TextStyle style) {
    QFont font = TextStyles::font(style);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Rendered for the widget's device pixel ratio, so the symbol stays sharp on scaled screens; side
// is in logical pixels.
QPixmap queueSymbol(std::string_view symbol, int side, const QColor& colour, const QWidget& widget) {
    return SymbolIcons::tinted(symbol, side, colour, widget.devicePixelRatioF());
}

QColor queueTint(AFMQueueRules::Tint tint, const AppPalette& palette) {
    switch (tint) {
    case AFMQueueRules::Tint::secondary:
        return TextColours::secondary();
    case AFMQueueRules::Tint::success:
        return TextColours::resolved(palette.success);
    case AFMQueueRules::Tint::active:
        return TextColours::resolved(palette.active);
    case AFMQueueRules::Tint::accent:
        return TextColours::resolved(palette.accent);
    }
    // Reached only by a value outside the enumerators, since each listed case returns.
    return TextColours::secondary();
}

// A heading of the detail column, "Working on" or "Output".
QLabel* queueHeading(const char* text, QWidget* parent) {
    auto* label = queueLine(QString::fromUtf8(text), queueSemibold(TextStyle::caption2),
                            TextColours::secondary(), parent);
    label->setContentsMargins(0, 2, 0, 0);
    return label;
}

// The header of a row is one button over its whole rectangle; it draws nothing itself.
class QueueRowHeader final : public QAbstractButton {
public:
    // Tab focus only: a mouse click toggles the row without moving the keyboard focus to it, while
    // the keyboard can still reach and press it.
    explicit QueueRowHeader(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The layout inside decides the size. With the fixed vertical policy this hint is the header's
    // exact height, so it follows the title, icon and badge.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an empty body is needed; the child labels
    // paint themselves.
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

PriorityBadge::PriorityBadge(AFMRequestQueue::Priority priority, const AppPalette& palette, QWidget* parent)
    : QWidget(parent), priority_(priority), palette_(palette) {
    setFont(queueSemibold(TextStyle::caption2));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The initialisers have already stored this priority and palette, so in setPriority() only the
    // text, still empty, differs and carries the call past its early return.
    setPriority(priority, palette);
}

void PriorityBadge::setPriority(AFMRequestQueue::Priority priority, const AppPalette& palette) {
    const QString text = queueText(AFMRequestQueue::label(priority));
    if (priority == priority_ && palette == palette_ && text == text_) return;
    priority_ = priority;
    palette_ = palette;
    text_ = text;
    // The width depends on the label's text, so the layout has to ask for the size again; update()
    // alone would repaint at the old width.
    updateGeometry();
    update();
}

QColor PriorityBadge::tint() const {
    return queueTint(AFMQueueRules::priorityTint(priority_), palette_);
}

QSize PriorityBadge::sizeHint() const {
    const QFontMetrics metrics(font());
    // Leaves 8 pixels at each side and 3 above and below: a text 40 wide in a font 14 high gives a
    // badge of 56 by 20.
    return {metrics.horizontalAdvance(text_) + 16, metrics.height() + 6};
}

void PriorityBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the smoothed edge inside the widget. A badge 20 high gives an
    // area 19 high, and the radius of 9.5 makes both ends full half circles.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor colour = tint();
    QPainterPath capsule;
    capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
    painter.fillPath(capsule, TextColours::withOpacity(colour, queueBadgeFillOpacity));
    painter.setPen(colour);
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

AFMFreezeButton::AFMFreezeButton(const AppPalette& palette, QWidget* parent)
    : QAbstractButton(parent), palette_(palette) {
    setObjectName(QStringLiteral("freezeButton"));
    QFont font = TextStyles::font(TextStyle::caption);
    font.setWeight(QFont::Medium);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Set to the opposite first, so that setFrozen(false) gets past its equality check and fills
    // in the text, tooltip and accessible name.
    frozen_ = true;
    setFrozen(false);
}

void AFMFreezeButton::setFrozen(bool frozen) {
    // One click can arrive here twice, from toggleFreeze() and from the panel's reader of the
    // monitor; the second call with the same state ends here.
    if (frozen == frozen_) return;
    frozen_ = frozen;
    setText(queueText(AFMQueueRules::freezeLabel(frozen)));
    setToolTip(queueText(AFMQueueRules::freezeHelp(frozen)));
    setAccessibleName(text());
    updateGeometry();
    update();
}

void AFMFreezeButton::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    update();
}

QSize AFMFreezeButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int icon = metrics.height();
    // The wider word, so the switch does not jump when it changes.
    const int word = std::max(metrics.horizontalAdvance(QStringLiteral("Freeze")),
                              metrics.horizontalAdvance(QStringLiteral("Frozen")));
    // Padding 8, icon, gap 4, word, padding 8. With a font 14 high and the wider word 40 wide this
    // is 74 by 20.
    return {8 + icon + 4 + word + 8, metrics.height() + 6};
}

void AFMFreezeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor frozenColour = TextColours::resolved(palette_.frozen);
    const QColor foreground = frozen_ ? frozenColour : TextColours::secondary(*this);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (frozen_) {
        QPainterPath capsule;
        capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
        painter.fillPath(capsule, TextColours::withOpacity(frozenColour, queueBadgeFillOpacity));
    }
    const QFontMetrics metrics(font());
    // Drawn 2 pixels smaller than the space sizeHint() reserves for the icon.
    const int icon = metrics.height() - 2;
    const int textWidth = metrics.horizontalAdvance(text());
    const int total = icon + 4 + textWidth;
    // Icon and word are centred as one group. In a switch 74 wide, an icon of 12 and a word of 36
    // make 52, so the icon starts at 11 and the word at 27.
    int x = (width() - total) / 2;
    painter.drawPixmap(QRect(x, (height() - icon) / 2, icon, icon),
                       queueSymbol("snowflake", icon, foreground, *this));
    x += icon + 4;
    painter.setPen(foreground);
    painter.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    // The switch paints itself entirely, so keyboard focus shows only through this outline.
    if (hasFocus()) {
        painter.setPen(QPen(TextColours::withOpacity(foreground, 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    }
}

AFMTextBox::AFMTextBox(bool primary, QWidget* parent)
    : QWidget(parent), scroll_(new QScrollArea(this)), label_(new QLabel) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(0);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));

    // The row uses the primary step for its Output box and the secondary one for the prompt
    // detail.
    TextColours::followTextColour(*label_,
                                  primary ? TextColours::Step::primary : TextColours::Step::secondary);
    label_->setAutoFillBackground(false);
    // The scroll area takes ownership of the label here, which is why the label was made without a
    // parent.
    scroll_->setWidget(label_);
    // The label is sized here, to the width and the text: a word-wrapped label left to the
    // scroll area asks for more height than its lines take.
    scroll_->setWidgetResizable(false);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport and the scroll area stay unfilled so that the rounded box painted by
    // paintEvent() shows behind the text.
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    layout->addWidget(scroll_);
    // The height is set by fitHeight() alone; the layout may change only the width.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void AFMTextBox::setText(const QString& text) {
    // Each render passes the text again, so an unchanged one skips the measuring. A box given an
    // empty text at first also stops here and gets its height from its first resize.
    if (text == label_->text()) return;
    label_->setText(text);
    fitHeight();
}

QString AFMTextBox::text() const {
    return label_->text();
}

void AFMTextBox::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wraps the text differently, so the height is worked out again. Setting that
    // height can cause another resize event, which the early return in fitHeight() brings to an
    // end.
    fitHeight();
}

void AFMTextBox::fitHeight() {
    // As tall as the text at this width, up to the box's limit, past which it scrolls with its
    // bar beside the text.
    // Measured by the font, not the label, whose answer never drops below a height it was
    // once given.
    const auto measure = [this](int textWidth) {
        // The rectangle's height of 1 << 20 is only room to measure in, far beyond the box's
        // limit, so the width alone shapes the result.
        return QFontMetrics(label_->font())
            .boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, label_->text())
            .height();
    };
    // 16 is the left and right margin of 8 each. The lower bound of 1 keeps the measuring width
    // positive before the box has a real size.
    const int inner = std::max(1, width() - 16);
    int textWidth = inner;
    int needed = measure(textWidth);
    const bool scrolls = needed > AFMQueueRules::textBoxMaxHeight;
    if (scrolls) {
        // The bar takes width from the text, so the lines wrap anew and must be measured again. In
        // a box 236 wide, inner is 220; with a bar 15 wide the text is laid out at 205.
        textWidth = std::max(1, inner - scroll_->verticalScrollBar()->sizeHint().width());
        needed = measure(textWidth);
    }
    // The choice made above is fixed as on or off. Left to decide by itself, the scroll area could
    // show a bar for which no width was set aside.
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // The label gets the full text height even when the box is shorter, and that difference is
    // what scrolls. An empty text still gets a height of 1.
    label_->setFixedSize(textWidth, std::max(needed, 1));
    const int shown = std::min(std::max(needed, 1), AFMQueueRules::textBoxMaxHeight);
    // Stops the cycle of setting a height, getting a resize event and coming back here. The label
    // has been sized by now, so a change of width alone is not lost.
    if (scroll_->height() == shown && height() == shown + 16) return;
    scroll_->setFixedHeight(shown);
    // Adds the top and bottom margins: with a limit of 120, a text needing 165 shows 120 in a box
    // 136 high, and one needing 30 gets a box of 46.
    setFixedHeight(shown + 16);
}

void AFMTextBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(box, qColor(AppTheme::background()));
}

// Builds every widget once, without request data; the first update() fills them in. A click
// changes nothing in the row itself: it calls onToggle, and the panel answers with an update()
// carrying the new open state.
AFMRequestRow::AFMRequestRow(const AppPalette& palette, std::function<void()> onToggle, QWidget* parent)
    : QWidget(parent), palette_(palette), header_(new QueueRowHeader(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);

    auto* line = new QHBoxLayout(header_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    iconFrame_ = new QWidget(header_);
    // The fixed width keeps the titles aligned whether the 14-pixel symbol or the 12-pixel spinner
    // is shown.
    iconFrame_->setFixedWidth(16);
    auto* iconStack = new QHBoxLayout(iconFrame_);
    iconStack->setContentsMargins(0, 0, 0, 0);
    iconLabel_ = new QLabel(iconFrame_);
    iconLabel_->setAlignment(Qt::AlignCenter);
    iconStack->addWidget(iconLabel_);
    spinner_ = new BusySpinner(12, {}, iconFrame_);
    iconStack->addWidget(spinner_, 0, Qt::AlignCenter);
    line->addWidget(iconFrame_);
    title_ = new ElidedLineLabel(Qt::ElideRight, header_, true);
    title_->setFont(TextStyles::font(TextStyle::callout));
    title_->setObjectName(QStringLiteral("requestTitle"));
    // Ignoring the width hint lets a long title shrink and be elided instead of pushing the cloud,
    // badge and chevron out of the row.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(title_, 1);
    line->addSpacing(8);
    cloud_ = new QLabel(header_);
    cloud_->setToolTip(queueText(AFMQueueRules::cloudHelp));
    line->addWidget(cloud_);
    // This priority only fills the badge until the first update() sets the request's own.
    badge_ = new PriorityBadge(AFMRequestQueue::Priority::background, palette_, header_);
    line->addWidget(badge_);
    chevron_ = new QLabel(header_);
    chevron_->setFixedSize(12, 12);
    chevron_->setAlignment(Qt::AlignCenter);
    line->addWidget(chevron_);
    connect(header_, &QAbstractButton::clicked, this, [onToggle = std::move(onToggle)] {
        if (onToggle) onToggle();
    });
    column->addWidget(header_);

    detail_ = new QWidget(this);
    detail_->setObjectName(QStringLiteral("requestDetail"));
    auto* details = new QVBoxLayout(detail_);
    details->setContentsMargins(0, 2, 0, 0);
    details->setSpacing(8);
    auto* divider = new HairlineDivider(Qt::Horizontal, detail_);
    auto* dividerHolder = new QWidget(detail_);
    auto* dividerLayout = new QVBoxLayout(dividerHolder);
    dividerLayout->setContentsMargins(0, 10, 0, 2);
    dividerLayout->addWidget(divider);
    details->addWidget(dividerHolder);

    auto* statusRow = new QWidget(detail_);
    auto* statusLine = new QHBoxLayout(statusRow);
    statusLine->setContentsMargins(0, 0, 0, 0);
    statusLine->setSpacing(6);
    statusIcon_ = new QLabel(statusRow);
    statusLine->addWidget(statusIcon_);
    status_ = queueLine({}, TextStyles::font(TextStyle::caption), QColor(), statusRow);
    status_->setObjectName(QStringLiteral("requestStatus"));
    statusLine->addWidget(status_, 1);
    details->addWidget(statusRow);

    cloudLine_ = queueLine(queueText(AFMQueueRules::cloudLine), TextStyles::font(TextStyle::caption),
                           TextColours::secondary(), detail_);
    cloudLine_->setWordWrap(true);
    details->addWidget(cloudLine_);
    explanation_ = queueLine({}, TextStyles::font(TextStyle::caption), TextColours::secondary(), detail_);
    explanation_->setObjectName(QStringLiteral("priorityExplanation"));
    explanation_->setWordWrap(true);
    details->addWidget(explanation_);
    details->addWidget(queueHeading("Working on", detail_));
    detailBox_ = new AFMTextBox(false, detail_);
    detailBox_->setObjectName(QStringLiteral("detailBox"));
    details->addWidget(detailBox_);
    outputHeading_ = queueHeading("Output", detail_);
    details->addWidget(outputHeading_);
    outputBox_ = new AFMTextBox(true, detail_);
    outputBox_->setObjectName(QStringLiteral("outputBox"));
    details->addWidget(outputBox_);
    // Matches expanded_, which starts false; update() shows the column when the row is opened.
    detail_->hide();
    column->addWidget(detail_);
    // The hint is the upper limit on the height, so spare room in a section does not stretch the
    // rows.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

// Takes the whole state of one entry and renews only what depends on a change where redrawing
// costs something. The name hides QWidget::update(), so a plain repaint request inside this class
// needs the QWidget:: prefix.
void AFMRequestRow::update(const AFMQueueRules::Row& row, bool expanded, Date now) {
    // kind_ starts as history, so without built_ a new history row would look unchanged and get no
    // icon, fading or chevron.
    const bool kindChanged = !built_ || row.kind != kind_;
    request_ = row.request;
    kind_ = row.kind;
    position_ = row.position;
    built_ = true;
    title_->setText(QString::fromStdString(AFMQueueRules::title(request_)));
    cloud_->setVisible(request_.isCloud);
    if (request_.isCloud)
        cloud_->setPixmap(
            queueSymbol("cloud", TextStyles::pixels(TextStyle::caption), TextColours::secondary(), *this));
    badge_->setPriority(request_.priority, palette_);
    if (kindChanged) {
        renderIcon();
        // History rows are drawn faded: their header line, since an effect over the text boxes'
        // scroll areas draws their text twice.
        if (kind_ == Kind::history) {
            // The header owns its effect: setting another one, or null, deletes the one before. A
            // row that goes from waiting to history is faded here, and the other kinds have theirs
            // removed.
            auto* effect = new QGraphicsOpacityEffect(header_);
            effect->setOpacity(AFMQueueRules::rowOpacity(kind_));
            header_->setGraphicsEffect(effect);
        } else {
            header_->setGraphicsEffect(nullptr);
        }
    }
    // kindChanged is part of the test so that the first update draws the chevron of a closed row
    // too, where expanded equals the initial false.
    if (expanded != expanded_ || kindChanged) {
        expanded_ = expanded;
        renderChevron();
        detail_->setVisible(expanded_);
    }
    cloudLine_->setVisible(request_.isCloud);
    explanation_->setText(queueText(AFMQueueRules::priorityExplanation(request_.priority)));
    detailBox_->setText(QString::fromStdString(AFMQueueRules::detailText(request_)));
    const std::optional<std::string> output = AFMQueueRules::outputText(request_);
    // A missing output differs from an empty one: only a missing one hides the heading and the
    // box. The box's text is then cleared as well, so no earlier output stays in it.
    hasOutput_ = output.has_value();
    outputHeading_->setVisible(output.has_value());
    outputBox_->setVisible(output.has_value());
    outputBox_->setText(output ? QString::fromStdString(*output) : QString());
    // Comes last because the status line is built from the request, kind and position stored
    // above.
    tick(now);
}

void AFMRequestRow::tick(Date now) {
    status_->setText(QString::fromStdString(AFMQueueRules::statusText(request_, kind_, position_, now)));
}

void AFMRequestRow::renderIcon() {
    const int side = 14;
    // Spinner and symbol share one frame and exactly one of them is visible, chosen by the kind.
    spinner_->setVisible(kind_ == Kind::running);
    iconLabel_->setVisible(kind_ != Kind::running);
    // Colours are put into the pixmaps here and redrawn only when the kind changes, which is why a
    // new palette makes the panel build its rows again.
    QColor colour = TextColours::secondary();
    if (kind_ == Kind::waiting) colour = TextColours::resolved(palette_.attention);
    if (kind_ != Kind::running)
        iconLabel_->setPixmap(queueSymbol(AFMQueueRules::rowSymbol(kind_), side, colour, *this));

    QColor statusColour = TextColours::secondary();
    if (kind_ == Kind::running) statusColour = TextColours::resolved(palette_.accent);
    if (kind_ == Kind::waiting) statusColour = TextColours::resolved(palette_.attention);
    statusIcon_->setPixmap(queueSymbol(AFMQueueRules::statusSymbol(kind_),
                                       TextStyles::pixels(TextStyle::caption), statusColour, *this));
}

void AFMRequestRow::renderChevron() {
    const int side = 10;
    // Starts from the unturned symbol each time, so repeated opening and closing does not add up
    // turns or blur the pixmap.
    QPixmap pixmap = queueSymbol("chevron.right", side, TextColours::tertiary(), *this);
    // A quarter turn about its centre when open.
    if (expanded_) pixmap = pixmap.transformed(QTransform().rotate(90), Qt::SmoothTransformation);
    chevron_->setPixmap(pixmap);
}

QString AFMRequestRow::titleText() const {
    return title_->text();
}
QString AFMRequestRow::statusText() const {
    return status_->text();
}
QString AFMRequestRow::detailText() const {
    return detailBox_->text();
}
QString AFMRequestRow::outputText() const {
    return hasOutput_ ? outputBox_->text() : QString();
}
bool AFMRequestRow::showsCloud() const {
    // Asks about visibility relative to the row, so the answer holds even while the pane itself is
    // hidden.
    return cloud_->isVisibleTo(this);
}

SidebarIntelligencePanel::SidebarIntelligencePanel(AFMActivityMonitor& afm, const AppPalette& palette,
                                                   std::function<Date()> now, QWidget* parent)
    : QWidget(parent), afm_(afm), palette_(palette), now_(std::move(now)),
      freeze_(new AFMFreezeButton(palette)), layout_(new QVBoxLayout(this)), poll_(new QTimer(this)),
      tick_(new QTimer(this)), self_(std::make_shared<SidebarIntelligencePanel*>(this)) {
    setObjectName(QStringLiteral("intelligencePanel"));
    // The default clock keeps a reference to the monitor, one more reason why the monitor has to
    // outlive the panel.
    if (!now_) now_ = [&afm] { return afm.now(); };
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    connect(freeze_, &QAbstractButton::clicked, this, [this] { toggleFreeze(); });

    // Single shot, restarted when an answer arrives: the interval runs from an answer to the next
    // question, so slow queues are not asked again while still answering.
    poll_->setSingleShot(true);
    poll_->setTimerType(Qt::PreciseTimer);
    poll_->setInterval(AFMQueueRules::pollMilliseconds);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
    tick_->setInterval(AFMQueueRules::tickMilliseconds);
    connect(tick_, &QTimer::timeout, this, [this] { tick(); });

    loading_ = new SidebarPanePlaceholder(new BusySpinner(16), this);
    loading_->setObjectName(QStringLiteral("queueLoading"));
    // Shown until the first snapshot is read; the empty state and the sections start hidden and
    // render() then picks one of them.
    layout_->addWidget(loading_);

    auto* emptyColumn = new QWidget;
    auto* emptyLayout = new QVBoxLayout(emptyColumn);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    emptyLayout->setSpacing(8);
    // The column keeps its spacing however tall the pane makes it.
    emptyLayout->addStretch(1);
    emptyIcon_ = new QLabel(emptyColumn);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon_);
    emptyTitle_ = queueLine({}, TextStyles::font(TextStyle::headline), QColor(), emptyColumn);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle_);
    emptyMessage_ =
        queueLine({}, TextStyles::font(TextStyle::caption), TextColours::secondary(), emptyColumn);
    emptyMessage_->setAlignment(Qt::AlignCenter);
    emptyMessage_->setWordWrap(true);
    emptyMessage_->setMaximumWidth(280);
    // No alignment in the column: an aligned item gets its hint's height, too short for the
    // wrapped lines at the sidebar's width.
    emptyLayout->addWidget(emptyMessage_);
    emptyLayout->addStretch(1);
    empty_ = new SidebarPanePlaceholder(emptyColumn, this);
    empty_->setObjectName(QStringLiteral("queueEmpty"));
    empty_->hide();
    layout_->addWidget(empty_);

    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("queueSections"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(8, 0, 8, 12);
    column->setSpacing(16);
    running_ = makeSection(column, "Running");
    waiting_ = makeSection(column, "Waiting");
    history_ = makeSection(column, "History");
    content_->hide();
    layout_->addWidget(content_);

    // The switch follows the monitor, whoever froze the queues.
    frozenReader_ = std::make_unique<TrackedReader>(afm_.mainExecutor(), [this] {
        const bool frozen = afm_.frozen();
        // freeze_ turns null when its header is deleted with the switch inside, so each use of it
        // is checked.
        if (freeze_) freeze_->setFrozen(frozen);
    });
    // Nothing is loaded yet, so this ends at render()'s loaded_ check and leaves the spinner in
    // place.
    render();
}

// Clears the pointer behind self_ first: a fetch completion that comes later finds it null or
// expired and returns without touching the panel. The coroutine itself is not cancelled.
SidebarIntelligencePanel::~SidebarIntelligencePanel() {
    *self_ = nullptr;
    // The reader's callback uses the monitor and the switch, so it is ended before the switch can
    // be deleted below.
    frozenReader_.reset();
    // The switch may live in the header, which the pane frame deletes on its own schedule.
    if (freeze_ && !freeze_->parent()) delete freeze_;
}

SidebarIntelligencePanel::Section SidebarIntelligencePanel::makeSection(QVBoxLayout* parent,
                                                                        const char* title) {
    Section section;
    section.widget = new QWidget(content_);
    // "Running" gives the object name "runningSection", while the title below is drawn as
    // "RUNNING".
    section.widget->setObjectName(QString::fromUtf8(title).toLower() + QStringLiteral("Section"));
    section.rows = new QVBoxLayout(section.widget);
    section.rows->setContentsMargins(0, 0, 0, 0);
    section.rows->setSpacing(2);
    section.title = queueLine(QString::fromUtf8(title).toUpper(), queueSemibold(TextStyle::caption2),
                              TextColours::secondary(), section.widget);
    section.title->setObjectName(QStringLiteral("sectionHeader"));
    // The title is the layout's first item and is never removed; render() takes out and appends
    // only rows, so it stays on top.
    section.rows->addWidget(section.title);
    parent->addWidget(section.widget);
    section.widget->hide();
    return section;
}

void SidebarIntelligencePanel::attachHeader(SidebarPaneHeader* header) {
    // The header is not owned, and each render writes to it, so it must stay alive until it is
    // replaced or detached with null.
    header_ = header;
    if (header_) header_->setSummary(summaryText());
}

// Filters the stored snapshot again without asking the queues. Rows that no longer match are
// deleted, but their ids stay in expanded_, so an opened row comes back open when the search is
// cleared.
void SidebarIntelligencePanel::setQuery(const std::string& query) {
    if (query == query_) return;
    query_ = query;
    render();
}

void SidebarIntelligencePanel::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    if (freeze_) freeze_->setAppPalette(palette);
    // The rows take their colours when made: make them again, once.
    for (auto& [id, row] : rows_)
        delete row;
    // Both containers point at the rows just deleted, and render() walks them, so they must be
    // emptied before it runs. expanded_ is kept, so the new rows open as before.
    rows_.clear();
    order_.clear();
    render();
}

QString SidebarIntelligencePanel::summaryText() const {
    // Counts from the whole snapshot, not from the rows the search leaves.
    return QString::fromStdString(AFMQueueRules::footerSummary(snapshot_));
}

Date SidebarIntelligencePanel::shownNow() const {
    return freezeMoment_.shownNow(now_());
}

void SidebarIntelligencePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A pane shown again while frozen starts its freeze moment over at its first poll.
    refresh();
    // Started again at each showing, since hideEvent() stops it. If a fetch from before the hiding
    // is still running, the refresh above does nothing and that fetch's completion starts the
    // poll.
    tick_->start();
}

void SidebarIntelligencePanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A fetch already under way still stores its snapshot and renders, but finds the pane hidden
    // and does not start the poll again.
    poll_->stop();
    tick_->stop();
}

bool SidebarIntelligencePanel::polling() const {
    return poll_->isActive();
}

void SidebarIntelligencePanel::refresh() {
    // One fetch at a time. A call during a fetch is dropped, not queued, because the running one
    // will deliver a snapshot anyway.
    if (fetching_) return;
    fetching_ = true;
    ++fetches_;
    // The completion holds only a weak pointer, so a pending fetch does not stand in the way of
    // the panel's destruction.
    std::weak_ptr<SidebarIntelligencePanel*> weak = self_;
    // Spawned on the main executor, where the completion also runs, so it may change members and
    // widgets directly.
    asio::co_spawn(afm_.mainExecutor()->asioExecutor(), ModelRequestQueues::snapshots(afm_.queues()),
                   [weak](std::exception_ptr error, ModelRequestQueues::Snapshots pair) {
                       const auto alive = weak.lock();
                       if (!alive || !*alive) return;
                       SidebarIntelligencePanel& self = **alive;
                       // Cleared before the result is looked at, so a failed read does not block
                       // the next one.
                       self.fetching_ = false;
                       if (error) {
                           // On failure the last snapshot and its rows stay, or the spinner if
                           // nothing has loaded yet, and the poll below tries again.
                           logDroppedError(LogCategory::store, "Could not read the model queues", error);
                       } else {
                           self.snapshot_ = AFMQueueRules::merged(pair.local, pair.cloud);
                           // Must come before render(), which takes the time for the status lines
                           // from the freeze moment through shownNow().
                           self.freezeMoment_.afterPoll(self.afm_.frozen(), self.now_());
                           self.loaded_ = true;
                           self.render();
                       }
                       // The only place that starts the poll timer, after success and failure
                       // alike, so polling goes on as long as the pane is visible.
                       if (self.isVisible()) self.poll_->start();
                   });
}

void SidebarIntelligencePanel::toggleFreeze() {
    const bool wasFrozen = afm_.frozen();
    // Takes the state from before the click, so the moment is noted before the monitor is changed.
    freezeMoment_.toggled(wasFrozen, now_());
    afm_.setFrozen(!wasFrozen);
    // Sets the switch at once instead of waiting for the reader, whose later call with the same
    // state has no effect.
    if (freeze_) freeze_->setFrozen(!wasFrozen);
    // Makes the shown times stand still or move on right at the click, without waiting for the
    // next timer tick.
    tick();
}

void SidebarIntelligencePanel::toggle(const std::string& traceID) {
    // erase() returns how many ids it removed: 1 means the row was open and is now closed, 0 means
    // it was closed, so its id is added.
    if (!expanded_.erase(traceID)) expanded_.insert(traceID);
    render();
}

void SidebarIntelligencePanel::tick() {
    // Read once, so all rows are measured against the same moment.
    const Date now = shownNow();
    for (AFMRequestRow* row : order_)
        row->tick(now);
}

// Brings the widgets in line with snapshot_, query_ and expanded_. Rows are matched by trace id
// and reused, so a poll does not disturb an open row's scroll position or selection while its text
// is unchanged.
void SidebarIntelligencePanel::render() {
    if (header_) header_->setSummary(summaryText());
    if (!loaded_) return;
    if (loading_) {
        // A snapshot, once there, is never taken away: the spinner's part is over.
        layout_->removeWidget(loading_);
        delete loading_;
        // Null marks the spinner as gone, both for this check and for showsSpinner().
        loading_ = nullptr;
    }
    const SearchQuery query(query_);
    const std::vector<AFMQueueRules::Section> sections = AFMQueueRules::sections(snapshot_, query);
    if (sections.empty()) {
        const AFMQueueRules::EmptyState state = AFMQueueRules::emptyState(query);
        // Kept as text for emptySymbol(), since the label holds only the finished pixmap.
        emptySymbol_ = queueText(state.symbol);
        emptyIcon_->setPixmap(
            queueSymbol(state.symbol, TextStyles::pixels(TextStyle::title), TextColours::secondary(), *this));
        emptyTitle_->setText(queueText(state.title));
        emptyMessage_->setText(queueText(state.message));
    }
    empty_->setVisible(sections.empty());
    // Exactly one of the empty state and the sections is visible once a snapshot has been read.
    content_->setVisible(!sections.empty());

    const Date now = shownNow();
    // Rows are claimed out of kept one by one and what remains is deleted at the end. With a, b
    // and c kept and b and d shown, b is reused, d is made, a and c are deleted, and the order is
    // b, d.
    std::map<std::string, AFMRequestRow*> kept = std::move(rows_);
    // A moved-from map may hold anything, so it is emptied explicitly before being filled again.
    rows_.clear();
    std::vector<AFMRequestRow*> order;
    // Takes all old rows out of the layouts, so that appending them below gives the new order.
    // Each row is tried in each section, because removing a widget a layout does not hold has no
    // effect. The rows themselves stay alive, and order_ still lists them.
    for (Section* section : {&running_, &waiting_, &history_}) {
        section->widget->hide();
        for (AFMRequestRow* row : order_)
            section->rows->removeWidget(row);
    }
    for (const AFMQueueRules::Section& shown : sections) {
        // A kind that is neither running nor waiting goes to History.
        Section& section = shown.kind == AFMQueueRules::RowKind::running   ? running_
                           : shown.kind == AFMQueueRules::RowKind::waiting ? waiting_
                                                                           : history_;
        section.widget->show();
        for (const AFMQueueRules::Row& entry : shown.rows) {
            const std::string id = entry.request.traceID();
            AFMRequestRow* row = nullptr;
            if (auto found = kept.find(id); found != kept.end()) {
                row = found->second;
                // Marks the row as still in use, which spares it from the deletion after the loop.
                kept.erase(found);
                // Reparenting hides a row and takes its focus: only a row that changed section.
                if (row->parentWidget() != section.widget) row->setParent(section.widget);
            } else {
                row = new AFMRequestRow(
                    palette_, [this, id] { toggle(id); }, section.widget);
                row->setObjectName(QString::fromStdString(id));
            }
            row->update(entry, expanded_.contains(id), now);
            section.rows->addWidget(row);
            // Needed for new and moved rows: a child added to a parent that is already visible
            // stays hidden until it is shown.
            row->show();
            rows_[id] = row;
            order.push_back(row);
        }
    }
    for (auto& [id, row] : kept)
        delete row;
    // Replaced only now because the removal loop above needed the old list; from here on it names
    // no deleted row.
    order_ = std::move(order);
}

std::vector<AFMRequestRow*> SidebarIntelligencePanel::rows() const {
    // A copy of the list, but the rows still belong to the panel: a later render or palette change
    // may delete them.
    return order_;
}

AFMRequestRow* SidebarIntelligencePanel::row(const std::string& traceID) const {
    const auto found = rows_.find(traceID);
    return found == rows_.end() ? nullptr : found->second;
}

std::vector<QString> SidebarIntelligencePanel::sectionTitles() const {
    std::vector<QString> titles;
    for (const Section* section : {&running_, &waiting_, &history_})
        if (section->widget->isVisibleTo(this)) titles.push_back(section->title->text());
    return titles;
}

bool SidebarIntelligencePanel::showsEmptyState() const {
    return empty_->isVisibleTo(this);
}

QString SidebarIntelligencePanel::emptyTitle() const {
    // Holds the words of the last empty state even after rows have appeared, and nothing before
    // the first one, so showsEmptyState() tells whether they are on show. emptyMessage() works
    // alike.
    return emptyTitle_->text();
}

QString SidebarIntelligencePanel::emptyMessage() const {
    return emptyMessage_->text();
}

bool SidebarIntelligencePanel::showsSpinner() const {
    // True until the first snapshot is read successfully, failed reads included, and false for
    // good after that.
    return loading_ != nullptr;
}

} // namespace morvane
