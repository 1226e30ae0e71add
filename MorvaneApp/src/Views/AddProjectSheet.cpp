/*
 * Builds the add-project dialog and carries a submitted form to the registry. User edits go into
 * one form value, and render() then writes that value and the state derived from it back to the
 * widgets, so the form decides what shows. submit() turns the form into one of three coroutines,
 * spawned on the store's main executor, and the completion callback hands the result to finish(),
 * which closes the sheet or shows the refusal. Two flags steer this: one spans submit() to
 * finish(), the other mirrors the registry's clone state. build() must have made the widgets
 * before anything calls render().
 */
#include "Views/AddProjectSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/QtMainExecutor.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Views/AddProjectRequest.h"
#include "Views/SegmentedButtons.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/CaptionPathLine.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// What each of the three coroutines below hands back. It has to be default-constructible: when a
// coroutine throws, co_spawn passes its completion handler the exception together with a
// default-made value. An `error` left empty with `added` false means the store gave no sentence,
// and finish() then uses a general one.
struct AddOutcome {
    bool added = false;
    std::optional<std::string> error;
};

// Takes its arguments by value because the coroutine may outlive both submit() and the sheet: they
// live in the coroutine's frame. `projects` is a bare reference, and `state` is what keeps its
// target alive across the suspension.
asio::awaitable<AddOutcome> runCreate(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                                      AddProjectForm::CreateCall call) {
    std::optional<Project> project = co_await projects.createProject(
        std::move(call.name), std::move(call.parentDir), call.morvaneControl, call.initGitRepo);
    AddOutcome outcome{project.has_value(), std::nullopt};
    // Read directly after the await, before this coroutine suspends again, so that the sentence
    // belongs to this attempt as closely as possible. On success the store's last error is left
    // out of the outcome, even if an older one is still set.
    if (!project) outcome.error = state->lastError();
    co_return outcome;
}

// Expects a request that addProjectRequest() has already checked: the path is a resolved folder
// inside a git working tree and the name is not blank. Nothing is checked again here.
asio::awaitable<AddOutcome> runAdd(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                                   AddProjectRequest request, std::string defaultBranch) {
    GitRef branch(std::move(defaultBranch));
    std::optional<Project> project =
        co_await projects.addProject(std::move(request.name), std::move(request.rootPath), std::move(branch));
    AddOutcome outcome{project.has_value(), std::nullopt};
    if (!project) outcome.error = state->lastError();
    co_return outcome;
}

// Same shape as runCreate(), with the destination taken from the form's submission. While it runs,
// the sheet learns of the clone from the registry and not from this coroutine.
asio::awaitable<AddOutcome> runClone(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                                     AddProjectForm::CloneCall call) {
    std::optional<Project> project =
        co_await projects.addClonedProject(std::move(call.name), std::move(call.gitURL), call.morvaneControl,
                                           std::move(call.destinationParent), std::nullopt);
    AddOutcome outcome{project.has_value(), std::nullopt};
    if (!project) outcome.error = state->lastError();
    co_return outcome;
}

// Plain text is forced because a QLabel otherwise guesses the format. The error label is made here
// and can quote a path: a folder named `<b>x</b>` must show as typed, not as a bold x.
QLabel* projectSheetLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The placeholder doubles as the accessible name, so a screen reader can still name the field once
// typed text has replaced the placeholder.
QLineEdit* lineField(const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(placeholder);
    return field;
}

} // namespace

// Everything the sheet keeps between events. The widget pointers do not own: Qt's parent tree
// does, and build() fills them in once. The sheet's destructor frees this struct before the
// QWidget base deletes the children, so a handler that runs during that deletion must not reach
// for it.
struct AddProjectSheet::State {
    // Held while the sheet is open and by each of its adds: the store the registry is part of.
    std::shared_ptr<AppStoreState> appState;
    ProjectRegistry& projects;
    UserDefaults* defaults = nullptr;
    // The single source for what the fields show. Handlers change it first and call render() when
    // something else on the sheet depends on the change; writing to a widget alone would be undone
    // by the next render().
    AddProjectForm::Fields fields;
    std::unique_ptr<TrackedReader> reader;
    std::function<QString()> folderChooser;
    // True from the moment submit() has work to spawn until finish() runs. It blocks a second
    // submit and disables the confirm button, but it does not stop the user from cancelling.
    bool submitting = false;
    // The registry's answer as of the reader's last run, not a mark of this sheet's own submit. It
    // shows the spinner, disables Cancel and makes reject() do nothing.
    bool cloning = false;

