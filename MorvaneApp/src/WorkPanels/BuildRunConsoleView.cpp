/*
 * Shows one BuildRunRunner in a fixed-size, window-modal dialog and holds no run state of its own
 * beyond how far the output has been drawn. The runner's two signals drive it: linesChanged
 * appends the lines not yet shown, phaseChanged rebuilds the badge and the Stop button. A restyle,
 * run at the end of construction and after palette changes, redraws both from the runner's current
 * state, so a run already under way appears with the lines it still keeps. Leaving the dialog,
 * whether by closing or destruction, stops the run.
 */
#include "WorkPanels/BuildRunConsoleView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "WorkPanels/BuildRunRunner.h"

namespace morvane {

namespace {

std::string_view kindSymbol(BuildRunCommand::Kind kind) {
    return kind == BuildRunCommand::Kind::build ? "hammer" : "play.fill";
}

} // namespace

// The runner must not be null, and its folder is read only here: cwd() is empty until start() has
// been called.
BuildRunConsoleView::BuildRunConsoleView(BuildRunCommand command, std::shared_ptr<BuildRunRunner> runner,
                                         AppPalette palette, QWidget* parent)
    : QDialog(parent), command_(std::move(command)), runner_(std::move(runner)), palette_(palette) {
    setWindowTitle(qs(command_.label));
    setFixedSize(660, 460);
    setWindowModality(Qt::WindowModal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 14);
    header->setSpacing(10);
    symbol_ = new QLabel(this);
    header->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    title_ = new QLabel(qs(command_.label), this);
    // QLabel guesses the format by default, so a label containing tags would otherwise be rendered
    // as markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TextStyles::font(TextStyle::headline));
    lines->addWidget(title_);
    origin_ = new ElidedLineLabel(Qt::ElideMiddle, this, true);
    origin_->setFont(TextStyles::font(TextStyle::caption));
    origin_->setText(qs(command_.source + " · " + runner_->cwd()));
    lines->addWidget(origin_);
    header->addLayout(lines, 1);
    badge_ = new QWidget(this);
    badgeRow_ = new QHBoxLayout(badge_);
    badgeRow_->setContentsMargins(0, 0, 0, 0);
    badgeRow_->setSpacing(6);
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addWidget(new HairlineDivider(Qt::Horizontal, this));

    console_ = new QPlainTextEdit(this);
    console_->setReadOnly(true);
    // Selectable for copying; a caret would suggest the output can be typed into.
    console_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    console_->setFrameShape(QFrame::NoFrame);
    console_->setLineWrapMode(QPlainTextEdit::NoWrap);
    console_->setUndoRedoEnabled(false);
    // The same cap as the runner's own line store, so both let go of the oldest output.
    console_->setMaximumBlockCount(static_cast<int>(BuildRunRunner::maxLines));
    console_->document()->setDocumentMargin(12);
    console_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    console_->setAccessibleName(QStringLiteral("Console"));
    column->addWidget(console_, 1);
    column->addWidget(new HairlineDivider(Qt::Horizontal, this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(14, 14, 14, 14);
    commandLine_ = new ElidedLineLabel(Qt::ElideMiddle, this, true);
    commandLine_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption2)));
    commandLine_->setText(qs(command_.command));
    footer->addWidget(commandLine_, 1);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    // Return is left to Close, the default button, which also ends the run.
    stop_->setAutoDefault(false);
    connect(stop_, &QPushButton::clicked, this, [this] { runner_->stop(); });
    footer->addWidget(stop_);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close_);
    column->addLayout(footer);

    connect(runner_.get(), &BuildRunRunner::linesChanged, this, &BuildRunConsoleView::appendLines);
    connect(runner_.get(), &BuildRunRunner::phaseChanged, this, &BuildRunConsoleView::renderPhase);
    // Comes last because it fills widgets made above, and after the connections so that later
    // batches continue from what it drew.
    restyle();
}

// stop() only starts the escalation, whose timer belongs to the runner. If this was the last
// reference, the runner's destructor follows at once with SIGTERM to the group and SIGKILL to the
// shell.
BuildRunConsoleView::~BuildRunConsoleView() {
    // Taken off the screen by any means: a run nobody watches any more is stopped.
    if (runner_) runner_->stop();
}

// Accepting and rejecting both pass through here, so Close and Escape stop the run alike. For a
// run that has ended, stop() does nothing.
void BuildRunConsoleView::done(int result) {
    runner_->stop();
    QDialog::done(result);
}

