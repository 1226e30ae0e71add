/*
 * Builds the Sandbox pane once, in the constructor, as a column of sections whose controls are
 * bound to keys in the user's defaults. After that, render() brings the controls up to date. It is
 * reached from two sides: a change of the service key in the defaults, and the tracked reader,
 * which is tied to the store's main executor. render() changes only what is enabled or visible and
 * writes no setting.
 */
#include "Settings/SandboxSettingsTab.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SupportURL.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace CS = ContainerServiceSettings;

// The usual upper bounds of the two steppers, in CPUs and in GB. The lower bound, 1, is set in
// comingSoonStepper, which also raises the upper one when a larger value is stored.
constexpr int sandboxCPUsMaximum = 32;
constexpr int sandboxMemoryMaximum = 128;

// A disabled stepper still shows what is stored, even beyond its range (a value written by an
// older version or by hand): nothing here can change it, so the range need not hold it back.
BoundSpinBox* comingSoonStepper(UserDefaults& defaults, std::string_view key, int maximum,
                                const QString& prefix, const QString& suffix, QWidget* parent) {
    // With nothing stored this gives 4, the same number handed to the stepper below as its own
    // default, so the two must change together.
    const std::int64_t stored = defaults.store().integerValue(key).value_or(4);
    // The clamp never goes below the usual maximum: a stored 8 with a maximum of 32 gives 32,
    // while a stored 200 with a maximum of 128 gives 200. The ceiling of 1,048,576 keeps the cast
    // from 64 bits within an int.
    const int shownMaximum = static_cast<int>(std::clamp<std::int64_t>(stored, maximum, 1 << 20));
    auto* stepper = new BoundSpinBox(defaults, std::string(key), 4, 1, shownMaximum, parent);
    stepper->setPrefix(prefix);
    stepper->setSuffix(suffix);
    // "CPUs: " is trimmed to "CPUs:" and loses its last character, leaving "CPUs". A prefix
    // without a closing colon would lose a letter here.
    stepper->setAccessibleName(prefix.trimmed().chopped(1));
    stepper->setEnabled(false);
    return stepper;
}

} // namespace