    QButtonGroup* modes = nullptr;
    // This array and the next are indexed by the mode's integer value, so create, existing and
    // clone must stay 0, 1 and 2. A fourth mode needs both arrays enlarged, and the loop bound in
    // render() as well.
    QAbstractButton* modeButtons[3] = {};
    QWidget* pages[3] = {};

    // "New"
    QLineEdit* createName = nullptr;
    QCheckBox* createControl = nullptr;
    QLabel* createControlNote = nullptr;
    CaptionPathLine* createPreview = nullptr;
    QLabel* initializedNote = nullptr;
    QWidget* createFolderRow = nullptr;
    QLineEdit* createFolder = nullptr;
    QCheckBox* createGitRepo = nullptr;
    // "Existing"
    QLineEdit* existingFolder = nullptr;
    QLineEdit* existingName = nullptr;
    QLineEdit* defaultBranch = nullptr;
    // "Clone"
    QLineEdit* gitURL = nullptr;
    QCheckBox* cloneControl = nullptr;
    QLabel* cloneControlNote = nullptr;
    CaptionPathLine* clonePreview = nullptr;
    QWidget* cloneFolderRow = nullptr;
    QLineEdit* cloneFolder = nullptr;
    QLineEdit* cloneName = nullptr;

    QLabel* error = nullptr;
    QWidget* cloningIndicator = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* confirm = nullptr;

    State(std::shared_ptr<AppStoreState> state, ProjectRegistry& registry)
        : appState(std::move(state)), projects(registry) {}
    int index() const { return static_cast<int>(fields.mode); }
};

AddProjectSheet::AddProjectSheet(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                                 QWidget* parent)
    : QDialog(parent), state_(std::make_unique<State>(std::move(state), projects)) {
    build();
}

AddProjectSheet::AddProjectSheet(std::shared_ptr<AppStoreState> state, ProjectRegistry& projects,
                                 UserDefaults& defaults, QWidget* parent)
    : QDialog(parent), state_(std::make_unique<State>(std::move(state), projects)) {
    state_->defaults = &defaults;
    build();
    // The sheet is the connection's context object, so Qt drops the connection when the sheet
    // goes, even if the defaults live on. A full render() is needed because the setting affects
    // the toggles, their notes, the preview and the confirm button.
    connect(&defaults, &UserDefaults::changed, this, [this] { render(); });
}

AddProjectSheet::~AddProjectSheet() {
    // The reader's callback captures the sheet and writes to the state. Ending it first, while the
    // state is still whole, means it cannot run against members that are being destroyed.
    state_->reader.reset();
}

// Asked afresh on each call and not cached, so render() and submit() each act on the setting as it
// stands at that moment.
bool AddProjectSheet::containerServiceEnabled() const {
    return ContainerServiceSettings::serviceEnabled(state_->appState->userDefaults());
}

