/*
 * Builds the control pane's rows, bars, meters and cards from the values handed to them, with
 * ControlPaneRules choosing many of the texts and tints. File-local helpers make the labels,
 * symbols and buttons; the classes assemble these in their constructors and are refreshed through
 * update or setter calls, so the outer widget stays. How much is redone varies: info and lock rows
 * rewrite their labels, a meter repaints, and a virtual machine row makes its lines again when its
 * data changed. Clicks leave through std::function members that are tested before the call. Child
 * widgets belong to their Qt parents, and the pointers kept here are for access only.
 */
#include "ControlPane/ControlPaneRows.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QString controlPaneText(const std::string& text) {
    return QString::fromStdString(text);
}

// Makes a symbol of size `side` centred in a fixed width of `column`, so that rows given the same
// column start their titles at the same place. The name is kept as a property for
// controlPaneRetint to compare with. The tint is not recorded here, so the first retint with a
// valid colour draws the pixmap again.
QLabel* controlPaneSymbol(const std::string& symbol, const QColor& colour, int side, int column,
                          QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedWidth(column);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QStringLiteral("symbol"));
    label->setPixmap(SymbolIcons::tinted(symbol, side, colour, parent ? parent->devicePixelRatioF() : 1.0));
    label->setProperty("symbol", controlPaneText(symbol));
    return label;
}

// Draws the symbol again only when it or its colour changed.
void controlPaneRetint(QLabel& label, const std::string& symbol, const QColor& colour, int side) {
    // The label's own dynamic properties are the record of what it shows. Both must be written
    // whenever the pixmap is, or a later call would skip a needed redraw.
    const QString name = controlPaneText(symbol);
    if (label.property("symbol").toString() == name && label.property("tint").value<QColor>() == colour)
        return;
    label.setPixmap(SymbolIcons::tinted(symbol, side, colour, label.devicePixelRatioF()));
    label.setProperty("symbol", name);
    label.setProperty("tint", colour);
}

