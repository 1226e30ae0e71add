#include "Widgets/BuildRunControls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <algorithm>

#include "Foundation/QtText.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr std::string_view noCommandsTitle = "Build & Run";
constexpr std::string_view buildMenuTitle = "Build";
constexpr std::string_view runMenuTitle = "Run";
// What a button's symbol is drawn from, kept on it so that a change of appearance tints it again.
constexpr const char* buildRunSymbolProperty = "buildRunSymbol";
constexpr const char* buildRunAccentedProperty = "buildRunAccented";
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
    while (QLayoutItem* item = row_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::vector<BuildRunCommands::Command> found =
        commands_ ? commands_->commands(project_) : std::vector<BuildRunCommands::Command>{};
    auto makeButton = [&](const std::string& title, std::string_view symbol, bool accented) {
        auto* button = new QToolButton(this);
        // The toolbar's own look in the compact form; a bordered button of its ideal size on the page.
        button->setAutoRaise(compact_);
        if (!compact_) button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // An "&" of a title is its own, not a mnemonic.
        button->setText(qs(title).replace(u'&', QStringLiteral("&&")));
        button->setAccessibleName(qs(title));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setProperty(buildRunSymbolProperty,
                            QByteArray(symbol.data(), static_cast<qsizetype>(symbol.size())));
        button->setProperty(buildRunAccentedProperty, accented);
        tint(*button);
        row_->addWidget(button);
        return button;
    };
    if (found.empty()) {
        QToolButton* standIn = makeButton(std::string(noCommandsTitle), "hammer.fill", false);
        standIn->setEnabled(false);
        // A disabled button shows no help; the events go to this widget, which does.
        standIn->setAttribute(Qt::WA_TransparentForMouseEvents);
        setToolTip(qs(commands_ ? noCommandsHelp : noServiceHelp));
        return;
    }
    setToolTip({});
    for (const BuildRunCommand::Kind kind : {BuildRunCommand::Kind::build, BuildRunCommand::Kind::run}) {
        std::vector<BuildRunCommands::Command> matching;
        for (const BuildRunCommands::Command& command : found)
            if (command.kind == kind) matching.push_back(command);
        if (matching.empty()) continue;
        const bool building = kind == BuildRunCommand::Kind::build;
        // A kind with a command running shows it in the accent colour.
        const bool anyRunning = std::ranges::any_of(matching, &BuildRunCommands::Command::running);
        QToolButton* button = makeButton(std::string(building ? buildMenuTitle : runMenuTitle),
                                         building ? "hammer" : "play.fill", anyRunning);
        if (matching.size() == 1) {
            const BuildRunCommands::Command& only = matching.front();
            button->setToolTip(qs(only.title));
            connect(button, &QToolButton::clicked, this,
                    [this, id = only.id, running = only.running] { choose(id, running); });
            continue;
        }
        auto* menu = new QMenu(button);
        for (const BuildRunCommands::Command& command : matching) {
            // The label as the manifest gave it; an "&" in it is no mnemonic.
            QAction* item = menu->addAction(qs(command.title).replace(u'&', QStringLiteral("&&")));
            connect(item, &QAction::triggered, this,
                    [this, id = command.id, running = command.running] { choose(id, running); });
        }
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
    }
}

void BuildRunControls::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbols are tinted for the appearance they were drawn in; the buttons stay.
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    for (QToolButton* button : buttons())
        tint(*button);
}

void BuildRunControls::tint(QToolButton& button) const {
    const QColor colour = button.property(buildRunAccentedProperty).toBool()
                              ? palette().color(QPalette::Highlight)
                              : TextColours::secondary(*this);
    const QByteArray symbol = button.property(buildRunSymbolProperty).toByteArray();
    button.setIcon(QIcon(SymbolIcons::tinted(std::string_view(symbol.constData(), symbol.size()),
                                             fontMetrics().height(), colour, devicePixelRatioF())));
}

void BuildRunControls::choose(const std::string& id, bool running) {
    // A command that runs already is not started twice: its console shows it, with Stop.
    if (!running) commands_->start(project_, id, workingDirectory_);
    commands_->showConsole(project_, id, this);
    // Deleting the clicked button inside its own signal is not safe; draw after it.
    QMetaObject::invokeMethod(
        this, [this] { render(); }, Qt::QueuedConnection);
}

} // namespace morvane