// Called once, from either constructor. The form's first values are set before any widget exists,
// and the reader is made last. The lambdas that stay connected capture `this` alone; the helpers
// that capture by reference are used up before the function returns.
void AddProjectSheet::build() {
    State& s = *state_;
    s.fields = AddProjectForm::initialFields(s.appState->userDefaults());
    setWindowTitle(QStringLiteral("Add Project"));
    setWindowModality(Qt::WindowModal);
    // A fixed width; the height follows the mode's fields.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The strut fixes the inner width: 460 for the sheet less the two side margins of 20 leaves
    // 420. showError() measures wrapped text against the same 420, so a change to the margins has
    // to be made in both places.
    column->addStrut(sheetWidth - 40);

    QLabel* title = projectSheetLabel(QStringLiteral("Add Project"), this);
    title->setFont(TextStyles::font(TextStyles::points(TextStyle::title2), QFont::Bold));
    column->addWidget(title);

    // The segmented mode picker.
    SegmentedButtons segments(QStringLiteral("Mode"), this);
    s.modes = segments.group();
    for (const Mode mode : {Mode::create, Mode::existing, Mode::clone})
        s.modeButtons[static_cast<int>(mode)] =
            segments.add(qs(AddProjectForm::segmentTitle(mode)), static_cast<int>(mode));
    // idClicked comes from the user's clicks and not from setChecked(), so render() can mark the
    // current button without calling setMode() again. The id is the mode's integer given to the
    // button just above.
    connect(s.modes, &QButtonGroup::idClicked, this, [this](int id) { setMode(static_cast<Mode>(id)); });
    column->addWidget(segments.row());

    // Makes one mode's page and registers it under the mode's index. All three pages sit in the
    // same column, and render() hides two of them, so the fixed-size layout shrinks or grows to
    // the one left.
    const auto page = [&](Mode mode) {
        auto* widget = new QWidget(this);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(12);
        s.pages[static_cast<int>(mode)] = widget;
        column->addWidget(widget);
        return layout;
    };
    // `field` is an out-parameter bound to a State member, so the row's line edit can later be
    // reached without searching for it. The caller places the returned row in a layout.
    const auto folderRow = [&](const QString& label, QWidget* parent, QLineEdit*& field) {
        auto* row = new QWidget(parent);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        field = lineField(label, row);
        auto* choose = new QPushButton(QStringLiteral("Choose\u2026"), row);
        // Push buttons in a QDialog are auto-default: one holding the focus would take Enter for
        // itself. Turning that off here and on Cancel leaves Enter to the confirm button.
        choose->setAutoDefault(false);
        connect(choose, &QPushButton::clicked, this, &AddProjectSheet::chooseFolder);
        layout->addWidget(field, 1);
        layout->addWidget(choose);
        return row;
    };
    // The checkbox and its texts share a box so that render() can dim them together through the
    // toggle's parent. The note is a child of the page instead: it shows when the service is off,
    // just when the box is disabled, and must stay readable then.
    const auto controlToggle = [&](const QString& caption, QWidget* parent, QCheckBox*& toggle, QLabel*& note,
                                   QVBoxLayout* into) {
        auto* box = new QWidget(parent);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setAlignment(Qt::AlignTop);
        toggle = new QCheckBox(box);
        toggle->setAccessibleName(QStringLiteral("Morvane Control"));
        toggle->setAccessibleDescription(caption);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        QLabel* name = projectSheetLabel(QStringLiteral("Morvane Control"), box);
        name->setBuddy(toggle);
        QLabel* captionText = sheetCaption(caption, box);
        captionText->setWordWrap(true);
        lines->addWidget(name);
        lines->addWidget(captionText);
        layout->addWidget(toggle, 0, Qt::AlignTop);
        layout->addLayout(lines, 1);
        into->addWidget(box);
        note = sheetCaption(
            QStringLiteral(
                "Morvane Control needs the container service \u2014 turn it on in Settings \u2192 Sandbox."),
            parent);
        note->setWordWrap(true);
        into->addWidget(note);
        connect(toggle, &QCheckBox::toggled, this, [this](bool on) {
            state_->fields.morvaneControl = on;
            render();
        });
    };
    // For fields whose text goes into the form unchanged, chosen by a pointer to the member. Names
    // and paths do not use it, since editing one of those can affect more than its own field and
    // goes through AddProjectForm.
    const auto bind = [this](QLineEdit* field, std::string AddProjectForm::Fields::*member) {
        connect(field, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            state_->fields.*member = text.toStdString();
            render();
        });
    };

    // "New"
    QVBoxLayout* create = page(Mode::create);
    // Valid only after page() has run for this mode, which is what fills the slot. The same holds
    // for the two later pages.
    QWidget* createPage = s.pages[0];
    s.createName = lineField(QStringLiteral("Project name"), createPage);
    create->addWidget(s.createName);
    controlToggle(
        QStringLiteral("Create under ~/.morvane/control/ \u2014 a managed repo Morvane owns, kept out of "
                       "synced folders and set up to run sandboxed, autoship-eligible sessions."),
        createPage, s.createControl, s.createControlNote, create);
    s.createFolderRow = folderRow(QStringLiteral("Parent folder"), createPage, s.createFolder);
    create->addWidget(s.createFolderRow);
    s.createPreview = new CaptionPathLine(createPage);
    create->addWidget(s.createPreview);
    s.initializedNote = sheetCaption(QStringLiteral("Initialized as a git repo automatically."), createPage);
    create->addWidget(s.initializedNote);
    s.createGitRepo = new QCheckBox(QStringLiteral("Create git repo"), createPage);
    create->addWidget(s.createGitRepo);
    // Needs no render() and no signal blocker: when render() sets this box, the handler merely
    // writes back the value that was just read from the form.
    connect(s.createGitRepo, &QCheckBox::toggled, this,
            [this](bool on) { state_->fields.createGitRepo = on; });

    // "Existing"
    QVBoxLayout* existing = page(Mode::existing);
    QWidget* existingPage = s.pages[1];
    // A placeholder goes as the user types: each field is named above it as well.
    const auto labelled = [&](const QString& text, QWidget* row, QLineEdit* field) {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        QLabel* label = projectSheetLabel(text, existingPage);
        label->setBuddy(field);
        box->addWidget(label);
        box->addWidget(row);
        existing->addLayout(box);
    };
    QWidget* existingFolderRow = folderRow(QStringLiteral("Repository path"), existingPage, s.existingFolder);
    labelled(QStringLiteral("Repository path"), existingFolderRow, s.existingFolder);
    s.existingName = lineField(QStringLiteral("Name"), existingPage);
    labelled(QStringLiteral("Name"), s.existingName, s.existingName);
    s.defaultBranch = lineField(QStringLiteral("Default branch"), existingPage);
    labelled(QStringLiteral("Default branch"), s.defaultBranch, s.defaultBranch);

    // "Clone"
    QVBoxLayout* clone = page(Mode::clone);
    QWidget* clonePage = s.pages[2];
    auto* urlBox = new QVBoxLayout;
    urlBox->setSpacing(4);
    s.gitURL = lineField(QStringLiteral("Git URL to clone"), clonePage);
    urlBox->addWidget(s.gitURL);
    urlBox->addWidget(sheetCaption(QStringLiteral("Morvane clones the repository for you."), clonePage));
    clone->addLayout(urlBox);
    controlToggle(
        QStringLiteral(
            "Clone into ~/.morvane/control/ \u2014 managed by Morvane and kept out of synced folders, "
            "so it isn't edited or synced behind your back."),
        clonePage, s.cloneControl, s.cloneControlNote, clone);
    s.clonePreview = new CaptionPathLine(clonePage);
    clone->addWidget(s.clonePreview);
    s.cloneFolderRow = folderRow(QStringLiteral("Clone into folder"), clonePage, s.cloneFolder);
    clone->addWidget(s.cloneFolderRow);
    s.cloneName = lineField(QStringLiteral("Name (optional)"), clonePage);
    clone->addWidget(s.cloneName);

    using F = AddProjectForm::Fields;
    // The three name fields edit one shared name, so text typed under "New" is still there under
    // "Clone". textEdited fires for the user's typing and not for setText(), which keeps render()
    // from feeding its own writes back in.
    for (QLineEdit* field : {s.createName, s.existingName, s.cloneName})
        connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
            AddProjectForm::editName(state_->fields, text.toStdString());
            render();
        });
    // In "Existing" the path being typed names a project that had no name; once the typing of
    // it is over, that name stays.
    for (QLineEdit* field : {s.createFolder, s.existingFolder, s.cloneFolder}) {
        connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
            AddProjectForm::editPath(state_->fields, text.toStdString());
            render();
        });
        connect(field, &QLineEdit::editingFinished, this,
                [this] { AddProjectForm::finishPathEdit(state_->fields); });
    }
    bind(s.gitURL, &F::gitURL);
    bind(s.defaultBranch, &F::defaultBranch);

    s.error = projectSheetLabel(QString(), this);
    s.error->setObjectName(QStringLiteral("addProjectError"));
    s.error->setWordWrap(true);
    TextColours::setTextColour(*s.error, QColor(QStringLiteral("#d9822b")));
    // The room of two lines is kept whether or not an error shows: a failed add, and the next,
    // leave the sheet and its buttons where they stood.
    s.error->setText(QStringLiteral("\n"));
    s.error->setMinimumHeight(s.error->sizeHint().height());
    s.error->clear();
    s.error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy errorRoom = s.error->sizePolicy();
    errorRoom.setRetainSizeWhenHidden(true);
    s.error->setSizePolicy(errorRoom);
    s.error->hide();
    column->addWidget(s.error);

    // The buttons.
    auto* buttons = new QHBoxLayout;
    s.cloningIndicator = new QWidget(this);
    auto* cloningRow = new QHBoxLayout(s.cloningIndicator);
    cloningRow->setContentsMargins(0, 0, 0, 0);
    cloningRow->setSpacing(6);
    cloningRow->addWidget(new BusySpinner(14, {}, s.cloningIndicator));
    cloningRow->addWidget(sheetCaption(QStringLiteral("Cloning\u2026"), s.cloningIndicator));
    buttons->addWidget(s.cloningIndicator);
    buttons->addStretch(1);
    s.cancel = new QPushButton(QStringLiteral("Cancel"), this);
    s.cancel->setAutoDefault(false);
    // Although the pointer names QDialog's function, the call is virtual and lands in this class's
    // reject(), so the Cancel button is held back during a clone as well.
    connect(s.cancel, &QPushButton::clicked, this, &QDialog::reject);
    s.confirm = new QPushButton(this);
    s.confirm->setDefault(true);
    connect(s.confirm, &QPushButton::clicked, this, &AddProjectSheet::submit);
    buttons->addWidget(s.cancel);
    buttons->addWidget(s.confirm);
    column->addLayout(buttons);

    // Made after every widget because the callback ends in render(), which dereferences nearly all
    // of them. The clone flag is refreshed before rendering so that the spinner, Cancel and the
    // confirm button all agree on it.
    s.reader = std::make_unique<TrackedReader>(s.appState->mainExecutor(), [this] {
        state_->cloning = state_->projects.cloning();
        render();
    });
}

