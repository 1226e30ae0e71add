/*
 * Switches a panel between a running terminal and a waiting note, and types queued commands into
 * the terminal. setWorkingDirectory() drives the switch; showTerminal() and showPlaceholder() each
 * delete the other's widget, so the layout holds one of them at a time. Commands arrive by
 * observation: watchCommands() hears of a change on the bus, arms itself again and calls
 * takePending(), which types the request after a delay. lastHandled_ keeps one terminal from
 * taking up the same request twice.
 */
#include "Terminal/TerminalPanel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneAppRules/TerminalCommandBus.h"
#include "Terminal/TerminalView.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

TerminalPanel::TerminalPanel(std::optional<std::string> workingDirectory, TerminalCommandBus* commands,
                             QWidget* parent, std::optional<std::map<std::string, std::string>> environment)
    : QWidget(parent), commands_(commands),
      environment_(environment ? std::move(*environment) : processEnvironment()) {
    setAccessibleName(QStringLiteral("Terminal panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Content first, watching second: showTerminal() already takes up a request that is pending,
    // so the watch has later changes to report.
    setWorkingDirectory(std::move(workingDirectory));
    watchCommands();
}

TerminalPanel::~TerminalPanel() = default;

TerminalView* TerminalPanel::terminal() const {
    return terminal_.data();
}

void TerminalPanel::setWorkingDirectory(std::optional<std::string> workingDirectory) {
    if (workingDirectory && workingDirectory->empty()) workingDirectory.reset();
    // The state before the change decides: none to "/a" starts a shell, "/a" to "/b" just stores
    // the path, "/a" to none brings the note back.
    const bool had = workingDirectory_.has_value();
    workingDirectory_ = std::move(workingDirectory);
    if (workingDirectory_ && !had) {
        showTerminal(*workingDirectory_);
    } else if (!workingDirectory_ && (had || !placeholder_)) {
        showPlaceholder();
    }
}

void TerminalPanel::showTerminal(const std::string& folder) {
    // The labels are children of placeholder_ and go with it. All four pointers are cleared
    // together, since applyColours() uses the labels whenever placeholder_ is set.
    delete placeholder_;
    placeholder_ = symbol_ = title_ = caption_ = nullptr;
    terminal_ = new TerminalView(this);
    layout()->addWidget(terminal_);
    applyColours();
    TerminalLaunch launch;
    launch.executable = terminalShell(environment_);
    // Its own path as the zeroth argument: an interactive shell, not a login shell.
    launch.argv0 = launch.executable;
    launch.environment = terminalEnvironment(environment_);
    launch.workingDirectory = folder;
    terminal_->start(std::move(launch));
    // A new terminal has handled nothing yet, so it may take up a request its predecessor saw.
    lastHandled_.reset();
    takePending();
}

void TerminalPanel::showPlaceholder() {
    // Deleting the view ends its shell; the QPointer turns null by itself.
    delete terminal_;
    lastHandled_.reset();
    if (placeholder_) return;
    placeholder_ = new QWidget(this);
    auto* column = new QVBoxLayout(placeholder_);
    // The standard padding, the column centred in the whole panel.
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addStretch(1);
    symbol_ = new QLabel(placeholder_);
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_);
    title_ = new QLabel(qs(PanelContent::noWorktreeText), placeholder_);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(TextStyles::font(TextStyle::callout));
    column->addWidget(title_);
    caption_ = new QLabel(qs(PanelContent::terminalWaitsText), placeholder_);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setAlignment(Qt::AlignCenter);
    caption_->setWordWrap(true);
    caption_->setFont(TextStyles::font(TextStyle::caption));
    // Ignoring the width hint lets a narrow panel wrap the caption instead of being held wide by
    // it.
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(caption_);
    column->addStretch(1);
    layout()->addWidget(placeholder_);
    applyColours();
}

void TerminalPanel::applyColours() {
    // Keeps a palette event that reaches the panel during the restyling from calling back in
    // through changeEvent().
    restyling_ = true;
    if (terminal_) terminal_->setColours(TerminalView::colours(isDarkAppearance()));
    if (placeholder_) {
        const int side = TextStyles::pixels(TextStyle::largeTitle);
        symbol_->setPixmap(
            SymbolIcons::tinted("terminal", side, TextColours::tertiary(*this), devicePixelRatioF()));
        TextColours::setTextColour(*title_, TextColours::secondary(*this));
        TextColours::setTextColour(*caption_, TextColours::tertiary(*this));
    }
    restyling_ = false;
    update();
}

void TerminalPanel::paintEvent(QPaintEvent*) {
    if (!terminal_) return;
    // Behind the terminal's last partial row and column: the terminal's own background.
    QPainter painter(this);
    painter.fillRect(rect(), terminal_->currentColours().background);
}

void TerminalPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}

void TerminalPanel::watchCommands() {
    if (!commands_) return;
    QPointer<TerminalPanel> self(this);
    watching_ = withObservationTracking([this] { (void)commands_->pending(); },
                                        [self] {
                                            // After the write is done, on the loop's next turn.
                                            QTimer::singleShot(0, self, [self] {
                                                if (!self) return;
                                                // Watches again before looking, so that a request
                                                // written between the two steps is not missed.
                                                self->watchCommands();
                                                self->takePending();
                                            });
                                        });
}

void TerminalPanel::takePending() {
    if (!commands_ || !terminal_) return;
    const auto& pending = commands_->pending();
    if (!pending || lastHandled_ == pending->id) return;
    lastHandled_ = pending->id;
    // The timer belongs to the application, so the request is consumed even when the panel goes
    // within the delay. Hence the guarded view pointer, the bus's lifetime token and a copy of the
    // request, as `pending` refers into the bus.
    QPointer<TerminalView> terminal = terminal_;
    std::weak_ptr<void> busAlive = commands_->lifetime();
    TerminalCommandBus* bus = commands_;
    QTimer::singleShot(typingDelayMilliseconds, qApp, [terminal, busAlive, bus, request = *pending] {
        // A terminal gone meanwhile loses the request, which is consumed all the same.
        if (terminal) terminal->sendText(request.command + "\n");
        if (!busAlive.expired()) bus->consume(request.id);
    });
}

} // namespace morvane
