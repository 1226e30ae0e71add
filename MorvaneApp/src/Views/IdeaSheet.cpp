/*
 * Builds a dialog for typing an idea and choosing its project, then passes both on through hand.
 * The editor's submit signal, the confirm button and the shortcuts all end in save. Typing and
 * choosing a project call render, which updates the confirm button and the project label. A change
 * in the store also rebuilds the project menu, through the tracked reader.
 */
#include "Views/IdeaSheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "Views/IdeaEditor.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace sheetRules = TodoViewRules;

IdeaSheet::IdeaSheet(std::shared_ptr<AppStoreState> state, TodoList& todos, const QString& title,
                     const QString& hint, const QString& confirm, QWidget* parent)
    : QDialog(parent), state_(std::move(state)), todos_(todos) {
    setWindowTitle(title);
    setAccessibleName(title);
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // The dialog keeps to its layout's size hint, so it grows and shrinks with the editor and the
    // user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The strut sets the least width inside the margins, hence the 40: 20 on the left and 20 on
    // the right.
    column->addStrut(sheetRules::sheetWidth - 40);

    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TextStyles::font(TextStyle::headline));
    column->addWidget(heading);

    editor_ = new IdeaEditor(qtText(sheetRules::ideaPlaceholder), this);
    column->addWidget(editor_);
    connect(editor_, &IdeaEditor::textEdited, this, [this] { render(); });
    connect(editor_, &IdeaEditor::submitted, this, &IdeaSheet::save);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    const QFont callout = TextStyles::font(TextStyle::callout);

    // A pull-down drawn as a plain button: its label is the choice, no item is checked.
    picker_ = new QToolButton(this);
    picker_->setObjectName(QStringLiteral("ideaProjectPicker"));
    picker_->setPopupMode(QToolButton::InstantPopup);
    picker_->setAutoRaise(true);
    // The style's own menu arrow is hidden because the chevron label takes its place.
    picker_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    menu_ = new QMenu(picker_);
    picker_->setMenu(menu_);
    auto* label = new QHBoxLayout(picker_);
    label->setContentsMargins(6, 2, 6, 2);
    label->setSpacing(4);
    folder_ = new QLabel(picker_);
    name_ = new QLabel(picker_);
    name_->setTextFormat(Qt::PlainText);
    name_->setFont(callout);
    chevron_ = new QLabel(picker_);
    for (QLabel* part : {folder_, name_, chevron_}) {
        // Clicks pass through the labels to the button beneath; otherwise they would not open the
        // menu.
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(part, 0, Qt::AlignVCenter);
    }
    row->addWidget(picker_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    hint_ = new QLabel(hint, this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setFont(TextStyles::font(TextStyle::caption2));
    row->addWidget(hint_, 0, Qt::AlignVCenter);

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setFont(callout);
    // Push buttons in a dialog are auto-default unless told otherwise, which would let Return
    // press Cancel.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel_, 0, Qt::AlignVCenter);

    confirm_ = new QPushButton(confirm, this);
    confirm_->setFont(callout);
    makeProminent(*confirm_);
    connect(confirm_, &QPushButton::clicked, this, &IdeaSheet::save);
    row->addWidget(confirm_, 0, Qt::AlignVCenter);
    column->addLayout(row);

    // Return belongs to the editor (a line break); the sheet's own action is on Ctrl+Return.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        // Qt gives the main Return key and the keypad's Enter different codes, so each needs its
        // own shortcut.
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, &IdeaSheet::save);
    }

    // Made after the widgets, since its callback fills the menu and updates the label and the
    // confirm button.
    reader_ = std::make_unique<TrackedReader>(state_->mainExecutor(), [this] {
        renderMenu();
        render();
    });
    restyle();
}

IdeaSheet::~IdeaSheet() {
    // The reader goes first, so its callback cannot run on a sheet that is partly destroyed.
    reader_.reset();
}

QString IdeaSheet::projectLabel() const {
    return name_->text();
}

// An empty value means no project. The menu is left as it is, because this runs from one of its
// items.
void IdeaSheet::chooseProject(std::optional<ProjectID> projectID) {
    projectID_ = std::move(projectID);
    render();
}

QString IdeaSheet::text() const {
    return editor_->text();
}

void IdeaSheet::setText(const QString& text) {
    editor_->setText(text);
    // Setting the text emits no textEdited, so the confirm button has to be brought up to date
    // here.
    render();
}

void IdeaSheet::save() {
    std::string trimmed = sheetRules::trimmedIdea(text().toStdString());
    // The shortcuts and the editor's submit do not pass through the confirm button, so its
    // disabled state does not stop them. Text that trims to nothing leaves the sheet open.
    if (trimmed.empty()) return;
    hand(std::move(trimmed), projectID_);
    // The store finishes on its own; the sheet neither waits nor shows the outcome.
    accept();
}

void IdeaSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once; appeared runs for the first showing only. The render
    // after it picks up whatever it changed.
    if (appeared_) return;
    appeared_ = true;
    appeared();
    render();
}

void IdeaSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

void IdeaSheet::render() {
    confirm_->setEnabled(sheetRules::canSave(text().toStdString()));
    // Only the ID is kept and the project is looked up each time, so a rename in the store reaches
    // the label.
    const std::optional<Project> chosen = projectID_ ? resolvedProject(*state_, *projectID_) : std::nullopt;
    name_->setText(qtText(sheetRules::selectedProjectName(chosen)));
    picker_->setAccessibleName(name_->text());
    // A tool button does not size itself from a layout placed inside it, so its size is taken from
    // the layout's hint. This must follow the new name, or the button would keep the width of the
    // old one.
    picker_->setFixedSize(picker_->layout()->sizeHint());
}

// Only from the store's change: an item's own choice must not delete the item it runs in.
void IdeaSheet::renderMenu() {
    menu_->clear();
    menu_->addAction(qtText(sheetRules::noProject), this, [this] { chooseProject(std::nullopt); });
    const std::vector<Project>& projects = state_->projects();
    if (!projects.empty()) menu_->addSeparator();
    for (const Project& project : projects) {
        // The name as the user gave it: no translation lookup.
        QAction* item = menu_->addAction(QString::fromStdString(project.name));
        // The ID is captured by value, because the list of projects may have changed by the time
        // the item is chosen.
        connect(item, &QAction::triggered, this, [this, id = project.id] { chooseProject(id); });
    }
}

// Runs once at construction and again on a palette change, since the symbols and the hint are
// given fixed colours that would not follow the new palette. The folder is as tall as the project
// name's font and the chevron uses the smaller caption size.
void IdeaSheet::restyle() {
    const QColor text = palette().color(QPalette::ButtonText);
    const int side = TextStyles::pixels(TextStyle::callout);
    setSymbol(*folder_, "folder", side, text);
    setSymbol(*chevron_, "chevron.down", TextStyles::pixels(TextStyle::caption2), text);
    TextColours::setTextColour(*hint_, TextColours::tertiary(*this));
}

} // namespace morvane