// Brings every widget in line with the form, the service setting and the two flags. It may be
// called at any time after build() and as often as needed, since repeating it with nothing changed
// changes nothing.
void AddProjectSheet::render() {
    State& s = *state_;
    const AddProjectForm::Fields& f = s.fields;
    const bool service = containerServiceEnabled();
    const std::string base = ProjectCloner::controlBase();
    const AddProjectForm::Preview preview = AddProjectForm::preview(f, service, base);

    s.modeButtons[s.index()]->setChecked(true);
    for (int i = 0; i < 3; ++i)
        s.pages[i]->setVisible(i == s.index());

    // setText() moves the cursor to the end and clears the undo history. Skipping equal text lets
    // the user type in the middle of a field: the handler stores the edit, render() finds the
    // field already matching, and the cursor stays put.
    const auto setText = [](QLineEdit* field, const std::string& text) {
        const QString value = qs(text);
        if (field->text() != value) field->setText(value);
    };
    for (QLineEdit* field : {s.createName, s.existingName, s.cloneName})
        setText(field, f.name);
    for (QLineEdit* field : {s.createFolder, s.existingFolder, s.cloneFolder})
        setText(field, f.path);
    setText(s.gitURL, f.gitURL);
    setText(s.defaultBranch, f.defaultBranch);
    s.createGitRepo->setChecked(f.createGitRepo);
    for (QCheckBox* toggle : {s.createControl, s.cloneControl}) {
        // setChecked() emits toggled, whose handler calls render(). Without the blocker, a form
        // value that differs from the box would start a second render() inside this one.
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(f.morvaneControl);
        toggle->setEnabled(service);
        // The label and caption dim with the toggle.
        toggle->parentWidget()->setEnabled(service);
    }
    s.createControlNote->setVisible(!service);
    s.cloneControlNote->setVisible(!service);

    // The preview speaks for the current mode alone, so its flags are applied to that mode's
    // widgets. Under "Clone" with showsFolderRow false, the clone row hides while the "New" row is
    // merely reset to visible, unseen because its page is hidden.
    s.createFolderRow->setVisible(f.mode != Mode::create || preview.showsFolderRow);
    s.createGitRepo->setVisible(preview.showsCreateGitRepo || f.mode != Mode::create);
    s.initializedNote->setVisible(preview.showsInitializedNote);
    s.cloneFolderRow->setVisible(f.mode != Mode::clone || preview.showsFolderRow);
    // "Existing" has no preview line of its own and falls to the one on the "New" page, which is
    // hidden at that time.
    CaptionPathLine* line = f.mode == Mode::clone ? s.clonePreview : s.createPreview;
    line->setFullText(qs(preview.line));
    line->setVisible(!preview.line.empty());

    s.cloningIndicator->setVisible(s.cloning);
    s.cancel->setEnabled(!s.cloning);
    s.confirm->setText(qs(AddProjectForm::confirmTitle(f.mode)));
    s.confirm->setAccessibleName(s.confirm->text());
    // `submitting` is tested apart from the form's own rules because a create or an add does not
    // raise the clone flag: without it the button would stay live while they run.
    s.confirm->setEnabled(!s.submitting && AddProjectForm::canSubmit(f, service, s.cloning));
}

