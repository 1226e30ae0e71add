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

QLabel* controlPaneSymbol(const std::string& symbol, const QColor& colour, int side, int column,
                          QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(SymbolIcons::tinted(symbol, side, colour, parent ? parent->devicePixelRatioF() : 1.0));
    label->setFixedWidth(column);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QStringLiteral("symbol"));
    label->setProperty("symbol", controlPaneText(symbol));
    return label;
}

QLabel* controlPaneCaption(const QString& text, TextStyle style, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    if (colour.isValid()) TextColours::setTextColour(*label, colour);
    return label;
}

// The title over its second line, the title losing its middle when it does not fit.
QWidget* controlPaneTitleBlock(const std::string& title, const std::optional<std::string>& subtitle,
                               TextStyle titleStyle, const QColor& titleColour, QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* titleLabel = new ElidedLineLabel(Qt::ElideMiddle, block);
    titleLabel->setObjectName(QStringLiteral("title"));
    titleLabel->setText(controlPaneText(title));
    titleLabel->setFont(TextStyles::font(titleStyle));
    if (titleColour.isValid()) titleLabel->setColour(titleColour);
    column->addWidget(titleLabel);
    if (subtitle && !subtitle->empty()) {
        auto* second = new ElidedLineLabel(Qt::ElideRight, block);
        second->setObjectName(QStringLiteral("subtitle"));
        second->setText(controlPaneText(*subtitle));
        second->setFont(TextStyles::font(TextStyle::caption2));
        second->setColour(TextColours::secondary());
        column->addWidget(second);
    }
    block->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return block;
}

QToolButton* controlPaneButton(const QString& text, const std::string& symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAutoRaise(true);
    button->setFont(TextStyles::font(TextStyle::caption));
    button->setCursor(Qt::PointingHandCursor);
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
    setAccessibleName(controlPaneText(row.title));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 5, 0, 5);
    line->setSpacing(6);
    line->addWidget(controlPaneSymbol(row.symbol, controlTintColour(palette, row.tint), 10, 12, this));
    line->addWidget(controlPaneTitleBlock(row.title, row.subtitle, TextStyle::body, QColor(), this), 1);
    line->addSpacing(8);
    if (row.trailing) {
        auto* trailing = controlPaneCaption(controlPaneText(*row.trailing), TextStyle::caption2,
                                            TextColours::tertiary(), this);
        trailing->setObjectName(QStringLiteral("trailing"));
        trailing->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        line->addWidget(trailing);
    }
}

void ControlInfoRow::mouseReleaseEvent(QMouseEvent* event) {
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
    first->addWidget(controlPaneSymbol("arrow.down.circle", qColor(palette.accent), 11, 12, this));
    phase_ = controlPaneCaption({}, TextStyle::caption, QColor(), this);
    first->addWidget(phase_);
    first->addStretch(1);
    percent_ = controlPaneCaption({}, TextStyle::caption2, TextColours::secondary(), this);
    first->addWidget(percent_);
    column->addLayout(first);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(5);
    QPalette tinted = bar_->palette();
    tinted.setColor(QPalette::Highlight, qColor(palette.accent));
    bar_->setPalette(tinted);
    column->addWidget(bar_);
    bytes_ = controlPaneCaption({}, TextStyle::caption2, TextColours::tertiary(), this);
    column->addWidget(bytes_);
}

