/*
 * Builds and runs the settings dialog for one project. Edits flow one way: each widget's handler
 * writes into form_, and render() then pushes form_, the stored settings and the chat state back
 * into the widgets. Saving merges form_ with the project and runs as a coroutine on the store's
 * executor; promotion and conversion run as store tasks beside it. Those tasks can outlive the
 * dialog, so code that resumes after a wait reaches it through a QPointer and checks it first.
 * build() must finish before the first render(), which uses the widgets without testing them.
 */
#include "ProjectView/ProjectSettingsSheet.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "ProjectView/MoveProjectSheet.h"
#include "ProjectView/ProjectSettingsCards.h"
#include "ProjectView/ProjectSkerrowSection.h"
#include "ProjectView/RepositoryLocationSection.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SheetScrollArea.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace cards = ProjectSettingsCards;

namespace {

// The registry is the store's: reached only while the state can be held.
boost::asio::awaitable<void> saveProjectSettings(std::weak_ptr<AppStoreState> weak, ProjectRegistry& projects,
                                                 Project project) {
    // The pointer declared in the condition lives until the whole statement ends, so the state is
    // held across the wait as well as at its start. If the state has already gone, the save ends
    // quietly with nothing stored.
    if (const auto store = weak.lock()) co_await projects.updateProject(std::move(project));
}

// Holding the state keeps the store, and so the registry, alive until the clone ends.
boost::asio::awaitable<void> cloneIntoControlFromSheet(std::shared_ptr<AppStoreState> /*held*/,
                                                       ProjectRegistry& projects, ProjectID project) {
    // The resulting project is dropped on purpose: by the time the clone ends the sheet that asked
    // for it has closed, so nobody here is left to use it.
    const std::optional<Project> made = co_await projects.cloneProjectIntoControl(std::move(project));
    (void)made;
}

} // namespace

// The order of the initialisers matters: form_ is seeded from project_ and from controlled(),
// which reads project_.rootPath, so project_ has to be declared before form_ in the class. Moving
// form_ above it would seed the form from an unconstructed project.
ProjectSettingsSheet::ProjectSettingsSheet(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects,
                                           OpenChat& openChat, Shipping& shipping, UserDefaults& defaults,
                                           Project project, QWidget* parent)
    : QDialog(parent), store_(std::move(store)), projects_(projects), openChat_(openChat),
      shipping_(shipping), defaults_(defaults), project_(std::move(project)),
      form_(ProjectSettings::seeded(project_, controlled())) {
    setObjectName(QStringLiteral("projectSettingsSheet"));
    setWindowTitle(qtText(project_.name + " Settings"));
    build();
    render();
    // The promote button follows the project's running chats.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    // The signal names the key that changed. Of all the settings, render() depends on these two,
    // so other keys cause no redraw. Text still being typed survives a redraw, because render()
    // does not write to the line edits' text.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        const std::string changed = key.toStdString();
        if (changed == ContainerServiceSettings::serviceEnabledKey ||
            changed == ContainerServiceSettings::hostExecEnabledKey)
            render();
    });
}

// Ends the reader while the sheet is still whole. Its callback is render(), which touches the
// members and child widgets that are destroyed after this body.
ProjectSettingsSheet::~ProjectSettingsSheet() {
    reader_.reset();
}

// Judges by the root path the sheet was opened with. project_ is const, so a move made while the
// sheet is open does not alter the path asked about, and the Control-only widgets chosen in
// build() stay in step with what render() shows.
bool ProjectSettingsSheet::controlled() const {
    return ProjectCloner::isControlled(project_.rootPath);
}