const AddProjectForm::Fields& AddProjectSheet::fields() const {
    return state_->fields;
}

// Choosing the current mode again returns early, so an error on show is kept. A real change hides
// it, since it spoke of the mode being left; the typed values carry over.
void AddProjectSheet::setMode(Mode mode) {
    if (state_->fields.mode == mode) return;
    state_->fields.mode = mode;
    state_->error->hide();
    render();
}

QAbstractButton* AddProjectSheet::modeButton(Mode mode) const {
    return state_->modeButtons[static_cast<int>(mode)];
}

// Follows the form's mode, so a pointer obtained before setMode() may belong to a hidden page
// afterwards. nameField() behaves the same way.
QLineEdit* AddProjectSheet::folderField() const {
    switch (state_->fields.mode) {
    case Mode::create:
        return state_->createFolder;
    case Mode::existing:
        return state_->existingFolder;
    case Mode::clone:
        return state_->cloneFolder;
    }
    return state_->createFolder;
}

QLineEdit* AddProjectSheet::nameField() const {
    switch (state_->fields.mode) {
    case Mode::create:
        return state_->createName;
    case Mode::existing:
        return state_->existingName;
    case Mode::clone:
        return state_->cloneName;
    }
    return state_->createName;
}

QLineEdit* AddProjectSheet::gitURLField() const {
    return state_->gitURL;
}
QLineEdit* AddProjectSheet::defaultBranchField() const {
    return state_->defaultBranch;
}