SandboxSettingsTab::SandboxSettingsTab(std::shared_ptr<AppStoreState> store,
                                       std::shared_ptr<const Guests> guests, UserDefaults& defaults,
                                       QWidget* parent)
    : QWidget(parent), store_(std::move(store)), guests_(std::move(guests)), defaults_(defaults) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The settings window scrolls the pane.
    auto* body = new SettingsPaneBody(this);
    outer->addWidget(body);

    auto* containers = new SettingsSection(QStringLiteral("Sandbox containers"));
    service_ = new BoundCheckBox(defaults_, std::string(CS::serviceEnabledKey), false,
                                 QStringLiteral("Enable container service"));
    containers->addWide(service_);
    containers->addWide(
        new LearnMoreLink(QStringLiteral("How agent sandboxing works"),
                          QUrl(QString::fromStdString(SupportURL::sandboxes(defaults_.store())))));
    lockRow_ = new QWidget;
    auto* lockLayout = new QHBoxLayout(lockRow_);
    lockLayout->setContentsMargins(0, 0, 0, 0);
    lockLayout->setSpacing(6);
    auto* lockIcon = new QLabel(lockRow_);
    const int side = TextStyles::pixels(TextStyle::caption);
    // The pixmap is drawn once, in the colour and size of the moment. It stays right because
    // SettingsView builds the pane anew when the palette or font changes.
    lockIcon->setPixmap(
        SymbolIcons::tinted("lock.fill", side, TextColours::secondary(), devicePixelRatioF()));
    // Top alignment keeps the icon beside the first line when the text wraps; the text's stretch
    // of 1 gives it the remaining width.
    lockLayout->addWidget(lockIcon, 0, Qt::AlignTop);
    auto* lockText =
        makeCaption(QStringLiteral("Required by your Morvane Control projects. Remove or convert every "
                                   "Control project to turn it off."));
    TextColours::setTextColour(*lockText, palette().color(QPalette::WindowText));
    lockLayout->addWidget(lockText, 1);
    containers->addWide(lockRow_);
    body->addSection(containers);

    auto* newProjects = new SettingsSection(QStringLiteral("New projects"));
    sandboxByDefault_ = new BoundCheckBox(defaults_, std::string(CS::sandboxByDefaultKey), false,
                                          QStringLiteral("Sandbox new projects by default"));
    newProjects->addWide(sandboxByDefault_);
    body->addSection(newProjects);

    auto* hostAccess = new SettingsSection(QStringLiteral("Host access"));
    hostExec_ = new BoundCheckBox(defaults_, std::string(CS::hostExecEnabledKey), true,
                                  QStringLiteral("Allow the host_exec tool"));
    hostAccess->addWide(hostExec_);
    hostAccess->addWide(makeCaption(QStringLiteral(
        "Lets sandboxed agents request to run commands on the host machine (outside the container) \u2014 "
        "e.g. "
        "building or running a macOS binary. Each call still needs your explicit approval. Turn this off to "
        "remove the escape hatch entirely: the tool is never offered and the agent is never told it exists, "
        "regardless of a project's \"Allow host build/run\" setting.")));
    body->addSection(hostAccess);

    perSession_ = new SettingsSection(QStringLiteral("Per-Session sandbox (coming soon)"));
    cpus_ = comingSoonStepper(defaults_, CS::sessionContainerCPUsKey, sandboxCPUsMaximum,
                              QStringLiteral("CPUs: "), {}, perSession_);
    memory_ = comingSoonStepper(defaults_, CS::sessionContainerMemoryGiBKey, sandboxMemoryMaximum,
                                QStringLiteral("Memory: "), QStringLiteral(" GB"), perSession_);
    perSession_->addWide(cpus_);
    perSession_->addWide(memory_);
    // The effect covers the whole section, so its contents fade together. It only dims: the
    // steppers are disabled in comingSoonStepper. The section takes ownership of the effect.
    auto* dimmed = new QGraphicsOpacityEffect(perSession_);
    dimmed->setOpacity(0.5);
    perSession_->setGraphicsEffect(dimmed);
    body->addSection(perSession_);

    // The signal names the key that changed, and only the service key affects what render() shows
    // from the defaults, so other keys are passed over.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == QString::fromUtf8(CS::serviceEnabledKey.data(), qsizetype(CS::serviceEnabledKey.size())))
            render();
    });
    // Comes last because render() dereferences the service switch, the lock row and both dependent
    // switches, which must exist by then. It uses store_, since the parameter was moved from in
    // the initialiser list.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// Defined here because the header only forward-declares TrackedReader, and destroying the
// unique_ptr needs the complete type.
SandboxSettingsTab::~SandboxSettingsTab() = default;

// The lock and the service value are read separately. The lock disables the service switch and
// shows the reason, while the two dependent switches follow the stored service value. Disabling
// those leaves their own stored values alone, so earlier choices reappear when the service is
// turned on again.
void SandboxSettingsTab::render() {
    const bool locked = guests_->containerServiceLockedOn();
    const bool serviceOn = service_->storedValue();
    service_->setEnabled(!locked);
    lockRow_->setVisible(locked);
    sandboxByDefault_->setEnabled(serviceOn);
    hostExec_->setEnabled(serviceOn);
}

// The pane keeps the defaults by reference, so they must outlive it. SettingsView passes a null
// parent and hands the result to its scroll area, which then owns it.
QWidget* makeSandboxSettingsTab(SettingsContext& context, QWidget* parent) {
    return new SandboxSettingsTab(context.state(), storeOwned(context.state(), context.guests()),
                                  context.defaults, parent);
}

} // namespace morvane