// Creates each widget once and wires it to form_. Whatever depends on live state (visibility,
// enabled state, the autoship placeholder) is left to render(), so a new widget of that kind needs
// a line there too.
void ProjectSettingsSheet::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    // The fixed size follows the content; the strut holds the sheet's width, which a fixed width
    // alone would lose to the content's narrower hint.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The strut covers the space inside the margins: 480 less 20 on the left and 20 on the right
    // gives 440, and the margins bring the sheet back to 480. Changing the side margins means
    // changing the 40 here.
    column->addStrut(sheetWidth - 40);

    QLabel* title = makePlainLabel(this);
    QFont titleFont = TextStyles::font(TextStyle::title2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setText(qtText(project_.name + " Settings"));
    column->addWidget(title);

    // The cards scroll under the title once the sheet would be taller than its screen (the
    // sandbox's details shown on a small one); the title and the buttons stay in view.
    auto* body = new QWidget;
    auto* cardsColumn = new QVBoxLayout(body);
    cardsColumn->setContentsMargins(0, 0, 0, 0);
    cardsColumn->setSpacing(16);
    body_ = new SheetScrollArea(body, this);
    body_->setObjectName(QStringLiteral("projectSettingsBody"));
    column->addWidget(body_);

    QVBoxLayout* branches = cards::card(cardsColumn, body);
    defaultBranch_ = cards::labelledField(branches, QStringLiteral("Default branch"), this);
    defaultBranch_->setPlaceholderText(QStringLiteral("main"));
    defaultBranch_->setText(qtText(form_.defaultBranch));
    branches->addWidget(cards::caption(
        QStringLiteral(
            "New sessions branch their worktree from this ref unless overridden when starting the session."),
        this));
    branches->addWidget(cards::divider(this));
    autoShipBranch_ = cards::labelledField(branches, QStringLiteral("Autoship branch"), this);
    autoShipBranch_->setText(qtText(form_.autoShipBranch));
    branches->addWidget(cards::caption(
        QStringLiteral("Where autoship merges finished chats. Leave blank to use the project root repo (the "
                       "default branch above). Individual chats can override this."),
        this));
    // textEdited fires for the user's typing but not for setText(), so seeding the field does not
    // write back into the form. This edit redraws because the autoship field's placeholder is
    // worked out from the form.
    connect(defaultBranch_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.defaultBranch = text.toStdString();
        render();
    });
    connect(autoShipBranch_, &QLineEdit::textEdited, this,
            [this](const QString& text) { form_.autoShipBranch = text.toStdString(); });

    QVBoxLayout* buildRun = cards::card(cardsColumn, body);
    buildRunCredentials_ = cards::captionedToggle(
        buildRun, QStringLiteral("Give build and run commands GitHub access"),
        QStringLiteral("Commands started from Build and Run get your GitHub credentials. They come from this "
                       "project's Makefile and package.json, which agents can edit: leave this off unless a "
                       "command needs GitHub."),
        this);
    // Set before the handler is connected, so seeding the box does not run it.
    buildRunCredentials_->setChecked(form_.buildRunGitHubCredentials);
    connect(buildRunCredentials_, &QCheckBox::toggled, this,
            [this](bool on) { form_.buildRunGitHubCredentials = on; });

    QVBoxLayout* sandbox = cards::card(cardsColumn, body);
    // Not ticked here, and neither is the host build/run box further down: render() sets both from
    // form_ on each pass.
    sandbox_ = cards::captionedToggle(
        sandbox, QStringLiteral("Run sessions in a sandbox container"),
        QStringLiteral("Executes Claude inside an isolated Linux container (runc) with this repo's worktree "
                       "mounted. Requires runc and slirp4netns installed."),
        this);
    // The redraw shows or hides the details below at once. render() sets this same box again, with
    // its signals blocked so that it does not come back here.
    connect(sandbox_, &QCheckBox::toggled, this, [this](bool on) {
        form_.sandboxEnabled = on;
        render();
    });
    controlNote_ = cards::caption(
        QStringLiteral(
            "This project is sandboxed by Morvane Control — its sessions run in Morvane's primary managed "
            "container. Still respects the container service in Settings → Sandbox (off ⇒ sessions "
            "run on the host)."),
        this);
    sandbox->addWidget(controlNote_);
    // Control projects alone get this row; for others perSession_ stays null, so code using it
    // must test it first.
    if (controlled()) {
        sandbox->addWidget(cards::divider(this));
        perSession_ = cards::captionedToggle(
            sandbox, QStringLiteral("Per-session sandboxing"),
            QStringLiteral("Give each session its own container instead of the shared "
                           "primary one. Chosen at project creation; not yet available."),
            this);
        // Shows the stored choice and is read-only, so it has no handler and no place in the
        // form's edits. A project without sandbox settings counts as off.
        perSession_->setChecked(project_.sandbox && project_.sandbox->perSessionContainers);
        perSession_->setEnabled(false);
    }
    serviceOffNote_ = cards::caption(
        QStringLiteral(
            "Turn on the container service in Settings → Sandbox to enable sandboxing for this project."),
        this);
    sandbox->addWidget(serviceOffNote_);

    // Groups everything that makes sense only with the sandbox in use, dividers included, so that
    // render() can hide it with one call.
    sandboxDetails_ = new QWidget(this);
    auto* details = new QVBoxLayout(sandboxDetails_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(10);
    details->addWidget(cards::divider(sandboxDetails_));
    // Field and caption share a widget of their own so that they vanish together for Control
    // projects, while the idle and host rows beside them stay.
    imageRow_ = new QWidget(sandboxDetails_);
    auto* imageRows = new QVBoxLayout(imageRow_);
    imageRows->setContentsMargins(0, 0, 0, 0);
    imageRows->setSpacing(10);
    image_ = cards::labelledField(imageRows, QStringLiteral("Image"), imageRow_);
    image_->setPlaceholderText(qtText(ProjectSandbox::defaultImage));
    image_->setText(qtText(form_.image));
    imageRows->addWidget(cards::caption(
        QStringLiteral("Leave blank to use the bundled default image (built on first use)."), imageRow_));
    details->addWidget(imageRow_);
    connect(image_, &QLineEdit::textEdited, this,
            [this](const QString& text) { form_.image = text.toStdString(); });

    // The stepper is given its range, its starting value and the function that stores a change, so
    // no separate connection is needed. Its range comes from the same rules as the form.
    idle_ = cards::boundedStepper(
        ProjectSettings::minIdleMinutes, ProjectSettings::maxIdleMinutes, form_.idleMinutes,
        [this](int minutes) { form_.idleMinutes = minutes; }, sandboxDetails_);
    idle_->setAccessibleName(QStringLiteral("Idle minutes"));
    idle_->setPrefix(QStringLiteral("Stop container after "));
    idle_->setSuffix(QStringLiteral(" min idle"));
    details->addWidget(idle_);
    details->addWidget(cards::divider(sandboxDetails_));
    auto* hostRows = new QVBoxLayout();
    hostRows->setSpacing(2);
    hostExec_ = cards::captionedToggle(
        hostRows, QStringLiteral("Allow host build/run"),
        QStringLiteral(
            "Lets the sandboxed agent request to build and run executables on the host machine (outside "
            "the container) — e.g. compiling and running a native binary. Every host command needs your "
            "explicit approval and is never auto-approved."),
        sandboxDetails_);
    hostExecOff_ = cards::warningCaption(
        QStringLiteral("The host_exec tool is turned off app-wide in Settings → Sandbox, so this has no "
                       "effect until you re-enable it."),
        sandboxDetails_);
    hostExecOff_->setContentsMargins(24, 0, 0, 0);
    hostRows->addWidget(hostExecOff_);
    details->addLayout(hostRows);
    // No redraw is needed: whether this box is enabled and whether the note under it shows depend
    // on the app-wide setting, not on the tick itself.
    connect(hostExec_, &QCheckBox::toggled, this, [this](bool on) { form_.allowHostExec = on; });
    details->addWidget(cards::divider(sandboxDetails_));
    QLabel* authentication = makePlainLabel(sandboxDetails_);
    authentication->setText(QStringLiteral("Authentication"));
    details->addWidget(authentication);
    details->addWidget(cards::caption(
        QStringLiteral(
            "Choosing Claude subscription vs. an API key for just this project is coming in a later "
            "version. For now, Morvane Control sessions use the app-wide choice in Settings → Control."),
        sandboxDetails_));
    sandbox->addWidget(sandboxDetails_);

    // The section receives form_ by reference, so its edits land in the very values that
    // editedProject() reads. It reports a toggle because the sheet must then work out a new card
    // for it, and it leaves the promotion itself to the sheet.
    if (controlled()) {
        skerrow_ = new ProjectSkerrowSection(form_, this);
        cardsColumn->addWidget(skerrow_);
        connect(skerrow_, &ProjectSkerrowSection::toggled, this, [this] { render(); });
        connect(skerrow_, &ProjectSkerrowSection::promoteRequested, this, [this] { promote(); });
    }
    location_ = new RepositoryLocationSection(project_.rootPath, this);
    cardsColumn->addWidget(location_);
    connect(location_, &RepositoryLocationSection::moveRequested, this, [this] { showMove(); });
    connect(location_, &RepositoryLocationSection::convertRequested, this, [this] { confirmConvert(); });

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default, which would let a focused Cancel take the Return
    // key. With that off, Return stays with Save.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

// The base class handles the event first, so the palette is up to date when the captions are
// recoloured from it. Other kinds of change end at the test below.
void ProjectSettingsSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // Each caption took its colour from the appearance it was made in. The sheet hears of a new
    // one before the cards between it and its captions do, so its own palette is the one to ask.
    cards::recolourCaptions(*this);
    // location_ is null until late in build(), and a change event may arrive before that.
    if (location_) location_->recolour(*this);
}