QString BuildRunConsoleView::badgeText() const {
    return badgeText_ ? badgeText_->text() : QString();
}

void BuildRunConsoleView::appendLines() {
    const QColor primary = qColor(AppTheme::primaryText());
    const QColor danger = TextColours::resolved(palette_.danger);
    QScrollBar* bar = console_->verticalScrollBar();
    QTextCursor cursor(console_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const BuildRunRunner::ConsoleLine& line : runner_->lines()) {
        if (line.id <= shownThrough_) continue;
        // An empty document already has one block, which takes the first line drawn. After a
        // restyle that line may have id 1200 rather than 0, so the test is on shownThrough_, not
        // on the id.
        if (shownThrough_ >= 0) cursor.insertBlock();
        QTextCharFormat format;
        format.setForeground(line.isError ? danger : primary);
        cursor.insertText(qs(line.text), format);
        shownThrough_ = line.id;
    }
    cursor.endEditBlock();
    // Each batch follows the newest line.
    bar->setValue(bar->maximum());
}

void BuildRunConsoleView::renderPhase() {
    // takeAt() hands over the item but not its widget, so both are deleted. This frees the label
    // badgeText_ points to, which stays invalid until it is set again below.
    while (QLayoutItem* item = badgeRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const BuildRunRunner::Phase& phase = runner_->phase();
    // Idle counts as active here, unlike in the runner's isActive(). Running also outlasts the
    // shell while a background child holds the output open, so Stop stays available for it.
    const bool active = std::holds_alternative<BuildRunRunner::Idle>(phase) ||
                        std::holds_alternative<BuildRunRunner::Running>(phase);
    stop_->setVisible(active);
    QColor colour = TextColours::secondary(*this);
    std::string text = "Running";
    std::string_view symbol;
    if (const auto* finished = std::get_if<BuildRunRunner::Finished>(&phase)) {
        if (finished->status == 0 && !finished->bySignal) {
            text = "Succeeded";
            symbol = "checkmark.circle.fill";
            colour = TextColours::resolved(palette_.success);
        } else {
            // The status is a signal number when a signal ended the shell: SIGTERM gives "Exited
            // 15", as exit code 15 would.
            text = "Exited " + std::to_string(finished->status);
            symbol = "xmark.octagon.fill";
            colour = TextColours::resolved(palette_.danger);
        }
    } else if (const auto* failed = std::get_if<BuildRunRunner::Failed>(&phase)) {
        text = failed->text;
        symbol = "exclamationmark.triangle.fill";
        colour = TextColours::resolved(palette_.danger);
    }
    QFont font = TextStyles::font(TextStyle::caption);
    if (!active) font.setWeight(QFont::Medium);
    if (active) {
        badgeRow_->addWidget(new BusySpinner(TextStyles::pixels(TextStyle::caption), colour, badge_));
    } else {
        auto* icon = new QLabel(badge_);
        const int side = QFontMetrics(font).height();
        icon->setPixmap(SymbolIcons::tinted(symbol, side, colour, devicePixelRatioF()));
        badgeRow_->addWidget(icon);
    }
    badgeText_ = new QLabel(qs(text), badge_);
    badgeText_->setTextFormat(Qt::PlainText);
    badgeText_->setFont(font);
    badgeText_->setAccessibleName(badgeText_->text());
    TextColours::setTextColour(*badgeText_, colour);
    badgeRow_->addWidget(badgeText_);
}

void BuildRunConsoleView::restyle() {
    // Keeps a palette change delivered while the colours are being set from starting another
    // restyle.
    restyling_ = true;
    const int side = TextStyles::pixels(TextStyle::title3);
    symbol_->setPixmap(SymbolIcons::tinted(kindSymbol(command_.kind), side,
                                           TextColours::resolved(palette_.accent), devicePixelRatioF()));
    origin_->setColour(TextColours::secondary(*this));
    commandLine_->setColour(TextColours::secondary(*this));
    QPalette surface = console_->palette();
    surface.setColor(QPalette::Base, qColor(AppTheme::surface()));
    console_->setPalette(surface);
    // The lines' colours are the appearance's: they are drawn again in the new one.
    console_->clear();
    shownThrough_ = -1;
    appendLines();
    renderPhase();
    restyling_ = false;
}

void BuildRunConsoleView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (!restyling_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        restyle();
}

} // namespace morvane