void DownloadBar::setProgress(const ContainerDownloadProgress& progress) {
    const auto label = progress.label();
    phase_->setText(QString::fromUtf8(label.data(), static_cast<int>(label.size())));
    const auto percent = ControlPaneRules::downloadPercentText(progress);
    percent_->setText(percent ? controlPaneText(*percent) : QString());
    percent_->setVisible(percent.has_value());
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

QString DownloadBar::phaseText() const {
    return phase_->text();
}
QString DownloadBar::percentText() const {
    return percent_->isVisibleTo(const_cast<DownloadBar*>(this)) ? percent_->text() : QString();
}
bool DownloadBar::isIndeterminate() const {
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
    setToolTip(controlPaneText(ControlPaneRules::meterTooltip(label_, percent_, detail)));
    const QFontMetrics metrics(TextStyles::font(TextStyle::caption2));
    setMinimumHeight(std::max(metrics.height(), 5));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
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
int meterValueColumn() {
    return std::max(
        34,
        QFontMetrics(TextStyles::font(TextStyle::caption2)).horizontalAdvance(QStringLiteral("100%")) + 2);
}

} // namespace

QRect ResourceMeter::barRect() const {
    constexpr int gap = 8;
    const int labelColumn = meterLabelColumn();
    const int width = std::max(0, this->width() - labelColumn - meterValueColumn() - 2 * gap);
    return {labelColumn + gap, (height() - 5) / 2, width, 5};
}

int ResourceMeter::fillWidth() const {
    const QRect bar = barRect();
    return std::max(static_cast<int>(std::lround(bar.width() * ControlPaneRules::meterFraction(percent_))),
                    2);
}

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
    QColor track = TextColours::secondary();
    track.setAlphaF(0.15f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(bar, 2.5, 2.5);
    painter.setBrush(tint());
    painter.drawRoundedRect(
        QRect(bar.left(), bar.top(), std::min(fillWidth(), std::max(bar.width(), 2)), bar.height()), 2.5,
        2.5);
}

// MacVMRow

MacVMRow::MacVMRow(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
                   std::function<void()> onStop, QWidget* parent)
    : QWidget(parent), onStop_(std::move(onStop)) {
    setObjectName(QStringLiteral("macVMRow"));
    setToolTip(controlPaneText(vm.name));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);
    auto* main = new QHBoxLayout;
    main->setSpacing(6);
    if (vm.status.is<ControlVMStatus::Suspended>())
        main->addWidget(controlPaneSymbol("pause.circle.fill", qColor(palette.paused), 10, 8, this));
    else
        main->addWidget(
            makeControlDot(controlTintColour(palette, ControlPaneRules::vmDotTint(vm.status)), this));
    auto* block =
        controlPaneTitleBlock(vm.title, ControlPaneRules::vmSubtitle(vm), TextStyle::callout, QColor(), this);
    subtitle_ = block->findChild<ElidedLineLabel*>(QStringLiteral("subtitle"));
    main->addWidget(block, 1);
    main->addSpacing(8);
    if (vm.sessionID) {
        observe_ = controlPaneButton(QStringLiteral("Observe"), "display", this);
        observe_->setToolTip(QStringLiteral("Open this VM's chat and watch its screen in a live monitor"));
        connect(observe_, &QToolButton::clicked, this, [onObserve = std::move(onObserve)] {
            if (onObserve) onObserve();
        });
        main->addWidget(observe_);
    }
    if (vm.stoppable) {
        stop_ = controlPaneButton(QStringLiteral("Stop"), "stop.circle", this);
        stop_->setToolTip(
            QStringLiteral("Stop this VM now to free its memory. Its chat reboots it on the next turn."));
        connect(stop_, &QToolButton::clicked, this, [this] { stop(); });
        main->addWidget(stop_);
    }
    column->addLayout(main);
    if (vm.status.is<ControlVMStatus::Resuming>()) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(controlPaneSymbol("play.circle.fill", qColor(palette.attention), 11, 12, this));
        auto* resuming = controlPaneCaption(QStringLiteral("Resuming\u2026"), TextStyle::caption,
                                            TextColours::secondary(), this);
        resuming->setToolTip(QStringLiteral("Thawing the suspended guest back to life."));
        line->addWidget(resuming);
        line->addStretch(1);
        column->addLayout(line);
    } else if (vm.status.is<ControlVMStatus::Running>() && vm.usage) {
        column->addWidget(new ResourceMeter(palette, "CPU", vm.usage->cpuPercent, std::nullopt, this));
        column->addWidget(new ResourceMeter(
            palette, "RAM",
            ControlPaneRules::memoryPercent(vm.usage->memoryUsedBytes, vm.usage->memoryTotalBytes),
            ControlPaneRules::memoryDetail(vm.usage->memoryUsedBytes, vm.usage->memoryTotalBytes), this));
    }
}

QString MacVMRow::subtitle() const {
    return subtitle_ ? subtitle_->text() : QString();
}

void MacVMRow::stop() {
    if (stopping_) return;
    stopping_ = true;
    if (stop_) stop_->setEnabled(false);
    if (onStop_) onStop_();
}

// LockEntryRow

LockEntryRow::LockEntryRow(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                           std::function<void()> onOpen, std::function<void()> onRelease, QWidget* parent)
    : QWidget(parent), line_(line), onOpen_(std::move(onOpen)) {
    setObjectName(QStringLiteral("lockEntryRow"));
    setCursor(Qt::PointingHandCursor);
    setToolTip(line.fullPath ? controlPaneText(*line.fullPath) : QString());
    setAccessibleName(controlPaneText(line.title));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(line.indent, 6, 0, 6);
    row->setSpacing(6);
    row->addWidget(controlPaneSymbol(line.icon, controlTintColour(palette, line.tint), 10, 8, this));
    row->addWidget(controlPaneTitleBlock(line.title, line.subtitle,
                                         line.titleAsSubtext ? TextStyle::caption2 : TextStyle::body,
                                         line.titleAsSubtext ? TextColours::secondary() : QColor(), this),
                   1);
    row->addSpacing(8);
    if (onRelease) {
        release_ = controlPaneButton(QStringLiteral("Release"), {}, this);
        release_->setToolTip(
            QStringLiteral("Force-release this session's lock so queued agents can proceed. It "
                           "re-arms once the session merges or edits again."));
        connect(release_, &QToolButton::clicked, this, [onRelease = std::move(onRelease)] { onRelease(); });
        row->addWidget(release_);
    }
}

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

FileLockCard::FileLockCard(const AppPalette& palette, const FileLock& lock,
                           std::function<void(const SessionID&)> onOpen,
                           std::function<void(const SessionID&)> onRelease, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("fileLockCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    for (const ControlPaneRules::LockLine& line : ControlPaneRules::fileLockLines(lock)) {
        const SessionID id = line.session;
        std::function<void()> release;
        if (line.releasable)
            release = [onRelease, id] {
                if (onRelease) onRelease(id);
            };
        column->addWidget(new LockEntryRow(
            palette, line,
            [onOpen, id] {
                if (onOpen) onOpen(id);
            },
            std::move(release), this));
    }
}

WaiterCard::WaiterCard(const AppPalette& palette, const WaitingSession& waiter,
                       std::function<void(const SessionID&)> onOpen, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("waiterCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const SessionID id = waiter.sessionID;
    column->addWidget(new LockEntryRow(
        palette, ControlPaneRules::waiterLine(waiter),
        [onOpen, id] {
            if (onOpen) onOpen(id);
        },
        nullptr, this));
}

} // namespace morvane