// Redraws everything that depends on state, and can be called at any time after build() since it
// works from current values alone. For a Control project with the service off, the sandbox box is
// disabled, the Control note shows, and the service note and the details are hidden. For another
// project with the service on and the box ticked, the box is enabled, both notes are hidden and
// the details show with the image row.
void ProjectSettingsSheet::render() {
    const SettingsStore& settings = defaults_.store();
    const bool service = ContainerServiceSettings::serviceEnabled(settings);
    const bool hostExec = ContainerServiceSettings::hostExecEnabled(settings);
    const bool control = controlled();
    autoShipBranch_->setPlaceholderText(qtText(ProjectSettings::defaultBranchPlaceholder(form_, project_)));
    {
        // Without the blocker, a changed tick would emit toggled, whose handler calls render()
        // again from inside this pass.
        const QSignalBlocker quiet(sandbox_);
        sandbox_->setChecked(form_.sandboxEnabled);
    }
    sandbox_->setEnabled(service && !control);
    controlNote_->setVisible(control);
    serviceOffNote_->setVisible(!control && !service);
    // Turning the service off hides the details but leaves form_.sandboxEnabled alone, so the
    // user's choice returns when the service does.
    sandboxDetails_->setVisible(form_.sandboxEnabled && service);
    imageRow_->setVisible(!control);
    {
        const QSignalBlocker quiet(hostExec_);
        hostExec_->setChecked(form_.allowHostExec);
    }
    hostExec_->setEnabled(hostExec);
    hostExecOff_->setVisible(!hostExec);
    // Null unless the project is a Control one. The card is computed from the form, the project
    // and these four inputs, so the section needs no access to the settings or the chats.
    if (skerrow_) {
        ProjectSettings::SkerrowInputs inputs;
        inputs.containerServiceEnabled = service;
        inputs.perSessionContainers = project_.sandbox && project_.sandbox->perSessionContainers;
        inputs.chatRunning = openChat_.isAnySessionRunning(project_.id);
        inputs.promoting = promoting_;
        skerrow_->render(ProjectSettings::skerrowCard(form_, project_, inputs));
    }
    location_->render(ProjectSettings::locationCard(control, service));
}