QLabel* controlPaneCaption(const QString& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    // An invalid colour means "leave the text colour alone", which is how callers ask for the
    // ordinary one.
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

// The title over its second line, the title losing its middle when it does not fit.
ControlTitleBlock controlPaneTitleBlock(const std::string& title, const std::optional<std::string>& subtitle,
                                        TextStyle titleStyle, const QColor& titleColour, QWidget* parent) {
    // The returned struct holds plain pointers. The block is owned by `parent` and the two labels
    // by the block, so copies of the struct stay usable for as long as the block exists.
    ControlTitleBlock out;
    out.block = new QWidget(parent);
    auto* column = new QVBoxLayout(out.block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    out.title = new ElidedLineLabel(Qt::ElideMiddle, out.block);
    out.title->setObjectName(QStringLiteral("title"));
    out.title->setFont(TextStyles::font(titleStyle));
    if (titleColour.isValid()) out.title->setColour(titleColour);
    column->addWidget(out.title);
    out.subtitle = new ElidedLineLabel(Qt::ElideRight, out.block);
    out.subtitle->setObjectName(QStringLiteral("subtitle"));
    out.subtitle->setFont(TextStyles::font(TextStyle::caption2));
    out.subtitle->setColour(TextColours::secondary());
    column->addWidget(out.subtitle);
    // With the Ignored policy the layout disregards the block's width hint, so a long title is cut
    // short instead of widening the whole row.
    out.block->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    out.set(title, subtitle);
    return out;
}

QToolButton* controlPaneButton(const QString& text, const std::string& symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAutoRaise(true);
    button->setFont(TextStyles::font(TextStyle::caption));
    button->setCursor(Qt::PointingHandCursor);
    // An empty symbol name asks for a button with text only, as the Release button does.
    if (!symbol.empty()) {
        button->setIcon(SymbolIcons::icon(symbol));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    } else {
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    return button;
}

// A filled 8-point circle.
class ControlPaneDot final : public QWidget {
public:
    ControlPaneDot(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
        setFixedSize(8, 8);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(rect());
    }

private:
    QColor colour_;
};

} // namespace

// Writes both lines but touches a label's text only when it differs, so a refresh with the same
// values sets no text again. An absent second line and an empty one are treated alike: both hide
// the subtitle.
void ControlTitleBlock::set(const std::string& text, const std::optional<std::string>& second) {
    const QString shown = controlPaneText(text);
    if (title->text() != shown) title->setText(shown);
    const bool hasSecond = second && !second->empty();
    if (hasSecond && subtitle->text() != controlPaneText(*second))
        subtitle->setText(controlPaneText(*second));
    // Hidden, not emptied: an empty second line would still take its height.
    subtitle->setVisible(hasSecond);
}

// Translates a rule's tint into a colour of the current palette. The secondary tint has no palette
// entry here and leaves the switch for the shared secondary text colour, as would a value outside
// the enumeration.
QColor controlTintColour(const AppPalette& palette, ControlPaneRules::Tint tint) {
    using ControlPaneRules::Tint;
    switch (tint) {
    case Tint::accent:
        return qColor(palette.accent);
    case Tint::attention:
        return qColor(palette.attention);
    case Tint::success:
        return qColor(palette.success);
    case Tint::paused:
        return qColor(palette.paused);
    case Tint::danger:
        return qColor(palette.danger);
    case Tint::secondary:
        break;
    }
    return TextColours::secondary();
}

QWidget* makeControlDot(const QColor& colour, QWidget* parent) {
    return new ControlPaneDot(colour, parent);
}

// ControlInfoRow

ControlInfoRow::ControlInfoRow(const AppPalette& palette, const ControlPaneRules::InfoRow& row,
                               std::function<void()> onOpen, QWidget* parent)
    : QWidget(parent), row_(row), onOpen_(std::move(onOpen)) {
    setObjectName(QStringLiteral("controlInfoRow"));
    setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 5, 0, 5);
    line->setSpacing(6);
    symbol_ = controlPaneSymbol(row.symbol, controlTintColour(palette, row.tint), 10, 12, this);
    line->addWidget(symbol_);
    text_ = controlPaneTitleBlock(row.title, row.subtitle, TextStyle::body, QColor(), this);
    line->addWidget(text_.block, 1);
    line->addSpacing(8);
    trailing_ = controlPaneCaption({}, TextStyle::caption2, TextColours::tertiary(), this);
    trailing_->setObjectName(QStringLiteral("trailing"));
    // The trailing text keeps its natural width while the title block, with stretch 1 and an
    // ignored width hint, gives way. In a narrow row it is the title that shortens.
    trailing_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    line->addWidget(trailing_);
    // The title block was filled above, but the trailing text and the accessible name are set only
    // in present, so the constructor has to end with it.
    present(palette);
}

void ControlInfoRow::update(const AppPalette& palette, const ControlPaneRules::InfoRow& row,
                            std::function<void()> onOpen) {
    // Callbacks cannot be compared, so the new one is taken over on every update, even when the
    // row's contents are the same.
    onOpen_ = std::move(onOpen);
    row_ = row;
    present(palette);
}

// Brings the existing labels in line with row_. The constructor and update both end here, so a new
// row and a refreshed one cannot drift apart; row_ must be assigned before the call.
void ControlInfoRow::present(const AppPalette& palette) {
    setAccessibleName(controlPaneText(row_.title));
    controlPaneRetint(*symbol_, row_.symbol, controlTintColour(palette, row_.tint), 10);
    text_.set(row_.title, row_.subtitle);
    // Present but empty still takes its place after the gap; absent leaves it out.
    if (row_.trailing) trailing_->setText(controlPaneText(*row_.trailing));
    trailing_->setVisible(row_.trailing.has_value());
}

void ControlInfoRow::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left release inside the row counts, so pressing and then dragging off the row before
    // letting go opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpen_)
        onOpen_();
    QWidget::mouseReleaseEvent(event);
}

// DownloadBar