QCheckBox* AddProjectSheet::controlToggle() const {
    switch (state_->fields.mode) {
    case Mode::create:
        return state_->createControl;
    case Mode::existing:
        return nullptr;
    case Mode::clone:
        return state_->cloneControl;
    }
    return nullptr;
}

QCheckBox* AddProjectSheet::createGitRepoToggle() const {
    return state_->createGitRepo;
}
// In "Existing" this is the hidden line of the "New" page, never null, unlike controlToggle().
// controlNote() falls back in the same way.
QLabel* AddProjectSheet::previewLabel() const {
    return state_->fields.mode == Mode::clone ? state_->clonePreview : state_->createPreview;
}
QLabel* AddProjectSheet::controlNote() const {
    return state_->fields.mode == Mode::clone ? state_->cloneControlNote : state_->createControlNote;
}
QLabel* AddProjectSheet::errorLabel() const {
    return state_->error;
}
QPushButton* AddProjectSheet::addButton() const {
    return state_->confirm;
}
QPushButton* AddProjectSheet::cancelButton() const {
    return state_->cancel;
}
QWidget* AddProjectSheet::cloningIndicator() const {
    return state_->cloningIndicator;
}

void AddProjectSheet::setFolderChooser(std::function<QString()> choose) {
    state_->folderChooser = std::move(choose);
}

