/*
 * Offers two ways of bringing a project under Control and starts the chosen one as a store task.
 * State::keepOriginal and the container service's setting decide what varies on the sheet;
 * render() reads both, and it runs after build(), after a choice and whenever the defaults
 * announce a change. convert() checks the setting once more, starts one of the two tasks and
 * accepts the dialog without waiting. Captions carry a property by which changeEvent() finds them
 * to recolour them.
 */
#include "Views/ConvertToControlSheet.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ConvertToControlForm.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Views/SegmentedButtons.h"
#include "Widgets/CaptionPathLine.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace form = ConvertToControlForm;

namespace {

// The clone answers with the new project, which the sheet, closed by then, has no use for.
boost::asio::awaitable<void> cloneForSheet(std::shared_ptr<ProjectRegistry> projects, ProjectID id) {
    // The registry pointer is a by-value parameter, so the coroutine's frame keeps it alive after
    // the sheet is gone. An empty result is dropped just like a project; only an exception gets
    // out of this coroutine.
    const std::optional<Project> made = co_await projects->cloneProjectIntoControl(std::move(id));
    (void)made;
}

// Marks the captions drawn in the secondary colour, to recolour them when the appearance changes.
constexpr char conversionCaptionProperty[] = "conversionCaption";

QLabel* conversionCaption(const QString& text, QWidget* parent) {
    QLabel* label = sheetCaption(text, parent);
    label->setWordWrap(true);
    label->setProperty(conversionCaptionProperty, true);
    return label;
}

} // namespace

// The widgets belong to the dialog through their Qt parents, and these pointers to them are set
// once in build(). defaults isn't owned and has to outlive the sheet, since render() and convert()
// read through it.
struct ConvertToControlSheet::State {
    std::shared_ptr<AppStoreState> store;
    std::shared_ptr<ProjectRegistry> projects;
    UserDefaults* defaults = nullptr;
    Project project;
    // The one record of the choice: render() sets the segments from it and never reads them back.
    bool keepOriginal = true;

    QButtonGroup* ways = nullptr;
    QAbstractButton* keep = nullptr;
    QAbstractButton* move = nullptr;
    QLabel* explanation = nullptr;
    CaptionPathLine* location = nullptr;
    QLabel* warning = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* confirm = nullptr;
};

ConvertToControlSheet::ConvertToControlSheet(std::shared_ptr<AppStoreState> store,
                                             std::shared_ptr<ProjectRegistry> projects,
                                             UserDefaults& defaults, Project project, QWidget* parent)
    : QDialog(parent), state_(std::make_unique<State>()) {
    state_->store = std::move(store);
    state_->projects = std::move(projects);
    state_->defaults = &defaults;
    state_->project = std::move(project);
    // Has to come before the connection and render(), since both end in writing to the widgets it
    // makes.
    build();
    // The service can be switched in the settings window while the sheet is open.
    connect(&defaults, &UserDefaults::changed, this, [this] { render(); });
    render();
}

// Deleting State needs its full definition, which this place has.
ConvertToControlSheet::~ConvertToControlSheet() = default;