DownloadBar::DownloadBar(const AppPalette& palette, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("downloadBar"));
    setToolTip(QStringLiteral(
        "The sandbox container is downloading \u2014 the first session waits for this to finish."));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    symbol_ = controlPaneSymbol("arrow.down.circle", qColor(palette.accent), 11, 12, this);
    first->addWidget(symbol_);
    phase_ = controlPaneCaption({}, TextStyle::caption, QColor(), this);
    first->addWidget(phase_);
    first->addStretch(1);
    percent_ = controlPaneCaption({}, TextStyle::caption2, TextColours::secondary(), this);
    first->addWidget(percent_);
    column->addLayout(first);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(5);
    // palette() gives a read-only reference, so the highlight is changed on a copy and set back.
    // The other colour roles stay as they were.
    QPalette tinted = bar_->palette();
    tinted.setColor(QPalette::Highlight, qColor(palette.accent));
    bar_->setPalette(tinted);
    column->addWidget(bar_);
    bytes_ = controlPaneCaption({}, TextStyle::caption2, TextColours::tertiary(), this);
    column->addWidget(bytes_);
}

// Replaces the texts and the bar's state in one go. The percentage and the byte line are both
// optional and are hidden when absent, each without affecting the other.
void DownloadBar::setProgress(const ContainerDownloadProgress& progress) {
    const auto label = progress.label();
    phase_->setText(QString::fromUtf8(label.data(), static_cast<int>(label.size())));
    const auto percent = ControlPaneRules::downloadPercentText(progress);
    percent_->setText(percent ? controlPaneText(*percent) : QString());
    percent_->setVisible(percent.has_value());
    // The bar counts in thousandths: a value of 0.425 becomes 425 of 1000. Without a value the
    // range 0 to 0 puts QProgressBar in its busy state, and the range has to be set again each
    // time because a known value may follow an unknown one.
    if (const auto value = ControlPaneRules::downloadBarValue(progress)) {
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(std::lround(*value * 1000)));
    } else {
        bar_->setRange(0, 0);
    }
    const auto bytes = progress.byteDetail();
    bytes_->setText(bytes ? controlPaneText(*bytes) : QString());
    bytes_->setVisible(bytes.has_value());
}

// Refreshes the two parts drawn in the accent colour, the symbol and the bar's highlight. Progress
// and texts are left untouched, so setProgress need not be called again after a theme change.
void DownloadBar::setAppPalette(const AppPalette& palette) {
    controlPaneRetint(*symbol_, "arrow.down.circle", qColor(palette.accent), 11);
    QPalette tinted = bar_->palette();
    tinted.setColor(QPalette::Highlight, qColor(palette.accent));
    bar_->setPalette(tinted);
}

QString DownloadBar::phaseText() const {
    return phase_->text();
}
QString DownloadBar::percentText() const {
    // isVisibleTo asks whether the label would show if this bar did, so the answer is right even
    // before the window is on screen; isVisible would be false then. A hidden percentage reads as
    // an empty string.
    return percent_->isVisibleTo(const_cast<DownloadBar*>(this)) ? percent_->text() : QString();
}
bool DownloadBar::isIndeterminate() const {
    // A maximum of 0 is the mark setProgress leaves when the value is unknown. A new bar still has
    // QProgressBar's default maximum of 100, so it does not count as indeterminate before the
    // first progress arrives.
    return bar_->maximum() == 0;
}
QString DownloadBar::byteText() const {
    return bytes_->isVisibleTo(const_cast<DownloadBar*>(this)) ? bytes_->text() : QString();
}

// ResourceMeter

