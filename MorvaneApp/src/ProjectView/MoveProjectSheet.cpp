/*
 * Lays out a fixed-width dialog once, in the constructor, and from then on derives what it shows
 * from the text of the destination field. Typing and picking a folder both end in that field,
 * whose change signal runs `render` to refresh the landing line and the Move button. `move` reads
 * the field again, checks it by the same rule as the button, starts the store's task and closes
 * the dialog without learning the outcome. The project is a copy taken at opening, so its id, name
 * and root path stay as they were then.
 */
#include "ProjectView/MoveProjectSheet.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "MorvaneAppRules/MoveProjectForm.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "ProjectView/ProjectSettingsCards.h"
#include "Widgets/CaptionPathLine.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Shared by the landing preview in `render` and the expansion in `move`, so both resolve a typed
// path against the same home folder.
std::string moveSheetHome() {
    return QDir::homePath().toStdString();
}

} // namespace

MoveProjectSheet::MoveProjectSheet(std::shared_ptr<AppStoreState> store,
                                   std::shared_ptr<ProjectRegistry> projects, Project project,
                                   QWidget* parent)
    : QDialog(parent), store_(std::move(store)), projects_(std::move(projects)),
      project_(std::move(project)) {
    setObjectName(QStringLiteral("moveProjectSheet"));
    setWindowTitle(QStringLiteral("Move Repository"));
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // The dialog takes its size from the layout and cannot be resized by hand; it grows and
    // shrinks as the location line is shown or hidden.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // A strut sets the column's least width. With the 20-point margins on both sides it is 480 -
    // 40 = 440, which brings the whole sheet to `sheetWidth`.
    column->addStrut(sheetWidth - 40);

    QLabel* title = makePlainLabel(this);
    title->setText(QStringLiteral("Move Repository"));
    title->setFont(TextStyles::font(TextStyles::points(TextStyle::title), QFont::Bold));
    column->addWidget(title);
    column->addWidget(
        ProjectSettingsCards::caption(qtText(MoveProjectForm::explanation(project_.name)), this));

    auto* row = new QHBoxLayout;
    destination_ = new QLineEdit(this);
    destination_->setPlaceholderText(QStringLiteral("Destination folder"));
    destination_->setAccessibleName(QStringLiteral("Destination folder"));
    choose_ = new QPushButton(QStringLiteral("Choose\u2026"), this);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take Return. Turning it off here and on Cancel leaves Return to Move.
    choose_->setAutoDefault(false);
    row->addWidget(destination_, 1);
    row->addWidget(choose_);
    column->addLayout(row);
    connect(destination_, &QLineEdit::textChanged, this, [this] { render(); });
    connect(choose_, &QPushButton::clicked, this, &MoveProjectSheet::chooseFolder);

    location_ = new CaptionPathLine(this);
    location_->setObjectName(QStringLiteral("moveLocation"));
    // This line is not made by `caption`, so it sets the mark itself; `recolourCaptions` goes by
    // that property.
    location_->setProperty(ProjectSettingsCards::captionProperty, true);
    location_->setWordWrap(false);
    column->addWidget(location_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    move_ = new QPushButton(QStringLiteral("Move"), this);
    move_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(move_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(move_, &QPushButton::clicked, this, &MoveProjectSheet::move);
    // No text change has been signalled yet, so the state for an empty field has to be set once by
    // hand.
    render();
}

void MoveProjectSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The captions took their colour from the appearance they were made in.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        ProjectSettingsCards::recolourCaptions(*this);
}

void MoveProjectSheet::render() {
    const std::string typed = destination_->text().toStdString();
    const std::string landing = MoveProjectForm::resolvedPath(typed, project_.rootPath, moveSheetHome());
    location_->setFullText(qtText("New location: " + landing));
    // Visibility goes by the bare path: the label's own text has its prefix even when there is no
    // landing path.
    location_->setVisible(!landing.empty());
    move_->setEnabled(MoveProjectForm::canMove(typed));
    // Applies the new size now instead of at the next layout event, so that the sheet fits in the
    // same step in which the line appears or goes.
    layout()->activate();
}

void MoveProjectSheet::setFolderChooser(std::function<QString()> choose) {
    folderChooser_ = std::move(choose);
}

void MoveProjectSheet::chooseFolder() {
    // An installed chooser answers at once with its folder, and no panel is made.
    if (folderChooser_) {
        folderChosen(folderChooser_());
        return;
    }
    // Not an application-modal loop: the rest of the window stays usable while it is up.
    auto* panel = new QFileDialog(this, QStringLiteral("Choose Destination"));
    // The panel is a child of the sheet; without this, each press of Choose would leave another
    // closed panel alive until the sheet is destroyed.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choose Destination"));
    QPointer<MoveProjectSheet> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString& folder) {
        if (self) self->folderChosen(folder);
    });
    // Returns immediately. The folder arrives later through `fileSelected`, which a cancelled
    // panel does not emit.
    panel->open();
}

void MoveProjectSheet::folderChosen(const QString& folder) {
    // Empty means the choice was cancelled: what was typed before stays.
    if (folder.isEmpty()) return;
    destination_->setText(folder);
}

void MoveProjectSheet::move() {
    const std::string typed = destination_->text().toStdString();
    // `move` is public and can be called while the button is disabled, so the rule is checked here
    // again.
    if (!MoveProjectForm::canMove(typed)) return;
    // The store is given the parent folder, not the landing path that `render` shows.
    const std::string parent = MoveProjectForm::expandedParent(typed, moveSheetHome());
    startStoreTask(*store_, projects_->moveProject(project_.id, parent), "Moving a project failed");
    accept();
}

} // namespace morvane