// A static coroutine given its own copies, because the sheet may be closed and deleted while the
// promotion runs. The local strong pointer holds the state across the wait; the QPointer tells
// whether there is still a sheet to update.
boost::asio::awaitable<void> ProjectSettingsSheet::promotion(std::weak_ptr<AppStoreState> weak,
                                                             Shipping& shipping, ProjectID project,
                                                             QPointer<ProjectSettingsSheet> sheet) {
    const auto store = weak.lock();
    if (!store) co_return;
    if (sheet) {
        // Set once the state is held, so a promotion that cannot begin never shows as running. The
        // redraw passes the flag on to the trunk card.
        sheet->promoting_ = true;
        sheet->render();
    }
    // The outcome is not shown by the sheet; either way the flag is cleared and the card drawn
    // again from current state.
    const bool promoted = co_await shipping.promoteSkerrowTrunk(std::move(project), true);
    (void)promoted;
    // Tested again because the earlier test says nothing about the time after the wait.
    if (!sheet) co_return;
    sheet->promoting_ = false;
    sheet->render();
}

// The arguments turn into a weak pointer to the state and a QPointer to this sheet, so the waiting
// task does not by itself keep either alive.
void ProjectSettingsSheet::promote() {
    startStoreTask(*store_, promotion(store_, shipping_, project_.id, this),
                   "Promoting a project's trunk failed");
}