ResourceMeter::ResourceMeter(const AppPalette& palette, std::string label, double percent,
                             std::optional<std::string> detail, QWidget* parent)
    : QWidget(parent), palette_(palette), label_(std::move(label)), percent_(percent) {
    setObjectName(QStringLiteral("resourceMeter"));
    // The member label_ is used because the parameter of nearly the same name has already been
    // moved from.
    setToolTip(controlPaneText(ControlPaneRules::meterTooltip(label_, percent_, detail)));
    const QFontMetrics metrics(TextStyles::font(TextStyle::caption2));
    // The row is as tall as one line of its text, but never lower than the 5-point bar it has to
    // hold.
    setMinimumHeight(std::max(metrics.height(), 5));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ResourceMeter::update(const AppPalette& palette, double percent, std::optional<std::string> detail) {
    // The tooltip is handled before the early return because `detail` is not stored: the memory
    // figures can change while the percentage stays equal, and the tip must still follow them.
    const QString tip = controlPaneText(ControlPaneRules::meterTooltip(label_, percent, detail));
    if (toolTip() != tip) setToolTip(tip);
    if (palette == palette_ && percent == percent_) return;
    palette_ = palette;
    percent_ = percent;
    // This class's own update hides the one from QWidget, so the qualified name is needed to
    // request a repaint.
    QWidget::update();
}

QColor ResourceMeter::tint() const {
    return controlTintColour(palette_, ControlPaneRules::meterTint(percent_));
}

QString ResourceMeter::valueText() const {
    return controlPaneText(ControlPaneRules::meterValueText(percent_));
}

namespace {

// The label and value columns, widened when the text size outgrows them, the same for every
// meter so that their bars line up.
int meterLabelColumn() {
    return std::max(
        28, QFontMetrics(TextStyles::font(TextStyle::caption2)).horizontalAdvance(QStringLiteral("RAM")) + 2);
}
// Sized for "100%" in the caption font plus 2 points, with 34 as the floor. If the text measures
// 30, the column stays 34; at 40 it grows to 42.
int meterValueColumn() {
    return std::max(
        34,
        QFontMetrics(TextStyles::font(TextStyle::caption2)).horizontalAdvance(QStringLiteral("100%")) + 2);
}

} // namespace

// The bar takes what the two text columns and the gaps beside it leave. In a meter 200 wide with
// columns of 28 and 34 it starts at 36 and is 200 - 28 - 34 - 16 = 122 wide, ending 8 points
// before the value column at 166. The width stops at 0 when the meter is too narrow for the text.
QRect ResourceMeter::barRect() const {
    constexpr int gap = 8;
    const int labelColumn = meterLabelColumn();
    const int width = std::max(0, this->width() - labelColumn - meterValueColumn() - 2 * gap);
    return {labelColumn + gap, (height() - 5) / 2, width, 5};
}

// The fill is the bar's width times the fraction, rounded, but at least 2 points so that an idle
// meter still shows a trace of colour. On a 122-point bar a fraction of 0.5 gives 61 and a
// fraction of 0 gives 2.
int ResourceMeter::fillWidth() const {
    const QRect bar = barRect();
    return std::max(static_cast<int>(std::lround(bar.width() * ControlPaneRules::meterFraction(percent_))),
                    2);
}

// Draws the label at the left, the value right-aligned at the other edge, then the track, and the
// fill last so that it covers the track. The columns come from the same functions barRect uses;
// changing one side alone would let text and bar overlap.
void ResourceMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(TextStyles::font(TextStyle::caption2));
    painter.setPen(TextColours::secondary());
    painter.drawText(QRect(0, 0, meterLabelColumn(), height()), Qt::AlignLeft | Qt::AlignVCenter,
                     controlPaneText(label_));
    QFont digits = TextStyles::font(TextStyle::caption2);
    digits.setStyleHint(QFont::Monospace);
    painter.setFont(digits);
    const int valueColumn = meterValueColumn();
    painter.drawText(QRect(width() - valueColumn, 0, valueColumn, height()),
                     Qt::AlignRight | Qt::AlignVCenter, valueText());
    const QRect bar = barRect();
    // The track is the secondary text colour at 15% opacity, set on a local copy so the value text
    // keeps full strength.
    QColor track = TextColours::secondary();
    track.setAlphaF(0.15f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(bar, 2.5, 2.5);
    painter.setBrush(tint());
    // The fill is capped at the bar's width, with the same 2-point floor as fillWidth has.
    painter.drawRoundedRect(
        QRect(bar.left(), bar.top(), std::min(fillWidth(), std::max(bar.width(), 2)), bar.height()), 2.5,
        2.5);
}

// MacVMRow

MacVMRow::MacVMRow(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
                   std::function<void()> onStop, QWidget* parent)
    : QWidget(parent), palette_(palette), vm_(vm), onObserve_(std::move(onObserve)),
      onStop_(std::move(onStop)), column_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("macVMRow"));
    column_->setContentsMargins(0, 4, 0, 4);
    column_->setSpacing(6);
    build();
}

