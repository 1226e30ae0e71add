#include "ProjectView/ProjectSettingsSheet.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "ProjectView/ProjectPageParts.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

boost::asio::awaitable<void> saveProjectSettings(std::weak_ptr<AppStore> weak, Project project) {
    if (const auto store = weak.lock()) co_await store->updateProject(std::move(project));
}

// Marks the captions drawn in the secondary colour, for the sheet to recolour them when the
// appearance changes while it is open.
constexpr char settingsCaptionProperty[] = "settingsCaption";

QLabel* settingsCaption(const QString& text, QWidget* parent) {
    QLabel* label = makePlainLabel(parent);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    label->setProperty(settingsCaptionProperty, true);
    TextColours::setTextColour(*label, TextColours::secondary(*parent));
    return label;
}

QFrame* settingsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QVBoxLayout* settingsCard(QVBoxLayout* column, QWidget* parent) {
    auto* card = new PageCard(12, parent);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(10);
    column->addWidget(card);
    return rows;
}

// A toggle whose label is a title above a wrapping caption.
QCheckBox* captionedToggle(QVBoxLayout* rows, const QString& title, const QString& caption, QWidget* parent) {
    auto* toggle = new QCheckBox(title, parent);
    toggle->setAccessibleName(title);
    rows->addWidget(toggle);
    QLabel* text = settingsCaption(caption, parent);
    text->setContentsMargins(24, 0, 0, 0);
    rows->addWidget(text);
    return toggle;
}

QLineEdit* labelledField(QVBoxLayout* rows, const QString& label, QWidget* parent, QWidget** row = nullptr) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* name = makePlainLabel(line);
    name->setText(label);
    layout->addWidget(name);
    auto* field = new QLineEdit(line);
    field->setAccessibleName(label);
    layout->addWidget(field, 1);
    rows->addWidget(line);
    if (row) *row = line;
    return field;
}

} // namespace

ProjectSettingsSheet::ProjectSettingsSheet(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                           Project project, QWidget* parent)
    : QDialog(parent), store_(std::move(store)), defaults_(defaults), project_(std::move(project)),
      form_(ProjectSettings::seeded(project_, controlled())) {
    setObjectName(QStringLiteral("projectSettingsSheet"));
    setWindowTitle(qtText(project_.name + " Settings"));
    build();
    render();
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        const std::string changed = key.toStdString();
        if (changed == ContainerServiceSettings::serviceEnabledKey ||
            changed == ContainerServiceSettings::hostExecEnabledKey)
            render();
    });
}

bool ProjectSettingsSheet::controlled() const {
    return ProjectCloner::isControlled(project_.rootPath);
}