void ConvertToControlSheet::build() {
    State& s = *state_;
    setWindowTitle(qs(form::title));
    setAccessibleName(qs(form::title));
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetFixedSize);
    // Sets the least width inside the margins: 460 less 20 on each side leaves 420. The height is
    // left to the contents.
    column->addStrut(sheetWidth - 40);

    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    auto* title = new QLabel(qs(form::title), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(TextStyles::font(TextStyles::points(TextStyle::title), QFont::Bold));
    header->addWidget(title);
    header->addWidget(conversionCaption(qs(form::subtitle(s.project.name)), this));
    column->addLayout(header);

    // The segmented picker of the way; its title is for assistive technology only.
    SegmentedButtons segments(QStringLiteral("Migration mode"), this);
    s.ways = segments.group();
    // The ids stand for the value of keepOriginal, 1 for true and 0 for false, and the handler
    // below turns them back.
    s.keep = segments.add(qs(form::keepSegment), 1);
    s.move = segments.add(qs(form::moveSegment), 0);
    // idClicked comes from a user's click and not from setChecked(), so the setChecked() in
    // render() doesn't lead back here.
    connect(s.ways, &QButtonGroup::idClicked, this, [this](int id) { setKeepOriginal(id == 1); });
    column->addWidget(segments.row());

    s.explanation = conversionCaption({}, this);
    column->addWidget(s.explanation);
    s.location = new CaptionPathLine(this);
    s.location->setProperty(conversionCaptionProperty, true);
    column->addWidget(s.location);
    s.warning = conversionCaption(qs(form::serviceWarning), this);
    // The helper marked the label as a caption; the mark is taken off again so that changeEvent()
    // leaves the warning its own colour.
    s.warning->setProperty(conversionCaptionProperty, false);
    s.warning->setObjectName(QStringLiteral("serviceWarning"));
    TextColours::setTextColour(*s.warning, QColor(QStringLiteral("#d9822b")));
    column->addWidget(s.warning);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    s.cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Otherwise Cancel would take Return over from Convert once it had the focus.
    s.cancel->setAutoDefault(false);
    connect(s.cancel, &QPushButton::clicked, this, &QDialog::reject);
    s.confirm = new QPushButton(QStringLiteral("Convert"), this);
    s.confirm->setDefault(true);
    connect(s.confirm, &QPushButton::clicked, this, &ConvertToControlSheet::convert);
    buttons->addWidget(s.cancel);
    buttons->addWidget(s.confirm);
    column->addLayout(buttons);
}

void ConvertToControlSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // Each caption took its colour from the appearance it was made in.
    const QColor secondary = TextColours::secondary(*this);
    // Goes by the property and not by the pointers in State, so a caption added through
    // conversionCaption() is covered without a change here.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->property(conversionCaptionProperty).toBool())
            TextColours::setTextColour(*label, secondary);
}

void ConvertToControlSheet::render() {
    State& s = *state_;
    // One reading serves both the warning and the button, so they agree on the state of the
    // service.
    const bool service = ContainerServiceSettings::serviceEnabled(s.defaults->store());
    (s.keepOriginal ? s.keep : s.move)->setChecked(true);
    s.explanation->setText(qs(form::explanation(s.keepOriginal)));
    // The same for both ways: the place depends on the Control folder and the project's path, not
    // on the choice.
    s.location->setFullText(qs(form::newLocation(ProjectCloner::controlBase(), s.project.rootPath)));
    s.warning->setVisible(!service);
    s.confirm->setEnabled(form::convertEnabled(service));
    // The height follows the warning at once, not on the next pass of the event loop.
    layout()->activate();
}

bool ConvertToControlSheet::keepOriginal() const {
    return state_->keepOriginal;
}

void ConvertToControlSheet::setKeepOriginal(bool keep) {
    // Serves the segments and callers in code alike; the redraw also moves the checked segment
    // when the choice didn't come from a click.
    state_->keepOriginal = keep;
    render();
}

void ConvertToControlSheet::convert() {
    State& s = *state_;
    // The method is public and can be called without the button, so the rule that enables the
    // button is applied again, to the setting as it is now. If it refuses, nothing is started and
    // the sheet stays open.
    if (!form::convertEnabled(ContainerServiceSettings::serviceEnabled(s.defaults->store()))) return;
    // Only the id is handed on, so the task doesn't depend on the sheet's copy of the project.
    const ProjectID id = s.project.id;
    if (s.keepOriginal)
        startStoreTask(*s.store, cloneForSheet(s.projects, id), "Cloning a project into Control failed");
    else
        startStoreTask(*s.store, s.projects->convertProjectToControl(id),
                       "Converting a project to Control failed");
    // Comes straight after the start, so an accepted dialog means that the operation was begun,
    // not that it succeeded.
    accept();
}

QAbstractButton* ConvertToControlSheet::segment(bool keepOriginal) const {
    // The argument says which segment is wanted; the current choice has no part in it.
    return keepOriginal ? state_->keep : state_->move;
}
QLabel* ConvertToControlSheet::explanationLabel() const {
    return state_->explanation;
}
QString ConvertToControlSheet::locationText() const {
    return state_->location->fullText();
}
QLabel* ConvertToControlSheet::serviceWarning() const {
    // The label exists as long as the sheet does; render() only hides it while the service is
    // enabled.
    return state_->warning;
}
QPushButton* ConvertToControlSheet::convertButton() const {
    return state_->confirm;
}
QPushButton* ConvertToControlSheet::cancelButton() const {
    return state_->cancel;
}

} // namespace morvane