void MacVMRow::update(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
                      std::function<void()> onStop) {
    // The callbacks are replaced before the equality check. The buttons look them up through the
    // members when clicked, so new ones take effect without a rebuild, and an unchanged guest
    // keeps its widgets.
    onObserve_ = std::move(onObserve);
    onStop_ = std::move(onStop);
    if (palette == palette_ && vm == vm_) return;
    palette_ = palette;
    vm_ = vm;
    // A guest's state changes seldom; its lines are made again inside the same row.
    while (QLayoutItem* item = column_->takeAt(0)) {
        // An entry of the column is either a nested line of widgets or a meter. The widgets of a
        // nested line are children of this row, not of the layout, so deleting the layout alone
        // would leave them on screen. Spacers have no widget, and deleting the resulting null
        // pointer does nothing.
        if (QLayout* inner = item->layout())
            while (QLayoutItem* child = inner->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        delete item->widget();
        delete item;
    }
    // build sets observe_ only for a guest with a session and stop_ only for a stoppable one.
    // Without this reset they could go on pointing at deleted buttons, and stop() would then use
    // one.
    observe_ = nullptr;
    stop_ = nullptr;
    subtitle_ = nullptr;
    build();
}

// Fills the empty column from palette_ and vm_, so both must be current and the old lines gone
// before it is called. The first line is there for every status; below it comes a resuming line, a
// pair of meters or nothing.
void MacVMRow::build() {
    const AppPalette& palette = palette_;
    const ControlVMEntry& vm = vm_;
    setToolTip(controlPaneText(vm.name));
    auto* main = new QHBoxLayout;
    main->setSpacing(6);
    // A suspended guest shows a pause symbol instead of a dot. Its column of 8 equals the dot's
    // width, so the title does not shift when the status changes.
    if (vm.status.is<ControlVMStatus::Suspended>())
        main->addWidget(controlPaneSymbol("pause.circle.fill", qColor(palette.paused), 10, 8, this));
    else
        main->addWidget(
            makeControlDot(controlTintColour(palette, ControlPaneRules::vmDotTint(vm.status)), this));
    const ControlTitleBlock block =
        controlPaneTitleBlock(vm.title, ControlPaneRules::vmSubtitle(vm), TextStyle::callout, QColor(), this);
    subtitle_ = block.subtitle;
    main->addWidget(block.block, 1);
    main->addSpacing(8);
    // Observing opens the guest's chat, so the button exists only when there is a session to open.
    if (vm.sessionID) {
        observe_ = controlPaneButton(QStringLiteral("Observe"), "display", this);
        observe_->setToolTip(QStringLiteral("Open this VM's chat and watch its screen in a live monitor"));
        connect(observe_, &QToolButton::clicked, this, [this] {
            if (onObserve_) onObserve_();
        });
        main->addWidget(observe_);
    }
    if (vm.stoppable) {
        stop_ = controlPaneButton(QStringLiteral("Stop"), "stop.circle", this);
        stop_->setToolTip(
            QStringLiteral("Stop this VM now to free its memory. Its chat reboots it on the next turn."));
        // stopping_ outlives a rebuild: if the guest's data changes after Stop was pressed, the
        // newly made button starts out disabled too.
        stop_->setEnabled(!stopping_);
        connect(stop_, &QToolButton::clicked, this, [this] { stop(); });
        main->addWidget(stop_);
    }
    column_->addLayout(main);
    if (vm.status.is<ControlVMStatus::Resuming>()) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(controlPaneSymbol("play.circle.fill", qColor(palette.attention), 11, 12, this));
        auto* resuming = controlPaneCaption(QStringLiteral("Resuming\u2026"), TextStyle::caption,
                                            TextColours::secondary(), this);
        resuming->setToolTip(QStringLiteral("Thawing the suspended guest back to life."));
        line->addWidget(resuming);
        line->addStretch(1);
        column_->addLayout(line);
    } else if (vm.status.is<ControlVMStatus::Running>() && vm.usage) {
        column_->addWidget(new ResourceMeter(palette, "CPU", vm.usage->cpuPercent, std::nullopt, this));
        column_->addWidget(new ResourceMeter(
            palette, "RAM",
            ControlPaneRules::memoryPercent(vm.usage->memoryUsedBytes, vm.usage->memoryTotalBytes),
            ControlPaneRules::memoryDetail(vm.usage->memoryUsedBytes, vm.usage->memoryTotalBytes), this));
    }
}