void ProjectSettingsSheet::build() {
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->setSizeConstraint(QLayout::SetFixedSize);

    QLabel* title = makePlainLabel(this);
    QFont titleFont = TextStyles::font(TextStyle::title2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setText(qtText(project_.name + " Settings"));
    column->addWidget(title);

    QVBoxLayout* branches = settingsCard(column, this);
    defaultBranch_ = labelledField(branches, QStringLiteral("Default branch"), this);
    defaultBranch_->setPlaceholderText(QStringLiteral("main"));
    defaultBranch_->setText(qtText(form_.defaultBranch));
    branches->addWidget(settingsCaption(
        QStringLiteral(
            "New sessions branch their worktree from this ref unless overridden when starting the session."),
        this));
    branches->addWidget(settingsDivider(this));
    autoShipBranch_ = labelledField(branches, QStringLiteral("Autoship branch"), this);
    autoShipBranch_->setText(qtText(form_.autoShipBranch));
    branches->addWidget(settingsCaption(
        QStringLiteral("Where autoship merges finished chats. Leave blank to use the project root repo (the "
                       "default branch above). Individual chats can override this."),
        this));
    connect(defaultBranch_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.defaultBranch = text.toStdString();
        render();
    });
    connect(autoShipBranch_, &QLineEdit::textEdited, this,
            [this](const QString& text) { form_.autoShipBranch = text.toStdString(); });

    QVBoxLayout* buildRun = settingsCard(column, this);
    buildRunCredentials_ = captionedToggle(
        buildRun, QStringLiteral("Give build and run commands GitHub access"),
        QStringLiteral("Commands started from Build and Run get your GitHub credentials. They come from this "
                       "project's Makefile and package.json, which agents can edit: leave this off unless a "
                       "command needs GitHub."),
        this);
    buildRunCredentials_->setChecked(form_.buildRunGitHubCredentials);
    connect(buildRunCredentials_, &QCheckBox::toggled, this,
            [this](bool on) { form_.buildRunGitHubCredentials = on; });

    QVBoxLayout* sandbox = settingsCard(column, this);
    sandbox_ = captionedToggle(
        sandbox, QStringLiteral("Run sessions in a sandbox container"),
        QStringLiteral("Executes Claude inside an isolated Linux container (runc) with this repo's worktree "
                       "mounted. Requires runc and slirp4netns installed."),
        this);
    connect(sandbox_, &QCheckBox::toggled, this, [this](bool on) {
        form_.sandboxEnabled = on;
        render();
    });
    controlNote_ = settingsCaption(
        QStringLiteral(
            "This project is sandboxed by Morvane Control — its sessions run in Morvane's primary managed "
            "container. Still respects the container service in Settings → Sandbox (off ⇒ sessions "
            "run on the host)."),
        this);
    sandbox->addWidget(controlNote_);
    if (controlled()) {
        sandbox->addWidget(settingsDivider(this));
        perSession_ =
            captionedToggle(sandbox, QStringLiteral("Per-session sandboxing"),
                            QStringLiteral("Give each session its own container instead of the shared "
                                           "primary one. Chosen at project creation; not yet available."),
                            this);
        perSession_->setChecked(project_.sandbox && project_.sandbox->perSessionContainers);
        perSession_->setEnabled(false);
    }
    serviceOffNote_ = settingsCaption(
        QStringLiteral(
            "Turn on the container service in Settings → Sandbox to enable sandboxing for this project."),
        this);
    sandbox->addWidget(serviceOffNote_);

    sandboxDetails_ = new QWidget(this);
    auto* details = new QVBoxLayout(sandboxDetails_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(10);
    details->addWidget(settingsDivider(sandboxDetails_));
    imageRow_ = new QWidget(sandboxDetails_);
    auto* imageRows = new QVBoxLayout(imageRow_);
    imageRows->setContentsMargins(0, 0, 0, 0);
    imageRows->setSpacing(10);
    image_ = labelledField(imageRows, QStringLiteral("Image"), imageRow_);
    image_->setPlaceholderText(qtText(ProjectSandbox::defaultImage));
    image_->setText(qtText(form_.image));
    imageRows->addWidget(settingsCaption(
        QStringLiteral("Leave blank to use the bundled default image (built on first use)."), imageRow_));
    details->addWidget(imageRow_);
    connect(image_, &QLineEdit::textEdited, this,
            [this](const QString& text) { form_.image = text.toStdString(); });

    idle_ = new QSpinBox(sandboxDetails_);
    idle_->setAccessibleName(QStringLiteral("Idle minutes"));
    idle_->setPrefix(QStringLiteral("Stop container after "));
    idle_->setSuffix(QStringLiteral(" min idle"));
    // A stored time-out beyond the range stays as it is until the user steps it.
    const int seededMinutes = int(std::min<std::int64_t>(form_.idleMinutes, 1 << 30));
    idle_->setRange(ProjectSettings::minIdleMinutes,
                    std::max(ProjectSettings::maxIdleMinutes, seededMinutes));
    idle_->setValue(seededMinutes);
    connect(idle_, &QSpinBox::valueChanged, this, [this, seededMinutes](int minutes) {
        if (minutes > ProjectSettings::maxIdleMinutes && minutes != seededMinutes) {
            idle_->setValue(ProjectSettings::maxIdleMinutes);
            return;
        }
        form_.idleMinutes = minutes;
    });
    details->addWidget(idle_);
    details->addWidget(settingsDivider(sandboxDetails_));
    auto* hostRows = new QVBoxLayout();
    hostRows->setSpacing(2);
    hostExec_ = captionedToggle(
        hostRows, QStringLiteral("Allow host build/run"),
        QStringLiteral(
            "Lets the sandboxed agent request to build and run executables on the host machine (outside "
            "the container) — e.g. compiling and running a native binary. Every host command needs your "
            "explicit approval and is never auto-approved."),
        sandboxDetails_);
    hostExecOff_ =
        settingsCaption(QStringLiteral("The host_exec tool is turned off app-wide in Settings → Sandbox, "
                                       "so this has no effect until you re-enable it."),
                        sandboxDetails_);
    hostExecOff_->setContentsMargins(24, 0, 0, 0);
    hostExecOff_->setProperty(settingsCaptionProperty, false);
    TextColours::setTextColour(*hostExecOff_, QColor(255, 149, 0));
    hostRows->addWidget(hostExecOff_);
    details->addLayout(hostRows);
    connect(hostExec_, &QCheckBox::toggled, this, [this](bool on) { form_.allowHostExec = on; });
    details->addWidget(settingsDivider(sandboxDetails_));
    QLabel* authentication = makePlainLabel(sandboxDetails_);
    authentication->setText(QStringLiteral("Authentication"));
    details->addWidget(authentication);
    details->addWidget(settingsCaption(
        QStringLiteral(
            "Choosing Claude subscription vs. an API key for just this project is coming in a later "
            "version. For now, Morvane Control sessions use the app-wide choice in Settings → Control."),
        sandboxDetails_));
    sandbox->addWidget(sandboxDetails_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

void ProjectSettingsSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // Each caption took its colour from the appearance it was made in. The sheet hears of a new
    // one before the cards between it and its captions do, so its own palette is the one to ask.
    const QColor secondary = TextColours::secondary(*this);
    for (QLabel* caption : findChildren<QLabel*>())
        if (caption->property(settingsCaptionProperty).toBool())
            TextColours::setTextColour(*caption, secondary);
}

void ProjectSettingsSheet::render() {
    const SettingsStore& settings = defaults_.store();
    const bool service = ContainerServiceSettings::serviceEnabled(settings);
    const bool hostExec = ContainerServiceSettings::hostExecEnabled(settings);
    const bool control = controlled();
    autoShipBranch_->setPlaceholderText(qtText(ProjectSettings::defaultBranchPlaceholder(form_, project_)));
    {
        const QSignalBlocker quiet(sandbox_);
        sandbox_->setChecked(form_.sandboxEnabled);
    }
    sandbox_->setEnabled(service && !control);
    controlNote_->setVisible(control);
    serviceOffNote_->setVisible(!control && !service);
    sandboxDetails_->setVisible(form_.sandboxEnabled && service);
    imageRow_->setVisible(!control);
    {
        const QSignalBlocker quiet(hostExec_);
        hostExec_->setChecked(form_.allowHostExec);
    }
    hostExec_->setEnabled(hostExec);
    hostExecOff_->setVisible(!hostExec);
}

Project ProjectSettingsSheet::editedProject() const {
    return ProjectSettings::saved(project_, store_->project(project_.id), form_, controlled());
}

void ProjectSettingsSheet::save() {
    QPointer<ProjectSettingsSheet> self(this);
    boost::asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                          saveProjectSettings(store_, editedProject()), [self](std::exception_ptr error) {
                              if (error)
                                  logDroppedError(LogCategory::store, "Saving a project's settings failed",
                                                  error);
                              if (!self) return;
                              Q_EMIT self->saved();
                              self->accept();
                          });
}

} // namespace morvane