// Opens at most one move sheet. moveSheet_ is a QPointer and the sheet deletes itself on closing,
// so the pointer becomes null by itself and the next request can open a new one.
void ProjectSettingsSheet::showMove() {
    if (moveSheet_) return;
    auto* sheet = new MoveProjectSheet(store_, storeOwned(store_, projects_), project_, this);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    moveSheet_ = sheet;
    sheet->open();
}

// Asks how to convert before anything starts. open() returns at once, so the answer arrives in the
// buttonClicked handler, and the QPointer convertDialog_ keeps a second dialog from being opened
// meanwhile.
void ProjectSettingsSheet::confirmConvert() {
    if (convertDialog_) return;
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("convertToControlDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    const QString title = qtText(ProjectSettings::convertDialogTitle(project_.name));
    // The window title is not shown everywhere; the title line in the dialog always is.
    dialog->setWindowTitle(title);
    dialog->setText(title);
    // The title contains the project's name, and plain text keeps characters such as "<" in a name
    // from being read as markup.
    dialog->setTextFormat(Qt::PlainText);
    dialog->setInformativeText(qtText(ProjectSettings::convertDialogMessage()));
    QPushButton* keep = dialog->addButton(QStringLiteral("Keep a Copy && Convert"), QMessageBox::AcceptRole);
    QPushButton* moveIn =
        dialog->addButton(QStringLiteral("Move Repo In && Convert"), QMessageBox::DestructiveRole);
    QPushButton* cancel = dialog->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // "&&" shows one ampersand; a single one would mark a mnemonic.
    dialog->setEscapeButton(cancel);
    // Cancel answers both Escape and Return, so converting takes a deliberate choice of one of the
    // other two buttons.
    dialog->setDefaultButton(cancel);
    // The buttons are told apart by pointer, not by role or label. Either conversion closes the
    // sheet after starting its task; Cancel returns early and leaves the sheet open with its
    // edits.
    connect(dialog, &QMessageBox::buttonClicked, this, [this, keep, moveIn](QAbstractButton* chosen) {
        if (chosen == keep) {
            startStoreTask(*store_, cloneIntoControlFromSheet(store_, projects_, project_.id),
                           "Cloning a project into Control failed");
        } else if (chosen == moveIn) {
            startStoreTask(*store_, projects_.convertProjectToControl(project_.id),
                           "Converting a project to Control failed");
        } else {
            return;
        }
        // The conversion runs in the store; the sheet's unsaved edits go with it.
        reject();
    });
    convertDialog_ = dialog;
    dialog->open();
}

// Merges three sources: the project as the sheet opened, the one stored now, and the form. The
// stored one is looked up on each call, so a change made since opening, such as a move, can be
// taken into account.
Project ProjectSettingsSheet::editedProject() const {
    return ProjectSettings::saved(project_, resolvedProject(*store_, project_.id), form_, controlled());
}

// editedProject() is evaluated here, before the coroutine starts, so what is stored is the form as
// it stood at the click. The handler runs after the store has finished and closes the sheet in
// both cases; an error is logged first. If the sheet has been deleted by then, the logging is all
// that happens.
void ProjectSettingsSheet::save() {
    QPointer<ProjectSettingsSheet> self(this);
    boost::asio::co_spawn(
        store_->mainExecutor()->asioExecutor(), saveProjectSettings(store_, projects_, editedProject()),
        [self](std::exception_ptr error) {
            if (error) logDroppedError(LogCategory::store, "Saving a project's settings failed", error);
            if (!self) return;
            Q_EMIT self->saved();
            self->accept();
        });
}

} // namespace morvane