QString MacVMRow::subtitle() const {
    // The label belongs to the lines that update remakes, so it is read afresh each time and not
    // cached.
    return subtitle_ ? subtitle_->text() : QString();
}

// Passes the request on at most once for this row. The flag is raised and the button disabled
// before onStop_ runs, so a second press, or a call made from within the callback, returns at
// once.
void MacVMRow::stop() {
    if (stopping_) return;
    stopping_ = true;
    if (stop_) stop_->setEnabled(false);
    if (onStop_) onStop_();
}

// LockEntryRow

LockEntryRow::LockEntryRow(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                           std::function<void()> onOpen, std::function<void()> onRelease, QWidget* parent)
    : QWidget(parent), line_(line), onOpen_(std::move(onOpen)), onRelease_(std::move(onRelease)),
      row_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("lockEntryRow"));
    setCursor(Qt::PointingHandCursor);
    row_->setSpacing(6);
    symbol_ = controlPaneSymbol(line.icon, controlTintColour(palette, line.tint), 10, 8, this);
    row_->addWidget(symbol_);
    text_ = controlPaneTitleBlock(line.title, line.subtitle, TextStyle::body, QColor(), this);
    row_->addWidget(text_.block, 1);
    row_->addSpacing(8);
    // The button is made for every row and then shown or hidden by present, because the same row
    // can gain or lose its release action in an update.
    release_ = controlPaneButton(QStringLiteral("Release"), {}, this);
    release_->setToolTip(QStringLiteral("Force-release this session's lock so queued agents can proceed. It "
                                        "re-arms once the session merges or edits again."));
    // The handler reads onRelease_ at the moment of the click, so update can swap the callback
    // without connecting again. The button takes its own clicks, which keeps a release from also
    // opening the chat.
    connect(release_, &QToolButton::clicked, this, [this] {
        if (onRelease_) onRelease_();
    });
    row_->addWidget(release_);
    present(palette);
}

void LockEntryRow::update(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                          std::function<void()> onOpen, std::function<void()> onRelease) {
    onOpen_ = std::move(onOpen);
    onRelease_ = std::move(onRelease);
    line_ = line;
    present(palette);
}

// Applies line_ and the presence of onRelease_ to the existing widgets. Both members must be set
// before the call, as the constructor's initialisers and update do.
void LockEntryRow::present(const AppPalette& palette) {
    setToolTip(line_.fullPath ? controlPaneText(*line_.fullPath) : QString());
    setAccessibleName(controlPaneText(line_.title));
    // The indent becomes the left margin, so lines with a larger indent appear nested beneath the
    // others.
    row_->setContentsMargins(line_.indent, 6, 0, 6);
    controlPaneRetint(*symbol_, line_.icon, controlTintColour(palette, line_.tint), 10);
    // Font and colour are chosen anew on each pass, for the subdued title as well as the ordinary
    // one, since an update may turn one kind of line into the other.
    const QFont font = TextStyles::font(line_.titleAsSubtext ? TextStyle::caption2 : TextStyle::body);
    if (text_.title->font() != font) text_.title->setFont(font);
    text_.title->setColour(line_.titleAsSubtext ? TextColours::secondary() : QColor());
    text_.set(line_.title, line_.subtitle);
    // An empty function means the line has nothing to release, and the button disappears with it.
    release_->setVisible(static_cast<bool>(onRelease_));
}

