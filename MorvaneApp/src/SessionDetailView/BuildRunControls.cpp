/*
 * Draws the commands as a row of tool buttons that is emptied and built anew from `commands()` at
 * each `render`. A click acts on the id and running flag the button was drawn with, then queues
 * another `render`, so the row is read again only after the signal has returned. With no command
 * source, or an empty list, the row holds a single disabled button and this widget itself carries
 * the explaining tool tip.
 */
#include "SessionDetailView/BuildRunControls.h"

#include <QHBoxLayout>
#include <QToolButton>

#include "Foundation/QtText.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr std::string_view noCommandsTitle = "Build & Run";
constexpr std::string_view noServiceHelp = "Build and run commands are not available on this computer yet.";
constexpr std::string_view noCommandsHelp = "No build or run commands were found for this project.";

} // namespace

BuildRunControls::BuildRunControls(std::shared_ptr<BuildRunCommands> commands, Project project,
                                   std::optional<std::string> workingDirectory, bool compact, QWidget* parent)
    : QWidget(parent), commands_(std::move(commands)), project_(std::move(project)),
      workingDirectory_(std::move(workingDirectory)), compact_(compact) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(compact_ ? 2 : 6);
    render();
}

std::vector<QToolButton*> BuildRunControls::buttons() const {
    std::vector<QToolButton*> found;
    for (int i = 0; i < row_->count(); ++i)
        if (auto* button = qobject_cast<QToolButton*>(row_->itemAt(i)->widget())) found.push_back(button);
    return found;
}

void BuildRunControls::render() {
    // The layout owns neither a taken item nor the widget in it, so both are deleted here. Taking
    // index 0 each time ends when the row is empty and `takeAt` gives null.
    while (QLayoutItem* item = row_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A null `commands_` counts as an empty list here; the two cases part again only in the help
    // text below.
    const std::vector<BuildRunCommands::Command> found =
        commands_ ? commands_->commands(project_) : std::vector<BuildRunCommands::Command>{};
    const QColor secondary = TextColours::secondary(*this);
    const int side = fontMetrics().height();
    auto makeButton = [&](const std::string& title, std::string_view symbol) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        // An "&" of a title is its own, not a mnemonic.
        button->setText(qs(title).replace(u'&', QStringLiteral("&&")));
        button->setAccessibleName(qs(title));
        button->setToolButtonStyle(compact_ ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextUnderIcon);
        button->setIcon(QIcon(SymbolIcons::tinted(symbol, side, secondary, devicePixelRatioF())));
        row_->addWidget(button);
        return button;
    };
    if (found.empty()) {
        QToolButton* standIn = makeButton(std::string(noCommandsTitle), "hammer.fill");
        standIn->setEnabled(false);
        // A disabled button shows no help; the events go to this widget, which does.
        standIn->setAttribute(Qt::WA_TransparentForMouseEvents);
        setToolTip(qs(commands_ ? noCommandsHelp : noServiceHelp));
        return;
    }
    // Clears the help that an earlier empty `render` may have left on the whole widget.
    setToolTip({});
    for (const BuildRunCommands::Command& command : found) {
        QToolButton* button = makeButton(command.title, command.running ? "stop.circle" : "play.circle");
        button->setToolTip(qs((command.running ? "Stop " : "Run ") + command.title));
        // The id and flag are copied because `found` ends with this call. `commands_` needs no
        // null check: a button gets this handler only when `commands_` has given a command.
        connect(button, &QToolButton::clicked, this, [this, id = command.id, running = command.running] {
            if (running)
                commands_->stop(project_, id);
            else {
                commands_->start(project_, id, workingDirectory_);
                commands_->showConsole(project_, id, this);
            }
            // Deleting the clicked button inside its own signal is not safe; draw after it.
            QMetaObject::invokeMethod(
                this, [this] { render(); }, Qt::QueuedConnection);
        });
    }
}

} // namespace morvane