// An empty answer means nothing was picked and leaves the form and any shown error as they were. A
// picked folder goes through the form first, and render() then puts it in the fields, so the
// chooser follows the same path as typing.
void AddProjectSheet::chooseFolder() {
    QString folder;
    if (state_->folderChooser) {
        folder = state_->folderChooser();
    } else {
        QFileDialog dialog(this, QStringLiteral("Choose a Folder"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            folder = dialog.selectedFiles().front();
    }
    if (folder.isEmpty()) return;
    AddProjectForm::chooseFolder(state_->fields, folder.toStdString());
    state_->error->hide();
    render();
}

// Only a clone holds the sheet open. A create or an add may still be running when the sheet
// closes; its work goes on, and submit()'s callback copes with a sheet that has since been
// destroyed.
void AddProjectSheet::reject() {
    if (state_->cloning) return;
    QDialog::reject();
}

void AddProjectSheet::showError(const QString& message) {
    QLabel& error = *state_->error;
    error.setText(message);
    // The sheet takes its fixed size from its layout's size hint, which gives a wrapped label
    // one line: a sentence longer than that keeps the height of all its lines.
    error.setMinimumHeight(message.isEmpty() ? 0 : error.heightForWidth(sheetWidth - 40));
    error.setVisible(!message.isEmpty());
}

// Runs once for each spawned operation. The flag is dropped first so that the render() on the
// failure path enables the confirm button again and the user can retry with the same values.
void AddProjectSheet::finish(bool added, const std::optional<std::string>& error) {
    State& s = *state_;
    s.submitting = false;
    if (added) {
        // Listeners hear of the success before accept() closes the dialog, and so before the
        // accepted and finished signals of QDialog.
        Q_EMIT finishedAdding(true);
        accept();
        return;
    }
    // The sentence shows here, where the user is, with what they typed; the main window's
    // banner need not repeat it.
    if (error && s.appState->lastError() == error) s.appState->setLastError(std::nullopt);
    showError(qs(error.value_or("The project could not be added.")));
    render();
    Q_EMIT finishedAdding(false);
}

// Repeats the checks behind the confirm button because it is public and can be called without it.
// The registry is asked directly about a clone, as the sheet's copy is only as fresh as the
// reader's last run.
void AddProjectSheet::submit() {
    State& s = *state_;
    if (s.submitting) return;
    const bool service = containerServiceEnabled();
    if (!AddProjectForm::canSubmit(s.fields, service, s.projects.cloning())) return;
    // Optional so that one of three branches can fill it. An asio awaitable starts suspended:
    // calling runAdd() and the others only stores their arguments, and no work begins until
    // co_spawn below.
    std::optional<asio::awaitable<AddOutcome>> work;
    const AddProjectForm::Submission call = AddProjectForm::submission(s.fields, service);
    if (const auto* add = std::get_if<AddProjectForm::AddCall>(&call)) {
        // A folder that is not there is refused before the store would register it.
        auto request = addProjectRequest(add->rootPath, add->name);
        // This refusal happens before `submitting` is set, so it reports by itself and does not go
        // through finish(). Listeners still get their finishedAdding(false), and the form and
        // button stay ready for another try.
        if (const auto* problem = std::get_if<std::string>(&request)) {
            showError(qs(*problem));
            Q_EMIT finishedAdding(false);
            return;
        }
        work = runAdd(s.appState, s.projects, std::get<AddProjectRequest>(std::move(request)),
                      add->defaultBranch);
    } else if (const auto* create = std::get_if<AddProjectForm::CreateCall>(&call)) {
        work = runCreate(s.appState, s.projects, *create);
    } else {
        work = runClone(s.appState, s.projects, std::get<AddProjectForm::CloneCall>(call));
    }
    // Set before the spawn so that finish() always comes after it. In the other order, an
    // operation that ended at once would clear the flag first and leave the sheet marked as
    // submitting for good.
    s.submitting = true;
    s.error->hide();
    render();
    // Becomes null when the sheet is destroyed. The callback captures this and not `this`, so a
    // late result is dropped instead of reaching a deleted dialog.
    QPointer<AddProjectSheet> self(this);
    asio::co_spawn(s.appState->mainExecutor()->asioExecutor(), std::move(*work),
                   [self](std::exception_ptr failure, AddOutcome outcome) {
                       // An exception leaves `outcome` at its default, with no sentence in it. The
                       // details go to the log, even if the sheet is gone, and the user gets the
                       // general sentence through the usual failure path.
                       if (failure) {
                           logDroppedError(LogCategory::store, "Adding a project failed", failure);
                           outcome = {false, "The project could not be added."};
                       }
                       if (self) self->finish(outcome.added, outcome.error);
                   });
}

} // namespace morvane