// A left click and the context menu both come through here, so the two ways of opening the chat
// behave alike.
void LockEntryRow::openChat() {
    if (onOpen_) onOpen_();
}

void LockEntryRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openChat();
    QWidget::mouseReleaseEvent(event);
}

void LockEntryRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QStringLiteral("Open Chat"), this, [this] { openChat(); });
    menu.exec(event->globalPos());
}

// FileLockCard and WaiterCard

namespace {

// Ties a session to an action that takes one. The action and the ID are copied into the closure,
// so it does not depend on the caller's arguments staying alive. The result is never an empty
// function, even around an empty action; a caller that wants "no action" to be visible has to pass
// an empty function itself.
std::function<void()> controlPaneBound(const std::function<void(const SessionID&)>& action, SessionID id) {
    return [action, id = std::move(id)] {
        if (action) action(id);
    };
}

} // namespace

FileLockCard::FileLockCard(const AppPalette& palette, const FileLock& lock,
                           std::function<void(const SessionID&)> onOpen,
                           std::function<void(const SessionID&)> onRelease, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), lines_(column_, 0) {
    setObjectName(QStringLiteral("fileLockCard"));
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(2);
    // The first fill takes the same path as later ones, with lines_ holding no rows yet.
    update(palette, lock, std::move(onOpen), std::move(onRelease));
}

void FileLockCard::update(const AppPalette& palette, const FileLock& lock,
                          std::function<void(const SessionID&)> onOpen,
                          std::function<void(const SessionID&)> onRelease) {
    const std::vector<ControlPaneRules::LockLine> lines = ControlPaneRules::fileLockLines(lock);
    // Each key joins the line's role and its session. A session going from waiting to holding
    // changes from "waiter:s1" to "holder:s1", so the two roles count as different lines, and a
    // session listed in both still has distinct keys.
    std::vector<std::string> keys;
    for (const ControlPaneRules::LockLine& line : lines)
        keys.push_back((line.releasable ? "holder:" : "waiter:") + line.session.rawValue());
    // Waiting lines get a truly empty function, which is what hides their Release button; binding
    // onRelease for them would show it.
    const auto release = [&](const ControlPaneRules::LockLine& line) {
        return line.releasable ? controlPaneBound(onRelease, line.session) : std::function<void()>();
    };
    // Keys and lines share their indexes, so both lambdas find their line by position. They must
    // supply the same values on creation and on refresh, or a reused row would differ from a new
    // one.
    lines_.sync(
        keys,
        [&](std::size_t i) {
            return new LockEntryRow(palette, lines[i], controlPaneBound(onOpen, lines[i].session),
                                    release(lines[i]), this);
        },
        [&](LockEntryRow& row, std::size_t i) {
            row.update(palette, lines[i], controlPaneBound(onOpen, lines[i].session), release(lines[i]));
        });
}

WaiterCard::WaiterCard(const AppPalette& palette, const WaitingSession& waiter,
                       std::function<void(const SessionID&)> onOpen, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("waiterCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // A waiter holds no lock, so nullptr is passed as the release action and the inner row hides
    // its button.
    line_ = new LockEntryRow(palette, ControlPaneRules::waiterLine(waiter),
                             controlPaneBound(onOpen, waiter.sessionID), nullptr, this);
    column->addWidget(line_);
}

void WaiterCard::update(const AppPalette& palette, const WaitingSession& waiter,
                        std::function<void(const SessionID&)> onOpen) {
    // The one inner row is kept for the card's whole life and refreshed. The release action is
    // again null, because the row replaces both callbacks on every update.
    line_->update(palette, ControlPaneRules::waiterLine(waiter), controlPaneBound(onOpen, waiter.sessionID),
                  nullptr);
}

} // namespace morvane
