/*
 * Builds the virtual machine settings pane once and then keeps it current by redrawing it from one
 * state object and the settings store. A click sets a busy flag, redraws, and starts a coroutine
 * on the main executor that awaits the guest service, writes the answer into the state and
 * redraws. Beside these, a chain of poll passes runs while the pane is shown, and a generation
 * counter ends it when the pane is hidden or shown anew. Coroutines can outlive the widget, so
 * those that touch it hold a guarded pointer and test it after an await before using it.
 */
#include "Settings/MacVMSettingsTab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MacVM/MacVMComputerSurface.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Guests/MacVMBaseService.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Panels/AutoVMMonitor.h"
#include "Settings/GuestAcceleratorWording.h"
#include "Settings/IncludedApps.h"
#include "Settings/SettingsPaneFactories.h"
#include "Settings/SupportURL.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/PaneWheelGuard.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;
namespace VM = MacVMSettings;

namespace {

// The length is passed along because a string_view need not end in a null character. The bytes are
// read as UTF-8.
QString vmText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string vmKey(std::string_view key) {
    return std::string(key);
}

// The sentence of a failed action: the error's own text.
std::optional<std::string> vmFailureText(const std::exception_ptr& failure) {
    // A null pointer means the action succeeded. Returning nullopt then clears the error that an
    // earlier run left, since callers assign the result straight to the error field.
    if (!failure) return std::nullopt;
    try {
        // An exception_ptr can't be looked into directly, so it is rethrown to reach what().
        // Anything not derived from std::exception still gets a sentence, so a failure is never
        // mistaken for success.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("Unknown error");
    }
}

// Starts hidden so that an empty caption takes no room in its section. showVMStatusLine reveals it
// once there is something to say.
QLabel* vmStatusLine(QWidget* parent) {
    auto* label = makeCaption(QString(), parent);
    label->setVisible(false);
    return label;
}

// Visibility follows whether the optional holds a value, not whether the text is empty. Pass
// nullopt to hide the line; an engaged empty string would leave a blank row.
void showVMStatusLine(QLabel* line, const std::optional<std::string>& text) {
    line->setText(text ? QString::fromStdString(*text) : QString());
    line->setVisible(text.has_value());
}

QPushButton* vmSymbolButton(const QString& title, std::string_view symbol, QWidget* parent) {
    // Theme symbols are one-colour masks: drawn in the button's text colour they show in both
    // appearances.
    const QColor ink = QApplication::palette().color(QPalette::ButtonText);
    auto* button =
        new QPushButton(QIcon(SymbolIcons::tinted(symbol, 16, ink, qApp->devicePixelRatio())), title, parent);
    button->setAccessibleName(title);
    return button;
}

// A button at its own width at the start of a form row.
QWidget* vmLeading(QWidget* widget) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the widget to the layout makes it a child of the row, which is why callers can pass
    // buttons made with a null parent. The stretch after it takes the spare width.
    layout->addWidget(widget);
    layout->addStretch(1);
    return row;
}

// Returns the whole row and hands the text label back through the reference, because render
// rewrites that text later. The icon isn't handed back: render looks it up by the object name
// "statusIcon" and skips the update if nothing has that name, so the name must match in both
// places.
QWidget* vmStatusLabel(std::string_view symbol, const QColor& colour, QLabel*& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("statusIcon"));
    icon->setPixmap(SymbolIcons::tinted(symbol, TextStyles::pixels(TextStyle::caption), colour,
                                        row->devicePixelRatioF()));
    layout->addWidget(icon);
    text = new QLabel(row);
    // A QLabel guesses by default whether its text is markup. Plain text makes characters such as
    // "<" show as they are.
    text->setTextFormat(Qt::PlainText);
    text->setFont(TextStyles::font(TextStyle::caption));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    return row;
}

// Rows holding a button are deleted later: the click that changed the list may come from one.
void clearVMLayout(QLayout* layout, bool rowsHaveButtons) {
    // takeAt gives the item to the caller and moves the rest down, so taking index 0 until null
    // comes back empties the layout. Deleting an item does not delete the widget it holds, so the
    // widget is dealt with separately.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            if (rowsHaveButtons) {
                // deleteLater leaves the row alive until control is back in the event loop. Hiding
                // it now keeps the old rows from showing beside the new ones until then.
                widget->hide();
                widget->deleteLater();
            } else {
                delete widget;
            }
        }
        // A nested layout is its own layout item. Its contents have to go first, because the
        // delete below destroys the layout and would leave its widgets behind.
        if (QLayout* inner = item->layout()) clearVMLayout(inner, rowsHaveButtons);
        delete item;
    }
}

const QColor vmGreen(0x2e, 0xa0, 0x43);

} // namespace

// The pane's asynchronous work: each runs on the main thread and gives up the moment the pane
// is gone; a pass of the poll also when the pane left the screen in the meantime.
struct MacVMPaneTasks {
    using Self = QPointer<MacVMSettingsTab>;

    // Asks the guest service one question after another and redraws once, after the last answer.
    // The guarded pointer and the service's shared pointer are taken by value, so both live in the
    // coroutine frame: the service stays alive through an await even if the pane goes.
    static asio::awaitable<void> pollPass(Self self, int generation, std::shared_ptr<MacVMBaseService> vms) {
        // The captured references point into the coroutine frame, which keeps self and generation
        // across suspensions. A pass started with generation 3 ends at its next check once a hide
        // has moved the counter to 4.
        auto live = [&] { return self && self->pollGeneration_ == generation; };
        const std::optional<MacVMBaseProgress> progress = co_await vms->macVMBaseProgress();
        if (!live()) co_return;
        self->state_.recordBuildPhase(progress);
        self->state_.baseProgress = progress;
        const std::optional<GuestOS> guest = co_await vms->macVMBaseBuildGuest();
        if (!live()) co_return;
        // An empty optional compares unequal to either guest, so both flags fall when nothing is
        // being built. The service names a single guest, so at most one of them is set.
        self->state_.building = guest == GuestOS::macOS;
        self->state_.linuxBuilding = guest == GuestOS::linux;
        if (!progress && self->state_.observingBaseVM) {
            // Without progress there is no build to watch, so observing ends too. The flag falls
            // before the await, so code that runs during it already sees observing as off.
            self->state_.observingBaseVM = false;
            co_await vms->setMacVMBaseObserver(false);
            if (!live()) co_return;
        }
        // Each answer goes into a local first. After an await the pane may be gone, so self must
        // not be dereferenced until the check below has passed.
        std::vector<MacVMEntry> running = co_await vms->runningMacVMs();
        if (!live()) co_return;
        self->state_.runningVMs = std::move(running);
        std::optional<std::string> version = co_await vms->macVMBaseOSVersion();
        if (!live()) co_return;
        self->state_.baseOSVersion = std::move(version);
        MacVMBaseStatus status = co_await vms->macVMBaseStatus();
        if (!live()) co_return;
        self->state_.baseStatus = std::move(status);
        MacVMBaseStatus linuxStatus = co_await vms->linuxVMBaseStatus();
        if (!live()) co_return;
        self->state_.linuxBaseStatus = std::move(linuxStatus);
        self->render();
    }

    static asio::awaitable<void> baseBuild(Self self, std::shared_ptr<MacVMBaseService> vms) {
        std::exception_ptr failure;
        try {
            co_await vms->buildMacVMBaseImage(std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only the error and the busy flag change here. The base's status and version are left to
        // the next poll pass, unlike in the tasks below that read the status themselves.
        if (!self) co_return;
        self->state_.buildError = vmFailureText(failure);
        self->state_.building = false;
        self->render();
    }

    // Shares the building flag and the error line with a base build, so render holds the import
    // buttons back during this pass as well. The status is read after a failure too, and the flag
    // falls only once it has arrived, so the redraw that ends the busy state already shows the new
    // status.
    static asio::awaitable<void> mdmRevalidation(Self self, std::shared_ptr<MacVMBaseService> vms) {
        // The failure is kept for later because C++ allows no co_await inside a catch handler, and
        // the steps that follow have to await the status.
        std::exception_ptr failure;
        try {
            co_await vms->revalidateMacVMBaseMDMPolicy();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        self->state_.buildError = vmFailureText(failure);
        MacVMBaseStatus status = co_await vms->macVMBaseStatus();
        if (!self) co_return;
        self->state_.baseStatus = std::move(status);
        self->state_.building = false;
        self->render();
    }

    // The service's answer goes to the error line whatever it says, so a successful cancellation
    // is reported there as well. The pane is drawn twice: at once, to end the busy state and show
    // the answer, and again when the base's status has been read.
    static asio::awaitable<void> forceCancel(Self self, std::shared_ptr<MacVMBaseService> vms) {
        std::string answer = co_await vms->forceCancelMacVMBaseWork();
        if (!self) co_return;
        self->state_.building = false;
        self->state_.baseProgress.reset();
        self->state_.buildError = std::move(answer);
        self->render();
        MacVMBaseStatus status = co_await vms->macVMBaseStatus();
        if (!self) co_return;
        self->state_.baseStatus = std::move(status);
        self->render();
    }

    static asio::awaitable<void> deleteBase(Self self, std::shared_ptr<MacVMBaseService> vms,
                                            bool includingRestoreImages) {
        std::exception_ptr failure;
        try {
            co_await vms->deleteMacVMBaseImage(includingRestoreImages, true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        // After a failure the pane keeps the status and version it had and just reports the error.
        // The deleting flag has to fall on this path too, or the import buttons would stay
        // disabled.
        if (failure) {
            self->state_.buildError = vmFailureText(failure);
            self->state_.deleting = false;
            self->render();
            co_return;
        }
        // The delete also cancels a pass in flight, so the build flag and progress are cleared
        // along with the base. Status and version are both read again before deleting falls, so
        // the controls come back with the new state of the base.
        self->state_.building = false;
        self->state_.baseProgress.reset();
        MacVMBaseStatus status = co_await vms->macVMBaseStatus();
        if (!self) co_return;
        self->state_.baseStatus = std::move(status);
        std::optional<std::string> version = co_await vms->macVMBaseOSVersion();
        if (!self) co_return;
        self->state_.baseOSVersion = std::move(version);
        self->state_.deleting = false;
        self->render();
    }

    // Follows the order of the MDM pass: keep the failure, read the status whether or not the
    // build worked, and only then lower linuxBuilding. The single redraw at the end therefore
    // shows the error, the status and the idle state together.
    static asio::awaitable<void> linuxBuild(Self self, std::shared_ptr<MacVMBaseService> vms) {
        std::exception_ptr failure;
        try {
            co_await vms->buildLinuxVMBaseImage();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        self->state_.linuxBuildError = vmFailureText(failure);
        MacVMBaseStatus status = co_await vms->linuxVMBaseStatus();
        if (!self) co_return;
        self->state_.linuxBaseStatus = std::move(status);
        self->state_.linuxBuilding = false;
        self->render();
    }

    // The status is read again only after a successful deletion; after a failure the old one still
    // stands. Both branches meet below, so linuxDeleting falls either way and the menu button
    // comes back.
    static asio::awaitable<void> linuxDelete(Self self, std::shared_ptr<MacVMBaseService> vms) {
        std::exception_ptr failure;
        try {
            co_await vms->deleteLinuxVMBaseImage(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (failure) {
            self->state_.linuxBuildError = vmFailureText(failure);
        } else {
            MacVMBaseStatus status = co_await vms->linuxVMBaseStatus();
            if (!self) co_return;
            self->state_.linuxBaseStatus = std::move(status);
        }
        self->state_.linuxDeleting = false;
        self->render();
    }

    // Takes no pointer to the pane because it writes nothing back. It can finish after the pane is
    // gone, since it holds the service by its shared pointer.
    static asio::awaitable<void> observer(std::shared_ptr<MacVMBaseService> vms, bool visible) {
        co_await vms->setMacVMBaseObserver(visible);
    }

    // Installs into the base: the answer, then the base's state as it is afterwards.
    static asio::awaitable<void> installIntoBase(Self self, std::shared_ptr<MacVMBaseService> vms,
                                                 bool packages) {
        // One await per branch: g++ 12 miscompiles an await inside a conditional expression.
        std::string answer;
        if (packages) {
            answer = co_await vms->addSelectedPackagesToMacVMBase();
        } else {
            answer = co_await vms->addIncludedAppsToMacVMBase();
        }
        if (!self) co_return;
        (packages ? self->state_.packageAddStatus : self->state_.baseAddStatus) = std::move(answer);
        // Shows the answer while the status is still being read. The busy flag falls only after
        // that, so for apps the import button is next judged against the new status, through
        // allImported, and not against the one from before the installation.
        self->render();
        MacVMBaseStatus status = co_await vms->macVMBaseStatus();
        if (!self) co_return;
        self->state_.baseStatus = std::move(status);
        (packages ? self->state_.addingPackagesToBase : self->state_.addingToBase) = false;
        self->render();
    }

    // The flag picks which pair of state fields is written, packages or apps. Copying into running
    // guests reads no base status, so the answer and the end of the busy state fit in one redraw.
    static asio::awaitable<void> pushToRunning(Self self, std::shared_ptr<MacVMBaseService> vms,
                                               bool packages) {
        std::string answer;
        if (packages) {
            answer = co_await vms->pushSelectedPackagesToRunningMacVMs();
        } else {
            answer = co_await vms->pushIncludedAppsToRunningMacVMs();
        }
        if (!self) co_return;
        (packages ? self->state_.packagePushStatus : self->state_.appPushStatus) = std::move(answer);
        (packages ? self->state_.pushingPackages : self->state_.pushingApps) = false;
        self->render();
    }

    // Runs one task of the pane; a failure that escapes it (none should) is logged, and the pane
    // is drawn again so that no busy flag is left showing.
    static void start(MacVMSettingsTab* pane, asio::awaitable<void> work, std::string_view what) {
        Self self(pane);
        // The completion handler runs after this function has returned. It therefore keeps its own
        // string in place of the view, and the guarded pointer in place of the raw one.
        asio::co_spawn(pane->main_->asioExecutor(), std::move(work),
                       [self, what = std::string(what)](std::exception_ptr failure) {
                           if (!failure) return;
                           logDroppedError(LogCategory::settings, what, failure);
                           if (self) self->render();
                       });
    }
};

AppDropBox::AppDropBox(QWidget* parent) : QFrame(parent) {
    // Qt delivers drag and drop events only to widgets that accept drops, so the handlers below
    // depend on this.
    setAcceptDrops(true);
    setAccessibleName(QStringLiteral("Included apps"));
}

void AppDropBox::dragEnterEvent(QDragEnterEvent* event) {
    // If the enter event is not accepted, Qt sends this widget neither moves nor a drop, so a drag
    // without URLs ends here and no outline appears. Web links still pass this test; dropEvent
    // sorts them out.
    if (!event->mimeData()->hasUrls()) return;
    setTargeted(true);
    event->acceptProposedAction();
}

void AppDropBox::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    QFrame::dragLeaveEvent(event);
}

void AppDropBox::dropEvent(QDropEvent* event) {
    // A drop comes in place of a leave event, so the outline has to be cleared here as well.
    setTargeted(false);
    std::vector<std::string> paths;
    // Dropping one local bundle together with one web link passes on a single path. With no local
    // file at all the list is empty, and onDrop decides what that means.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    // The drop is accepted only when onDrop reports success, which tells the source of the drag
    // whether anything was taken. Without a handler the drop is refused.
    if (onDrop && onDrop(paths)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void AppDropBox::setTargeted(bool targeted) {
    // Returns early when nothing changes, so that repeated events cause no repaint.
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
}

void AppDropBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (!targeted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // The pen is 2 wide and centred on the line, so moving the rectangle in by 1 on each side
    // keeps the outer half of the stroke inside the widget. A box 200 wide gets its outline from 1
    // to 199.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
}

// Without a service, UnavailableMacVMBaseService takes its place, so vms_ is never null and the
// coroutines call it without a test. pictureInPicture may be null and is tested where it is used.
// kvmUsable is asked once, and the accelerator caption keeps that answer for the life of the pane.
// The sections come before the change signal is connected and before the first render, because
// render touches widgets from all of them.
MacVMSettingsTab::MacVMSettingsTab(std::shared_ptr<MainExecutor> mainExecutor, UserDefaults& defaults,
                                   std::shared_ptr<MacVMBaseService> vmBases,
                                   PictureInPicture* pictureInPicture, QWidget* parent)
    : QWidget(parent), main_(std::move(mainExecutor)), defaults_(defaults),
      vms_(vmBases ? std::move(vmBases) : std::make_shared<UnavailableMacVMBaseService>()),
      pictureInPicture_(pictureInPicture), kvmUsable_(kvmUsable()) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The settings window scrolls the pane.
    auto* body = new SettingsPaneBody(this);
    outer->addWidget(body);

    buildEngineSection(body);
    buildComputerUseSection(body);
    buildMacOSSection(body);
    buildLinuxSection(body);
    buildResourcesSection(body);
    buildRunningSection(body);

    // A setting that render reads from the store needs its key in this list, or a change made
    // elsewhere leaves the pane stale. Keys such as the CPU count are left out because render
    // draws nothing from them; their own bound controls show them.
    const QStringList watched = {vmText(VM::serviceEnabledKey),
                                 vmText(VM::linuxServiceEnabledKey),
                                 vmText(VM::computerUseByDefaultKey),
                                 vmText(VM::linuxComputerUseByDefaultKey),
                                 vmText(VM::axAgentEnabledKey),
                                 vmText(VM::linuxAxAgentEnabledKey),
                                 vmText(ContainerServiceSettings::serviceEnabledKey),
                                 vmText(VM::bundledAppPathsKey),
                                 vmText(VM::selectedPackagesKey),
                                 vmText(VM::linuxAcceleratorKey),
                                 vmText(VM::linuxKVMProbeKey)};
    connect(&defaults_, &UserDefaults::changed, this, [this, watched](const QString& key) {
        if (watched.contains(key)) render();
    });
    // The change signal belongs to UserDefaults, so a key written straight to the store does not
    // raise it. A store that can be observed is listened to directly for the probe result; for any
    // other store the cast gives null and this step is skipped.
    if (auto* observed = dynamic_cast<ObservedSettingsStore*>(&defaults_.store())) {
        QPointer<MacVMSettingsTab> self(this);
        probeWatch_ = observed->listen([self](std::string_view key) {
            if (key != VM::linuxKVMProbeKey) return;
            // The listener does no more than compare the key and queue the redraw, so it touches
            // no widget on the calling thread. The call is queued on qApp and not on the pane,
            // because the pane may be gone before it runs; the guarded pointer is tested on the
            // other side.
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->renderAccelerator();
                },
                Qt::QueuedConnection);
        });
    }
    render();
}

MacVMSettingsTab::~MacVMSettingsTab() = default;

// A key that was never stored counts as off, which matches the default of the checkbox bound to
// it. The two must agree, or the box and the sections it enables would contradict each other.
bool MacVMSettingsTab::serviceOn() const {
    return defaults_.store().boolValue(VM::serviceEnabledKey).value_or(false);
}

bool MacVMSettingsTab::linuxServiceOn() const {
    return defaults_.store().boolValue(VM::linuxServiceEnabledKey).value_or(false);
}

// The body must be the SettingsPaneBody made in the constructor: the static_cast at the end of
// this and the other build methods is not checked at run time.
void MacVMSettingsTab::buildEngineSection(QWidget* body) {
    auto* section = new SettingsSection(QStringLiteral("Virtualization engine"));
    macOS_ = new BoundCheckBox(defaults_, vmKey(VM::serviceEnabledKey), false, QStringLiteral("macOS"));
    linux_ = new BoundCheckBox(defaults_, vmKey(VM::linuxServiceEnabledKey), false, QStringLiteral("Linux"));
    section->addWide(macOS_);
    section->addWide(linux_);
    // What gets stored is the raw value of the preference, while the text is only shown. Wording
    // can change freely, but a change to a raw value would orphan settings already saved.
    std::vector<BoundComboBox::Choice> accelerators;
    for (const auto& [preference, text] : {std::pair{QemuAccelPreference::automatic, "Automatic"},
                                           std::pair{QemuAccelPreference::kvm, "Hardware (KVM)"},
                                           std::pair{QemuAccelPreference::tcg, "Emulator (TCG)"}})
        accelerators.push_back({std::string(rawValue(preference)), QString::fromUtf8(text)});
    accelerator_ =
        new BoundComboBox(defaults_, vmKey(VM::linuxAcceleratorKey),
                          std::string(rawValue(QemuAccelPreference::automatic)), std::move(accelerators));
    accelerator_->setAccessibleName(QStringLiteral("Linux guest accelerator"));
    section->addRow(QStringLiteral("Accelerator"), accelerator_);
    // Said from what the guest starts remembered: the probe itself runs the emulator and never
    // runs here.
    acceleratorCaption_ = makeCaption(QString());
    section->addWide(acceleratorCaption_);
    section->addWide(
        new LearnMoreLink(QStringLiteral("Learn more"),
                          QUrl(QString::fromStdString(SupportURL::virtualMachines(defaults_.store())))));
    static_cast<SettingsPaneBody*>(body)->addSection(section);
}

void MacVMSettingsTab::buildComputerUseSection(QWidget* body) {
    auto* section = new SettingsSection(QStringLiteral("Computer use"));
    kernelUse_ = new QCheckBox(QStringLiteral("Kernel-level use"));
    kernelUse_->setAccessibleName(kernelUse_->text());
    // clicked is sent for the user's own click and not for setChecked, unlike toggled. render can
    // therefore set the box without the change coming back here as a new write.
    connect(kernelUse_, &QCheckBox::clicked, this, [this](bool on) { setKernelUse(on); });
    section->addWide(kernelUse_);
    semantic_ = new QCheckBox(QStringLiteral("Semantic understanding"));
    semantic_->setAccessibleName(semantic_->text());
    connect(semantic_, &QCheckBox::clicked, this, [this](bool on) { setSemantic(on); });
    section->addWide(semantic_);
    semanticLink_ =
        new LearnMoreLink(QStringLiteral("Learn more"),
                          QUrl(QString::fromStdString(SupportURL::computerUse(defaults_.store()))));
    section->addWide(semanticLink_);
    std::vector<BoundComboBox::Choice> types;
    for (const ComputerUseVMType type : {ComputerUseVMType::linux, ComputerUseVMType::macOS})
        types.push_back({std::string(rawValue(type)), vmText(label(type))});
    // The fallback is given as raw text, so it has to match the raw value of one of the types
    // listed above.
    defaultType_ =
        new BoundComboBox(defaults_, vmKey(VM::defaultComputerUseVMTypeKey), "linux", std::move(types));
    section->addRow(QStringLiteral("Default computer use VM type"), defaultType_);
    agentContainers_ =
        new BoundCheckBox(defaults_, vmKey(ContainerServiceSettings::agentContainersEnabledKey), true,
                          QStringLiteral("Let agents create lightweight containers for simpler work"));
    section->addWide(agentContainers_);
    autoOpen_ = new BoundCheckBox(defaults_, vmKey(VM::autoOpenVMMonitorsKey), false,
                                  QStringLiteral("Automatically open VM monitors"));
    section->addWide(autoOpen_);
    section->addWide(
        makeCaption(QStringLiteral("Shows the open chat's VM screen in the right column while it has a "
                                   "VM running, and closes it again when you switch to a chat without "
                                   "one.")));
    pip_ = new BoundCheckBox(defaults_, vmKey(VM::pictureInPictureVMMonitorsKey), true,
                             QStringLiteral("Float VM monitors in Picture in Picture"));
    // Turning the option off hides a floating monitor at once. Turning it on opens nothing here;
    // it only stores the setting.
    connect(pip_, &BoundCheckBox::userChanged, this, [this](bool on) {
        if (!on && pictureInPicture_) pictureInPicture_->hide();
    });
    section->addWide(pip_);
    section->addWide(makeCaption(QStringLiteral(
        "Keeps the open chat's VM screen in a small window that floats above all other windows \u2014 even "
        "other "
        "apps \u2014 while it has a VM running. Look-only: it never captures your mouse or keyboard.")));
    // render enables these together when at least one guest service is on. The default VM type is
    // not among them, and the agent containers box follows the container service instead.
    computerUseDependents_ = {kernelUse_, semantic_, autoOpen_, pip_};
    static_cast<SettingsPaneBody*>(body)->addSection(section);
}

// Creates all the alternative blocks up front: starting, stages, installed and build button.
// Nothing is chosen here; render shows the block that fits the state and hides the others, so a
// new block also needs a line there.
void MacVMSettingsTab::buildMacOSSection(QWidget* body) {
    macSection_ = new SettingsSection(QStringLiteral("macOS virtual machines"));
    macBaseRow_ = new QLabel;
    macBaseRow_->setTextFormat(Qt::PlainText);
    macSection_->addRow(QStringLiteral("Base image"), macBaseRow_);
    // The installer and the guests need the Mac's own virtualisation; the settings are kept for
    // a Mac that shares them.
    QLabel* hostNote = makeCaption(QStringLiteral(
        "macOS guests need a Mac host: this computer can't build a macOS base image or run macOS guests."));
    hostNote->setObjectName(QStringLiteral("macOSHostNote"));
    macSection_->addWide(hostNote);

    startingRow_ = new QWidget;
    auto* starting = new QHBoxLayout(startingRow_);
    starting->setContentsMargins(0, 0, 0, 0);
    starting->setSpacing(8);
    starting->addWidget(new BusySpinner(14, {}, startingRow_));
    starting->addWidget(makeCaption(QStringLiteral("Starting base image build\u2026"), startingRow_), 1);
    macSection_->addWide(startingRow_);

    macStages_ = new QWidget;
    auto* stages = new QVBoxLayout(macStages_);
    stages->setContentsMargins(0, 0, 0, 0);
    stages->setSpacing(8);
    // renderStages empties and refills this inner list alone. The caption and the screen button
    // sit in the outer layout, so they survive a rebuild of the stages.
    macStageList_ = new QVBoxLayout;
    macStageList_->setSpacing(6);
    stages->addLayout(macStageList_);
    stages->addWidget(makeCaption(QStringLiteral(
        "This can take a while \u2014 installing and provisioning macOS downloads several gigabytes and "
        "reboots the "
        "guest a few times. You can leave this and keep working; it runs in the background.")));
    screenButton_ = vmSymbolButton(QStringLiteral("Show VM screen"), "eye", macStages_);
    connect(screenButton_, &QPushButton::clicked, this, [this] { toggleBaseScreen(); });
    stages->addWidget(screenButton_, 0, Qt::AlignLeft);
    macSection_->addWide(macStages_);

    macInstalledRow_ = new QWidget;
    auto* installed = new QHBoxLayout(macInstalledRow_);
    installed->setContentsMargins(0, 0, 0, 0);
    // vmStatusLabel sets macStatus_ through its reference parameter, so the label exists from here
    // on for render to fill.
    installed->addWidget(vmStatusLabel("checkmark.seal.fill", vmGreen, macStatus_, macInstalledRow_), 1);
    macMenuButton_ = new QToolButton(macInstalledRow_);
    macMenuButton_->setIcon(SymbolIcons::icon("ellipsis.circle"));
    macMenuButton_->setAutoRaise(true);
    macMenuButton_->setPopupMode(QToolButton::InstantPopup);
    macMenuButton_->setAccessibleName(QStringLiteral("macOS base image actions"));
    macMenu_ = new QMenu(macMenuButton_);
    // render finds this action and the next one by position, 0 and 1. An entry added ahead of them
    // would shift the indexes and disable the wrong actions during a build.
    macMenu_->addAction(SymbolIcons::icon("arrow.clockwise"),
                        QStringLiteral("Rebuild / re-provision base image"), this,
                        [this] { runBaseBuild(); });
    macMenu_->addAction(SymbolIcons::icon("lock.shield"), QStringLiteral("Re-run MDM enrollment pass"), this,
                        [this] { runMDMRevalidation(); });
    macMenu_->addSeparator();
    // Cancelling and deleting stay enabled during a build, since render disables only the first
    // two actions. They are the way out of a pass that is stuck.
    macMenu_->addAction(SymbolIcons::icon("stop.circle"), QStringLiteral("Force cancel provisioning"), this,
                        [this] { forceCancelBaseWork(); });
    macMenu_->addAction(SymbolIcons::icon("trash"), QStringLiteral("Force delete base image\u2026"), this,
                        [this] { confirmBaseDelete(); });
    macMenuButton_->setMenu(macMenu_);
    installed->addWidget(macMenuButton_);
    macSection_->addWide(macInstalledRow_);

    macBuildRow_ = new QWidget;
    auto* build = new QVBoxLayout(macBuildRow_);
    build->setContentsMargins(0, 4, 0, 4);
    buildButton_ = vmSymbolButton(QStringLiteral("Build base image"), "square.and.arrow.down", macBuildRow_);
    connect(buildButton_, &QPushButton::clicked, this, [this] { runBaseBuild(); });
    build->addWidget(buildButton_, 0, Qt::AlignLeft);
    build->addWidget(new LearnMoreLink(
        QStringLiteral("How base-image builds work"),
        QUrl(QString::fromStdString(SupportURL::macVMBaseImage(defaults_.store()))), macBuildRow_));
    macSection_->addWide(macBuildRow_);

    buildError_ = new StatusCaption(StatusCaption::Kind::error);
    macSection_->addWide(buildError_);

    std::vector<BoundComboBox::Choice> releases;
    for (const IPSWChoice& entry : ipswCatalog())
        releases.push_back({entry.id, QString::fromStdString(entry.label)});
    restorePicker_ = new BoundComboBox(defaults_, vmKey(VM::restoreImageChoiceKey),
                                       std::string(RestoreImageChoice::defaultChoiceID), std::move(releases));
    // Remembers the last release whose address was stored along with it, which is what a failed
    // choice goes back to.
    keptRestoreChoice_ = restorePicker_->storedValue();
    connect(restorePicker_, &BoundComboBox::userChanged, this, [this](const QString& id) {
        // Suppose the kept release is A and the user picks B. If storing B's address is refused, A
        // is written back under the choice key and the kept value stays A; if it succeeds, B
        // becomes the kept value.
        const std::string chosen = id.toStdString();
        // A release whose address could not follow is not chosen: the picker goes back to the
        // release the address still belongs to.
        if (keepSettingFor(
                *restorePicker_, vmKey(VM::restoreImageURLKey),
                [this, &chosen] { RestoreImageChoice::choose(defaults_, chosen); },
                [this] { writeSetting(defaults_, vmKey(VM::restoreImageChoiceKey), keptRestoreChoice_); }))
            keptRestoreChoice_ = chosen;
    });
    macSection_->addRow(QStringLiteral("Base macOS version"), restorePicker_);

    // Included apps.
    appBox_ = new AppDropBox;
    // Drops and the file dialog both end in addApps. Its result travels back through onDrop, so a
    // drop is accepted only if the list was changed and stored.
    appBox_->onDrop = [this](const std::vector<std::string>& paths) { return addApps(paths); };
    auto* box = new QVBoxLayout(appBox_);
    box->setContentsMargins(8, 8, 8, 8);
    box->setSpacing(10);
    appRows_ = new QVBoxLayout;
    appRows_->setSpacing(6);
    box->addLayout(appRows_);
    auto* appButtons = new QHBoxLayout;
    addApp_ = vmSymbolButton(QStringLiteral("Add app\u2026"), "plus", appBox_);
    connect(addApp_, &QPushButton::clicked, this, [this] { chooseApps(); });
    appButtons->addWidget(addApp_);
    importApps_ = vmSymbolButton(QStringLiteral("Import"), "square.and.arrow.down", appBox_);
    connect(importApps_, &QPushButton::clicked, this, [this] { addAppsToBase(); });
    appButtons->addWidget(importApps_);
    appButtons->addStretch(1);
    appCount_ = makeCaption(QString(), appBox_);
    appCount_->setWordWrap(false);
    appButtons->addWidget(appCount_);
    box->addLayout(appButtons);
    macSection_->addWide(appBox_);
    baseAddStatus_ = vmStatusLine(nullptr);
    macSection_->addWide(baseAddStatus_);
    // Has no title yet: render words it by the number of running guests and copies the text into
    // the accessible name, which would otherwise stay empty.
    copyApps_ = vmSymbolButton(QString(), "arrow.down.circle", nullptr);
    connect(copyApps_, &QPushButton::clicked, this, [this] { pushAppsToRunningVMs(); });
    macSection_->addWide(vmLeading(copyApps_));
    appPushStatus_ = vmStatusLine(nullptr);
    macSection_->addWide(appPushStatus_);

    // Common packages.
    auto* packages = new QWidget;
    auto* column = new QVBoxLayout(packages);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Common packages"), packages);
    QFont titleFont = TextStyles::font(TextStyle::callout);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addWidget(makeCaption(
        QStringLiteral("Tools the VM downloads and installs itself \u2014 no bundle to supply."), packages));
    for (const MacVMPackage& package : MacVMPackage::catalog()) {
        auto* row = new QWidget(packages);
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(1);
        auto* check = new QCheckBox(QString::fromStdString(package.name), row);
        check->setAccessibleName(check->text());
        check->setFont(TextStyles::font(TextStyle::callout));
        // A package that can't be installed is still listed, so the user sees that it exists, but
        // its box takes no clicks.
        check->setEnabled(package.isInstallable());
        // The ID travels on the widget as a dynamic property. render reads it under the same name
        // to match the box against the selected IDs, so no separate table is needed.
        check->setProperty("packageID", QString::fromStdString(package.id));
        // The lambda gets its own copy, because the click comes long after the loop is over.
        const std::string id = package.id;
        connect(check, &QCheckBox::clicked, this,
                [this, check, id](bool on) { setPackageSelected(*check, id, on); });
        rowLayout->addWidget(check);
        // The note replaces the summary only when the package is unavailable and has a note. In
        // other cases the summary is used, and if that is empty no second line is added.
        const std::string second =
            !package.available && package.unavailableNote ? *package.unavailableNote : package.summary;
        if (!second.empty()) {
            auto* note = makeCaption(QString::fromStdString(second), row);
            note->setFont(TextStyles::font(TextStyle::caption2));
            note->setContentsMargins(22, 0, 0, 0);
            rowLayout->addWidget(note);
        }
        column->addWidget(row);
        packageSwitches_.push_back(check);
    }
    auto* packageButtons = new QHBoxLayout;
    importPackages_ = vmSymbolButton(QStringLiteral("Import"), "square.and.arrow.down", packages);
    importPackages_->setAccessibleName(QStringLiteral("Import packages"));
    connect(importPackages_, &QPushButton::clicked, this, [this] { addPackagesToBase(); });
    packageButtons->addWidget(importPackages_);
    packageButtons->addStretch(1);
    packageCount_ = makeCaption(QString(), packages);
    packageCount_->setWordWrap(false);
    packageButtons->addWidget(packageCount_);
    column->addLayout(packageButtons);
    macSection_->addWide(packages);
    packageAddStatus_ = vmStatusLine(nullptr);
    macSection_->addWide(packageAddStatus_);
    installPackages_ = vmSymbolButton(QString(), "arrow.down.circle", nullptr);
    connect(installPackages_, &QPushButton::clicked, this, [this] { pushPackagesToRunningVMs(); });
    macSection_->addWide(vmLeading(installPackages_));
    packagePushStatus_ = vmStatusLine(nullptr);
    macSection_->addWide(packagePushStatus_);

    static_cast<SettingsPaneBody*>(body)->addSection(macSection_);
}

// Follows the plan of the macOS section: all blocks are made here and render picks among them.
// There is no starting row, no screen button and no included apps, so the state has a block type
// of its own for Linux.
void MacVMSettingsTab::buildLinuxSection(QWidget* body) {
    linuxSection_ = new SettingsSection(QStringLiteral("Linux virtual machines"));
    linuxBaseRow_ = new QWidget;
    auto* baseRow = new QHBoxLayout(linuxBaseRow_);
    baseRow->setContentsMargins(0, 0, 0, 0);
    baseRow->setSpacing(3);
    linuxBaseTitle_ = new QLabel(linuxBaseRow_);
    linuxBaseTitle_->setTextFormat(Qt::PlainText);
    baseRow->addWidget(linuxBaseTitle_);
    auto* feature = new LearnMoreLink(
        QString(), QUrl(QString::fromStdString(SupportURL::site(defaults_.store()) + "/features/tavix.html")),
        linuxBaseRow_);
    feature->setAccessibleName(QStringLiteral("About Tavix"));
    baseRow->addWidget(feature);
    baseRow->addStretch(1);
    linuxSection_->addRow(QStringLiteral("Base image"), linuxBaseRow_);
    // The guest is offered to sandboxed chats alone; a user who turned it on is told here,
    // rather than by an agent that finds no such tool.
    auto* reach = makeCaption(QString::fromUtf8(linuxGuestReachCaption));
    reach->setObjectName(QStringLiteral("linuxGuestReach"));
    linuxSection_->addWide(reach);

    linuxStages_ = new QWidget;
    auto* stages = new QVBoxLayout(linuxStages_);
    stages->setContentsMargins(0, 0, 0, 0);
    stages->setSpacing(8);
    linuxStageList_ = new QVBoxLayout;
    linuxStageList_->setSpacing(6);
    stages->addLayout(linuxStageList_);
    stages->addWidget(
        makeCaption(QStringLiteral("This can take a while \u2014 downloading and assembling the Tavix base, "
                                   "then installing the desktop and "
                                   "toolchain. It runs in the background; you can keep working.")));
    linuxSection_->addWide(linuxStages_);

    linuxInstalledRow_ = new QWidget;
    auto* installed = new QHBoxLayout(linuxInstalledRow_);
    installed->setContentsMargins(0, 0, 0, 0);
    installed->addWidget(vmStatusLabel("checkmark.seal.fill", vmGreen, linuxStatus_, linuxInstalledRow_), 1);
    linuxMenuButton_ = new QToolButton(linuxInstalledRow_);
    linuxMenuButton_->setIcon(SymbolIcons::icon("ellipsis.circle"));
    linuxMenuButton_->setAutoRaise(true);
    linuxMenuButton_->setPopupMode(QToolButton::InstantPopup);
    linuxMenuButton_->setAccessibleName(QStringLiteral("Linux base image actions"));
    // These actions need no fixed positions, unlike those of the macOS menu: render disables the
    // whole menu button while a build or a deletion is under way.
    linuxMenu_ = new QMenu(linuxMenuButton_);
    linuxMenu_->addAction(SymbolIcons::icon("arrow.clockwise"), QStringLiteral("Rebuild Linux base image"),
                          this, [this] { runLinuxBaseBuild(); });
    linuxMenu_->addAction(SymbolIcons::icon("trash"), QStringLiteral("Delete Linux base image\u2026"), this,
                          [this] { confirmLinuxDelete(); });
    linuxMenuButton_->setMenu(linuxMenu_);
    installed->addWidget(linuxMenuButton_);
    linuxSection_->addWide(linuxInstalledRow_);

    linuxBuildButton_ =
        vmSymbolButton(QStringLiteral("Build Linux base image"), "square.and.arrow.down", nullptr);
    connect(linuxBuildButton_, &QPushButton::clicked, this, [this] { runLinuxBaseBuild(); });
    linuxSection_->addWide(vmLeading(linuxBuildButton_));
    linuxBuildError_ = new StatusCaption(StatusCaption::Kind::error);
    linuxSection_->addWide(linuxBuildError_);
    auto* packagesButton = vmSymbolButton(QStringLiteral("Packages\u2026"), "shippingbox", nullptr);
    // open() shows the sheet as window-modal and returns at once. exec() would run a nested event
    // loop inside the click.
    connect(packagesButton, &QPushButton::clicked, this, [this] { linuxPackagesSheet()->open(); });
    linuxSection_->addWide(vmLeading(packagesButton));
    // Read by every guest as it boots; a guest already running keeps the network it booted with.
    linuxIsolation_ = new BoundCheckBox(defaults_, vmKey(VM::linuxIsolatedNetworkKey), false,
                                        QStringLiteral("Isolate the network of Linux guests"));
    linuxIsolation_->setAccessibleName(linuxIsolation_->text());
    linuxSection_->addRow(QStringLiteral("Network"), linuxIsolation_);
    linuxSection_->addWide(makeCaption(vmText(linuxIsolationCaption)));
    static_cast<SettingsPaneBody*>(body)->addSection(linuxSection_);
}

void MacVMSettingsTab::buildResourcesSection(QWidget* body) {
    resourcesSection_ = new SettingsSection(QStringLiteral("Per-session VM resources"));
    // Each box is bound to its key and limited to the given range, so memory runs from 2 to 128.
    // The lambda also adds the box to the section, which makes the order of the calls below the
    // order on screen.
    auto stepper = [this](std::string_view key, std::int64_t fallback, int minimum, int maximum,
                          const QString& prefix, const QString& suffix, const QString& name) {
        auto* box = new BoundSpinBox(defaults_, vmKey(key), fallback, minimum, maximum);
        box->setPrefix(prefix);
        box->setSuffix(suffix);
        box->setAccessibleName(name);
        resourcesSection_->addWide(box);
        return box;
    };
    cpus_ = stepper(VM::vmCPUsKey, VM::defaultVMCPUs, 1, 32, QStringLiteral("CPUs: "), {},
                    QStringLiteral("CPUs"));
    memory_ = stepper(VM::vmMemoryGiBKey, VM::defaultVMMemoryGiB, 2, 128, QStringLiteral("Memory: "),
                      QStringLiteral(" GB"), QStringLiteral("Memory"));
    maxConcurrent_ =
        stepper(VM::maxConcurrentVMsKey, VM::defaultMaxConcurrentVMs, 1, 8,
                QStringLiteral("Max concurrent VMs: "), {}, QStringLiteral("Max concurrent VMs"));
    resourcesSection_->addWide(makeCaption(QStringLiteral(
        "Applies to macOS and Linux guests alike. macOS caps how many macOS guests run at once (2 on recent "
        "releases); extra agents queue for a VM rather than failing.")));
    static_cast<SettingsPaneBody*>(body)->addSection(resourcesSection_);
}

void MacVMSettingsTab::buildRunningSection(QWidget* body) {
    runningSection_ = new SettingsSection(QStringLiteral("Running now"));
    auto* holder = new QWidget;
    // The guests get a form layout of their own, so renderRunning can remove its rows by index
    // without reaching the caption that says nothing is running.
    runningRows_ = new QFormLayout(holder);
    runningRows_->setContentsMargins(0, 0, 0, 0);
    runningSection_->addWide(holder);
    noneRunning_ = makeCaption(QStringLiteral("No virtual machines are running right now."));
    runningSection_->addWide(noneRunning_);
    static_cast<SettingsPaneBody*>(body)->addSection(runningSection_);
}

// Runs again whenever the pane comes back, for instance after a switch to another settings page,
// so appeared has to cope with whatever the last showing left behind. hideEvent is its counterpart
// and ends the poll.
void MacVMSettingsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appeared();
}

void MacVMSettingsTab::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The pass in flight finds the generation moved on and ends without touching the pane.
    ++pollGeneration_;
    pollRunning_ = false;
}

void MacVMSettingsTab::appeared() {
    // What the last showing learnt from the guest service is stale now; the first pass refills it.
    state_ = MacVMPaneState{};
    // Both lists are loaded from the store here. From then on, edits made in this pane update the
    // store and state_ together, and render draws from state_.
    state_.bundledApps = VM::bundledAppPaths(defaults_.store());
    // The set makes lookups easy but loses the stored order. That does no harm, because saving
    // puts the IDs back into catalogue order.
    const std::vector<std::string> selected = VM::selectedPackageIDs(defaults_.store());
    state_.selectedPackageIDs = std::set<std::string>(selected.begin(), selected.end());
    // Draws the stored settings right away, before the service has answered anything. The optional
    // parts of the state are empty at this point, so render has to manage without them.
    render();
    // Moving the counter before the first pass retires a chain that still has a pass or a timer
    // waiting from earlier. Only the chain that carries the new number goes on, so two never run
    // side by side.
    const int generation = ++pollGeneration_;
    pollRunning_ = true;
    runPollPass(generation);
}

void MacVMSettingsTab::runPollPass(int generation) {
    // The wait for the next pass starts when this one has ended (as a loop that sleeps after
    // each pass), so a slow service never has two passes in flight; it runs on Qt's monotonic
    // timers.
    QPointer<MacVMSettingsTab> self(this);
    asio::co_spawn(main_->asioExecutor(), MacVMPaneTasks::pollPass(self, generation, vms_),
                   [self, generation](std::exception_ptr failure) {
                       if (failure) logDroppedError(LogCategory::settings, "A guest poll failed", failure);
                       // A failed pass is logged above and then followed by the next like any
                       // other, so one bad answer does not end the poll. A pass of generation 5
                       // that ends when the counter stands at 6 schedules nothing.
                       if (!self || generation != self->pollGeneration_) return;
                       // With the pane as the timer's context, Qt drops the call if the pane is
                       // destroyed during the wait. The generation and visibility are tested again
                       // because the pane may also have been hidden, or hidden and shown, in the
                       // meantime.
                       QTimer::singleShot(self->pollInterval_, self, [self, generation] {
                           if (self && generation == self->pollGeneration_ && self->isVisible())
                               self->runPollPass(generation);
                       });
                   });
}

// One switch stands for two keys, one for macOS and one for Linux. render shows it as on only when
// both are on, so if the first write goes through and the second is refused while switching on,
// the box goes back to off.
void MacVMSettingsTab::setKernelUse(bool on) {
    // The first write the store refuses ends the change; the switches show what was kept.
    keepSettingFor(
        *kernelUse_, vmKey(VM::computerUseByDefaultKey),
        [this, on] {
            defaults_.set(VM::computerUseByDefaultKey, on);
            defaults_.set(VM::linuxComputerUseByDefaultKey, on);
            // Semantic understanding is offered only with kernel-level use and its switch is
            // hidden without it. Clearing its keys here keeps it from staying on unseen and
            // returning by itself when kernel-level use is switched on again.
            if (!on) {
                defaults_.set(VM::axAgentEnabledKey, false);
                defaults_.set(VM::linuxAxAgentEnabledKey, false);
            }
        },
        [this] { render(); });
    render();
}

// Writes the macOS and Linux keys as a pair, as setKernelUse does. Here too render needs both to
// show the box as checked, so a half-finished change to on appears as off.
void MacVMSettingsTab::setSemantic(bool on) {
    keepSettingFor(
        *semantic_, vmKey(VM::axAgentEnabledKey),
        [this, on] {
            defaults_.set(VM::axAgentEnabledKey, on);
            defaults_.set(VM::linuxAxAgentEnabledKey, on);
        },
        [this] { render(); });
    render();
}

// Gives true only when the list really changed and the store took it. The drop box depends on this
// to accept or refuse a drop; the file dialog ignores it.
bool MacVMSettingsTab::addApps(const std::vector<std::string>& paths) {
    const auto next = IncludedApps::adding(state_.bundledApps, paths, [](const std::string& path) {
        std::error_code error;
        // This overload of exists reports trouble through the error code and returns false. A path
        // that can't be examined thus counts as missing and throws nothing into the event handler.
        return std::filesystem::exists(path, error);
    });
    // No value means there is nothing to store, so neither a write nor a redraw follows.
    if (!next) return false;
    if (!keepBundledApps(*next)) return false;
    render();
    return true;
}

void MacVMSettingsTab::removeApp(const std::string& path) {
    // The result can be ignored: if the store refuses, state_ still holds the old list and the
    // redraw shows the app as still included.
    keepBundledApps(IncludedApps::removing(state_.bundledApps, path));
    render();
}

bool MacVMSettingsTab::keepBundledApps(const std::vector<std::string>& paths) {
    // The list shown is the list kept: it changes only once the store has the new one.
    if (!keepSettingFor(
            *appBox_, vmKey(VM::bundledAppPathsKey),
            [this, &paths] { VM::setBundledAppPaths(defaults_.store(), paths); }, [this] { render(); }))
        return false;
    // Must come before the signal below. The signal's handler calls render, which draws the apps
    // from state_ and would otherwise show the old list.
    state_.bundledApps = paths;
    // setBundledAppPaths writes to the store itself, past UserDefaults, so the change signal is
    // raised by hand for this pane and other listeners.
    Q_EMIT defaults_.changed(vmText(VM::bundledAppPathsKey));
    return true;
}

void MacVMSettingsTab::chooseApps() {
    auto* dialog = new QFileDialog(
        this, QStringLiteral("Choose \u201c.app\u201d bundles to include in the macOS VM base image"),
        QStringLiteral("/Applications"));
    // open() below does not block, so this function returns while the dialog is still up. It has
    // to delete itself on closing, and the choice arrives later through filesSelected; cancelling
    // sends no such signal and changes nothing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(QStringLiteral("Applications (*.app *.APP *.App)"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    dialog->setOption(QFileDialog::DontResolveSymlinks, false);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
        std::vector<std::string> paths;
        for (const QString& file : files)
            paths.push_back(file.toStdString());
        addApps(paths);
    });
    dialog->open();
}

void MacVMSettingsTab::setPackageSelected(QWidget& control, const std::string& id, bool selected) {
    // The change is tried on a copy, and state_ takes it over only after the store has accepted
    // it. If the write is refused, the old set remains and the render at the end puts the checkbox
    // back.
    std::set<std::string> next = state_.selectedPackageIDs;
    if (selected) {
        next.insert(id);
    } else {
        next.erase(id);
    }
    if (keepSettingFor(
            control, vmKey(VM::selectedPackagesKey),
            [this, &next] {
                // A std::set is sorted by ID, so the catalogue's order is restored before saving.
                VM::setSelectedPackageIDs(defaults_.store(), IncludedApps::inCatalogueOrder(next));
            },
            [this] { render(); })) {
        // As with the apps, the state is replaced before the signal, because the handler redraws
        // from it. The write is over by now, so next can be moved from.
        state_.selectedPackageIDs = std::move(next);
        Q_EMIT defaults_.changed(vmText(VM::selectedPackagesKey));
    }
    render();
}

void MacVMSettingsTab::runBaseBuild() {
    // The engine reads the chosen release's address when the build starts: make it follow the
    // picker and drop the older settings that would win over it.
    RestoreImageChoice::reconcile(defaults_);
    // reconcile works on the stored settings, so the release to fall back on is read again to
    // match them.
    keptRestoreChoice_ = restorePicker_->storedValue();
    // The flag is set and drawn before any work starts, so the click shows an effect ahead of the
    // first answer. The coroutine lowers it when the build ends, and poll passes set it from what
    // the service reports.
    state_.building = true;
    state_.buildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::baseBuild(QPointer(this), vms_), "A base build failed");
}

// Uses the state of a base build, not a flag of its own, so render treats the two alike and an
// earlier build error disappears when this pass begins.
void MacVMSettingsTab::runMDMRevalidation() {
    state_.building = true;
    state_.buildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::mdmRevalidation(QPointer(this), vms_), "An MDM pass failed");
}

// Raises no busy flag. The building flag stays as it is until the service has answered, and the
// coroutine then clears it together with the progress.
void MacVMSettingsTab::forceCancelBaseWork() {
    state_.buildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::forceCancel(QPointer(this), vms_),
                          "Cancelling base work failed");
}

// The deleting flag holds the import buttons back until the coroutine lowers it, on success and on
// failure. The argument decides whether the cached restore image goes too, which means a new
// download at the next build.
void MacVMSettingsTab::deleteBaseImage(bool includingRestoreImages) {
    state_.deleting = true;
    state_.buildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::deleteBase(QPointer(this), vms_, includingRestoreImages),
                          "Deleting the base failed");
}

// linuxBuilding also disables the Linux menu button in render, so neither a second rebuild nor a
// deletion can be started from that menu while this one runs.
void MacVMSettingsTab::runLinuxBaseBuild() {
    state_.linuxBuilding = true;
    state_.linuxBuildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::linuxBuild(QPointer(this), vms_),
                          "A Linux base build failed");
}

// Keeps its own flag and error, apart from the macOS ones, so a Linux deletion leaves the macOS
// controls as they are.
void MacVMSettingsTab::deleteLinuxBaseImage() {
    state_.linuxDeleting = true;
    state_.linuxBuildError.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::linuxDelete(QPointer(this), vms_),
                          "Deleting the Linux base failed");
}

void MacVMSettingsTab::toggleBaseScreen() {
    // The flag is flipped first, and the call below passes the new value to the service. It can
    // also fall without a click: a poll pass that finds no progress clears it, as does closing the
    // window.
    state_.observingBaseVM = !state_.observingBaseVM;
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::observer(vms_, state_.observingBaseVM),
                          "Showing the guest failed");
}

void MacVMSettingsTab::observerWindowClosed(const QString& surfaceName) {
    // Windows of other guests are not this pane's concern. The second test stops the echo: after
    // the button has already turned observing off, the closing window must not send the service
    // another request.
    if (surfaceName != vmText(baseProvisionSurfaceName) || !state_.observingBaseVM) return;
    state_.observingBaseVM = false;
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::observer(vms_, false), "Hiding the guest failed");
}

void MacVMSettingsTab::addAppsToBase() {
    state_.addingToBase = true;
    // This text fills the status line while the guest boots. installIntoBase replaces it with the
    // service's answer, so the two share one field.
    state_.baseAddStatus =
        "Booting the base image to install apps \u2014 this can take a few minutes. It appears in "
        "the sidebar under Virtual Machines while it runs.";
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::installIntoBase(QPointer(this), vms_, false),
                          "Installing apps failed");
}

void MacVMSettingsTab::pushAppsToRunningVMs() {
    state_.pushingApps = true;
    // The last answer is cleared so that it can't be taken for the result of this copy. There is
    // no waiting text here; the disabled button is the sign that work is going on.
    state_.appPushStatus.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::pushToRunning(QPointer(this), vms_, false),
                          "Copying apps failed");
}

// The true passed below selects the package fields in installIntoBase; addAppsToBase passes false.
// The flag raised here must be the one that argument picks, or it would never be lowered.
void MacVMSettingsTab::addPackagesToBase() {
    state_.addingPackagesToBase = true;
    state_.packageAddStatus =
        "Booting the base image to install packages \u2014 this can take a few minutes. It "
        "appears in the sidebar under Virtual Machines while it runs.";
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::installIntoBase(QPointer(this), vms_, true),
                          "Installing packages failed");
}

// The answer ends up in packagePushStatus, which render shows only while a guest is running.
void MacVMSettingsTab::pushPackagesToRunningVMs() {
    state_.pushingPackages = true;
    state_.packagePushStatus.reset();
    render();
    MacVMPaneTasks::start(this, MacVMPaneTasks::pushToRunning(QPointer(this), vms_, true),
                          "Installing packages failed");
}

// Returns the position of the chosen button in the list, or -1 when the user cancels or closes the
// box. With two buttons the second gives 1, so callers compare against exact positions and do
// nothing for -1.
int MacVMSettingsTab::confirm(const QString& title, const QString& message, const QStringList& buttons) {
    // The hook answers in place of the dialog, which would otherwise block in exec(). It gets the
    // title and the labels and must follow the same rule for its result.
    if (confirmForTests) return confirmForTests(title, buttons);
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    box.setInformativeText(message);
    box.setTextFormat(Qt::PlainText);
    std::vector<QAbstractButton*> added;
    for (const QString& label : buttons)
        added.push_back(box.addButton(label, QMessageBox::DestructiveRole));
    QAbstractButton* cancel = box.addButton(QMessageBox::Cancel);
    // Return presses the default button, so a hasty key press cancels and deletes nothing.
    box.setDefaultButton(static_cast<QPushButton*>(cancel));
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i)
        if (box.clickedButton() == added[i]) return static_cast<int>(i);
    return -1;
}

void MacVMSettingsTab::confirmBaseDelete() {
    const int choice = confirm(
        QStringLiteral("Force delete the installed base image?"),
        QStringLiteral(
            "Cancels any provisioning pass in flight, powers off its guest, and removes the installed macOS "
            "base so the next build reinstalls from scratch \u2014 unlike Rebuild, which only re-provisions "
            "the existing install. This does not wait for a stuck pass to finish or ask it politely. Keep "
            "the cached ~14 GB restore image for a faster reinstall, or re-download it too for a fully "
            "clean slate. Running sessions and any configured prebuilt base are unaffected."),
        {QStringLiteral("Delete & reinstall (keep download)"),
         QStringLiteral("Delete & re-download everything")});
    // Position 0 keeps the downloaded restore image and 1 removes it as well. A cancelled dialog
    // gives -1 and matches neither, so the order here must follow the order of the labels above.
    if (choice == 0) deleteBaseImage(false);
    if (choice == 1) deleteBaseImage(true);
}

void MacVMSettingsTab::confirmLinuxDelete() {
    const int choice =
        confirm(QStringLiteral("Delete the installed Linux base image?"),
                QStringLiteral("Removes the installed Linux base so the next build rebuilds it from "
                               "scratch. Running sessions are unaffected."),
                {QStringLiteral("Delete & rebuild")});
    if (choice == 0) deleteLinuxBaseImage();
}

QDialog* MacVMSettingsTab::linuxPackagesSheet() {
    // The sheet is built on first use and kept as a child of the pane. Later calls return the same
    // dialog, so a second click opens no duplicate.
    if (packagesSheet_) return packagesSheet_;
    packagesSheet_ = new QDialog(this);
    packagesSheet_->setWindowTitle(QStringLiteral("Linux packages"));
    packagesSheet_->setFixedSize(460, 560);
    auto* column = new QVBoxLayout(packagesSheet_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(packagesSheet_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Linux base packages"), header);
    title->setFont(TextStyles::font(TextStyle::headline));
    titles->addWidget(title);
    titles->addWidget(
        makeCaption(QStringLiteral("Customize what's baked into the Linux base image."), header));
    headerRow->addLayout(titles, 1);
    auto* badge = new QLabel(QStringLiteral("Coming soon"), header);
    QFont badgeFont = TextStyles::font(TextStyle::caption);
    badgeFont.setWeight(QFont::Medium);
    badge->setFont(badgeFont);
    badge->setContentsMargins(8, 3, 8, 3);
    badge->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(128, 128, 128, 0.18); border-radius: 8px; }"));
    headerRow->addWidget(badge, 0, Qt::AlignVCenter);
    column->addWidget(header);
    auto* topDivider = new QFrame(packagesSheet_);
    topDivider->setFrameShape(QFrame::HLine);
    column->addWidget(topDivider);
    auto* form = new QWidget;
    auto* fields = new QVBoxLayout(form);
    fields->setContentsMargins(16, 16, 16, 16);
    fields->setSpacing(12);
    auto addGroup = [&](const QString& title) {
        auto* section = new SettingsSection(title, form);
        fields->addWidget(section);
        return section;
    };
    auto field = [](SettingsSection* section, const QString& label, const QString& prompt) {
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(prompt);
        edit->setEnabled(false);
        section->addRow(label, edit);
    };
    // A preview: nothing here is stored, so nothing accepts input yet.
    auto* system = addGroup(QStringLiteral("System packages"));
    field(system, QStringLiteral("APT packages"), QStringLiteral("git, build-essential, jq"));
    field(system, QStringLiteral("Snap packages"), QStringLiteral("code, chromium"));
    auto* language = addGroup(QStringLiteral("Language packages"));
    field(language, QStringLiteral("pip packages"), QStringLiteral("numpy, requests"));
    auto* repositories = addGroup(QStringLiteral("Repositories"));
    field(repositories, QStringLiteral("APT repositories / PPAs"), QStringLiteral("ppa:deadsnakes/ppa"));
    auto* import =
        vmSymbolButton(QStringLiteral("Import package list\u2026"), "square.and.arrow.down", nullptr);
    import->setEnabled(false);
    repositories->addWide(import);
    auto* custom = addGroup(QStringLiteral("Custom provisioning"));
    auto* script = new QPlainTextEdit;
    script->setMinimumHeight(80);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width font comes in the system's own size, so it takes over the caption's point
    // size to fit the text around it.
    mono.setPointSizeF(TextStyles::font(TextStyle::caption).pointSizeF());
    script->setFont(mono);
    script->setEnabled(false);
    script->setAccessibleName(QStringLiteral("Custom provisioning"));
    custom->addWide(script);
    custom->addWide(makeCaption(QStringLiteral("Runs during the base build, after packages are installed.")));
    fields->addStretch(1);
    auto* scroll = new QScrollArea(packagesSheet_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form was made without a parent; from here on the scroll area owns it. Since the widget
    // is resizable, it follows the width of the viewport.
    scroll->setWidget(form);
    PaneWheelGuard::install(*scroll);
    column->addWidget(scroll, 1);
    auto* divider = new QFrame(packagesSheet_);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    footer->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), packagesSheet_);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, packagesSheet_, &QDialog::accept);
    footer->addWidget(done);
    column->addLayout(footer);
    return packagesSheet_;
}

// Redraws the stage list of one guest. The caller passes the rows drawn last time as shown, and
// macOS and Linux each have their own, so a change in one list does not rebuild the other.
void MacVMSettingsTab::renderStages(QVBoxLayout* list, GuestOS os,
                                    std::vector<MacVMPaneState::StageRow>& shown) {
    std::vector<MacVMPaneState::StageRow> rows = state_.stageRows(os);
    // render runs after each poll pass, mostly with the same stages. Leaving the widgets alone
    // then avoids flicker and keeps a text selection in the detail line.
    if (rows == shown && list->count() > 0) return;
    shown = rows;
    // Stage rows hold no buttons, so no click can be under way in one of them and the widgets can
    // be deleted on the spot.
    clearVMLayout(list, false);
    // Widgets added to a shown layout appear only on a later turn of the loop; these show now.
    std::vector<QWidget*> made;
    for (const MacVMPaneState::StageRow& stage : rows) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* icon = new QLabel;
        icon->setFixedWidth(14);
        icon->setContentsMargins(0, 1, 0, 0);
        const int side = TextStyles::pixels(TextStyle::caption2);
        icon->setPixmap(
            stage.active ? SymbolIcons::tinted("largecircle.fill.circle", side,
                                               palette().color(QPalette::Highlight), devicePixelRatioF())
                         : SymbolIcons::tinted("checkmark.circle.fill", side, vmGreen, devicePixelRatioF()));
        row->addWidget(icon, 0, Qt::AlignTop);
        made.push_back(icon);
        auto* text = new QVBoxLayout;
        text->setSpacing(4);
        auto* label = new QLabel(QString::fromStdString(stage.label));
        // stageLines finds the labels by this name.
        label->setObjectName(QStringLiteral("stageLabel"));
        label->setTextFormat(Qt::PlainText);
        QFont font = TextStyles::font(TextStyle::caption);
        // The weight marks the stage in progress, and stageLines reads it back to tell the active
        // row from the finished ones. A lighter weight here would make it report no active stage.
        if (stage.active) font.setWeight(QFont::DemiBold);
        label->setFont(font);
        if (!stage.active) TextColours::followTextColour(*label, TextColours::Step::secondary);
        text->addWidget(label);
        made.push_back(label);
        if (stage.active) {
            auto* bar = new QProgressBar;
            bar->setTextVisible(false);
            bar->setMaximumHeight(6);
            if (stage.fraction) {
                // The bar counts in thousandths so that it moves smoothly: a fraction of 0.25
                // becomes 250, and 1.2 is clamped to 1 and becomes 1000.
                bar->setRange(0, 1000);
                bar->setValue(static_cast<int>(std::clamp(*stage.fraction, 0.0, 1.0) * 1000));
            } else {
                // With a range of 0 to 0 Qt draws a busy indicator, which is right for a stage of
                // unknown length.
                bar->setRange(0, 0);
            }
            text->addWidget(bar);
            made.push_back(bar);
            if (stage.detail) {
                auto* detail = makeCaption(QString::fromStdString(*stage.detail));
                detail->setFont(TextStyles::font(TextStyle::caption2));
                detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
                // Limits the detail to about two lines so that a long message can't push the pane
                // about. With a line spacing of 15 the limit is 32.
                detail->setMaximumHeight(2 * detail->fontMetrics().lineSpacing() + 2);
                text->addWidget(detail);
                made.push_back(detail);
            }
        }
        row->addLayout(text, 1);
        list->addLayout(row);
    }
    for (QWidget* widget : made)
        widget->show();
}

void MacVMSettingsTab::renderApps() {
    // Rebuilding rows looks up file icons and replaces the buttons, so it is done only when the
    // list differs from the one drawn. The comparison covers order as well as content.
    if (shownApps_ == state_.bundledApps) return;
    shownApps_ = state_.bundledApps;
    // Removing an app leads from a row's own button through removeApp and render to this line, so
    // the rows must be deleted later and not at once.
    clearVMLayout(appRows_, true);
    QFileIconProvider icons;
    for (const std::string& path : state_.bundledApps) {
        auto* row = new QWidget(appBox_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* icon = new QLabel(row);
        icon->setPixmap(icons.icon(QFileInfo(QString::fromStdString(path))).pixmap(22, 22));
        icon->setFixedSize(22, 22);
        layout->addWidget(icon);
        auto* names = new QVBoxLayout;
        names->setSpacing(1);
        auto* name = new QLabel(QString::fromStdString(std::filesystem::path(path).filename().string()), row);
        name->setTextFormat(Qt::PlainText);
        name->setFont(TextStyles::font(TextStyle::callout));
        names->addWidget(name);
        auto* full = makeCaption(QString(), row);
        full->setWordWrap(false);
        full->setFont(TextStyles::font(TextStyle::caption2));
        // Cutting the middle keeps both the start of the path and the name at its end. The tooltip
        // set next carries the full path.
        full->setText(full->fontMetrics().elidedText(QString::fromStdString(path), Qt::ElideMiddle, 320));
        full->setToolTip(QString::fromStdString(path));
        names->addWidget(full);
        layout->addLayout(names, 1);
        auto* remove = new QToolButton(row);
        remove->setIcon(SymbolIcons::icon("xmark.circle.fill"));
        remove->setAutoRaise(true);
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove ") + name->text());
        // The lambda copies the path. The loop variable refers into state_.bundledApps, which
        // removeApp replaces while the path is still in use.
        connect(remove, &QToolButton::clicked, this, [this, path] { removeApp(path); });
        layout->addWidget(remove);
        appRows_->addWidget(row);
        row->show();
    }
}

void MacVMSettingsTab::renderRunning() {
    // Comes ahead of the comparison on purpose: at the first draw both lists are empty, and the
    // early return would skip it.
    noneRunning_->setVisible(state_.runningVMs.empty());
    if (shownRunning_ == state_.runningVMs) return;
    shownRunning_ = state_.runningVMs;
    // removeRow deletes the widgets of the row along with it, so nothing has to be cleaned up by
    // hand.
    while (runningRows_->rowCount() > 0)
        runningRows_->removeRow(0);
    for (const MacVMEntry& entry : state_.runningVMs) {
        auto* value = new QLabel(QString::fromStdString(runningGuestValue(entry)));
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* name = new QLabel(QString::fromStdString(entry.name));
        name->setTextFormat(Qt::PlainText);
        runningRows_->addRow(name, value);
        name->show();
        value->show();
    }
}

// Kept apart from render so that the store's listener can refresh this one caption. The preference
// and the remembered probe are read anew each time, while the KVM answer is the one taken in the
// constructor.
void MacVMSettingsTab::renderAccelerator() {
    const SettingsStore& store = defaults_.store();
    acceleratorCaption_->setText(QString::fromStdString(
        GuestAcceleratorWording::caption(VM::linuxAccelerator(store), kvmUsable_, VM::linuxKVMProbe(store))));
}

// Brings the whole pane in line with state_ and the store. It writes to widgets and to the records
// of drawn rows but stores no setting, so it may be called after any change and as often as
// needed.
void MacVMSettingsTab::render() {
    const SettingsStore& store = defaults_.store();
    const bool mac = serviceOn();
    const bool lin = linuxServiceOn();
    const bool either = mac || lin;

    // Computer use.
    const bool computerUse = store.boolValue(VM::computerUseByDefaultKey).value_or(true) &&
                             store.boolValue(VM::linuxComputerUseByDefaultKey).value_or(true);
    // Both keys must be on, so macOS on and Linux off shows an unchecked box. An unset key counts
    // as off here, while for kernel-level use above it counts as on.
    const bool semantic = store.boolValue(VM::axAgentEnabledKey).value_or(false) &&
                          store.boolValue(VM::linuxAxAgentEnabledKey).value_or(false);
    renderAccelerator();

    kernelUse_->setChecked(computerUse);
    semantic_->setChecked(semantic);
    semantic_->setVisible(computerUse);
    semanticLink_->setVisible(computerUse);
    for (QWidget* dependent : computerUseDependents_)
        dependent->setEnabled(either);
    // Depends on the container service and not on the virtual machine switches, so it can be
    // enabled while both of those are off.
    agentContainers_->setEnabled(
        store.boolValue(ContainerServiceSettings::serviceEnabledKey).value_or(false));
    resourcesSection_->setEnabled(either);

    // macOS base.
    macSection_->setEnabled(mac);
    const bool hasVersion = state_.baseOSVersion.has_value();
    macBaseRow_->setText(hasVersion ? QStringLiteral("macOS ") + QString::fromStdString(*state_.baseOSVersion)
                                    : QString());
    macBaseRow_->setVisible(hasVersion);
    // Hiding the field alone would leave "Base image" standing in the form, so its label follows
    // the same flag. labelForField gives null when a field has no label.
    if (QWidget* label = macSection_->form()->labelForField(macBaseRow_)) label->setVisible(hasVersion);
    // The state names one block and every row below compares itself with it, so two of these
    // blocks never show together.
    const auto block = state_.macOSBlock();
    startingRow_->setVisible(block == MacVMPaneState::MacOSBlock::starting);
    macStages_->setVisible(block == MacVMPaneState::MacOSBlock::stages);
    // Stages are redrawn only while their block is showing. Rows from before stay in the hidden
    // list and are compared with the new ones the next time.
    if (block == MacVMPaneState::MacOSBlock::stages)
        renderStages(macStageList_, GuestOS::macOS, shownMacStages_);
    screenButton_->setVisible(state_.offersScreenButton());
    screenButton_->setText(state_.observingBaseVM ? QStringLiteral("Hide VM screen")
                                                  : QStringLiteral("Show VM screen"));
    screenButton_->setAccessibleName(screenButton_->text());
    screenButton_->setIcon(SymbolIcons::icon("eye"));
    macInstalledRow_->setVisible(block == MacVMPaneState::MacOSBlock::installed);
    // baseStatus is empty after each showing until a poll pass has brought an answer, so it is
    // tested before it is read.
    if (state_.baseStatus && state_.baseStatus->installed) {
        const bool provisioned = state_.baseStatus->provisioned;
        macStatus_->setText(vmText(baseStatusText(GuestOS::macOS, provisioned)));
        // A provisioned base gets the green seal; one that is installed but not provisioned gets a
        // plain tick in the text colour. The lookup relies on the object name given in
        // vmStatusLabel.
        if (auto* icon = macInstalledRow_->findChild<QLabel*>(QStringLiteral("statusIcon")))
            icon->setPixmap(SymbolIcons::tinted(provisioned ? "checkmark.seal.fill" : "checkmark.circle.fill",
                                                TextStyles::pixels(TextStyle::caption),
                                                provisioned ? vmGreen : palette().color(QPalette::WindowText),
                                                devicePixelRatioF()));
    }
    const auto macActions = macMenu_->actions();
    // Indexes follow the order in which buildMacOSSection added the actions: 0 rebuilds, 1 runs
    // the MDM pass, 2 is the separator, and 3 and 4, cancel and delete, are left enabled.
    macActions[0]->setEnabled(state_.macOSBuildEnabled());
    macActions[1]->setEnabled(state_.macOSBuildEnabled());
    macBuildRow_->setVisible(block == MacVMPaneState::MacOSBlock::buildButton);
    buildButton_->setEnabled(state_.macOSBuildEnabled());
    buildError_->setText(state_.buildError ? QString::fromStdString(*state_.buildError) : QString());

    // Included apps and packages.
    renderApps();
    const bool baseInstalled = state_.baseStatus && state_.baseStatus->installed;
    // Importing boots the base image, so it has to wait for a build or deletion of that same base.
    // Both import buttons below use this flag.
    const bool busy = state_.building || state_.deleting;
    importApps_->setVisible(baseInstalled);
    importApps_->setText(state_.addingToBase ? QStringLiteral("Importing\u2026") : QStringLiteral("Import"));
    // With no apps listed, or with all of them already in the base according to its status, an
    // import would gain nothing. The status may still be empty here and is passed on as it is.
    importApps_->setEnabled(!state_.addingToBase && !busy && !state_.bundledApps.empty() &&
                            !IncludedApps::allImported(state_.baseStatus, state_.bundledApps));
    appCount_->setText(QString::fromStdString(IncludedApps::appCount(state_.bundledApps.size())));
    appCount_->setVisible(!state_.bundledApps.empty());
    showVMStatusLine(baseAddStatus_, state_.baseAddStatus);
    const bool running = !state_.runningVMs.empty();
    copyApps_->setVisible(running);
    copyApps_->setText(QString::fromStdString(IncludedApps::copyTitle(state_.runningVMs.size())));
    copyApps_->setAccessibleName(copyApps_->text());
    copyApps_->setEnabled(!state_.pushingApps && !state_.bundledApps.empty());
    // The answer concerns running guests, so it is hidden when none is left. state_ keeps the
    // text, and it shows again if a guest starts before the pane is next opened.
    showVMStatusLine(appPushStatus_, running ? state_.appPushStatus : std::nullopt);
    for (QCheckBox* check : packageSwitches_)
        check->setChecked(
            state_.selectedPackageIDs.contains(check->property("packageID").toString().toStdString()));
    importPackages_->setVisible(baseInstalled);
    importPackages_->setText(state_.addingPackagesToBase ? QStringLiteral("Importing\u2026")
                                                         : QStringLiteral("Import"));
    // Unlike for apps, there is no test for packages already in the base, so the same selection
    // can be imported again.
    importPackages_->setEnabled(!state_.addingPackagesToBase && !busy && !state_.selectedPackageIDs.empty());
    packageCount_->setText(
        QString::fromStdString(IncludedApps::packageCount(state_.selectedPackageIDs.size())));
    packageCount_->setVisible(!state_.selectedPackageIDs.empty());
    showVMStatusLine(packageAddStatus_, state_.packageAddStatus);
    installPackages_->setVisible(running);
    installPackages_->setText(QString::fromStdString(IncludedApps::installTitle(state_.runningVMs.size())));
    installPackages_->setAccessibleName(installPackages_->text());
    installPackages_->setEnabled(!state_.pushingPackages && !state_.selectedPackageIDs.empty());
    showVMStatusLine(packagePushStatus_, running ? state_.packagePushStatus : std::nullopt);

    // Linux base.
    linuxSection_->setEnabled(lin);
    const bool linuxInstalled = state_.linuxBaseStatus && state_.linuxBaseStatus->installed;
    linuxBaseRow_->setVisible(linuxInstalled);
    if (QWidget* label = linuxSection_->form()->labelForField(linuxBaseRow_))
        label->setVisible(linuxInstalled);
    // linuxInstalled is true only when the status holds a value, which is what allows the
    // dereferences in this block.
    if (linuxInstalled) {
        linuxBaseTitle_->setText(QString::fromStdString(linuxBaseTitle(*state_.linuxBaseStatus)));
        const bool provisioned = state_.linuxBaseStatus->provisioned;
        linuxStatus_->setText(vmText(baseStatusText(GuestOS::linux, provisioned)));
        if (auto* icon = linuxInstalledRow_->findChild<QLabel*>(QStringLiteral("statusIcon")))
            icon->setPixmap(SymbolIcons::tinted(provisioned ? "checkmark.seal.fill" : "checkmark.circle.fill",
                                                TextStyles::pixels(TextStyle::caption),
                                                provisioned ? vmGreen : palette().color(QPalette::WindowText),
                                                devicePixelRatioF()));
    }
    const auto linuxBlock = state_.linuxBlock();
    linuxStages_->setVisible(linuxBlock == MacVMPaneState::LinuxBlock::stages);
    if (linuxBlock == MacVMPaneState::LinuxBlock::stages)
        renderStages(linuxStageList_, GuestOS::linux, shownLinuxStages_);
    linuxInstalledRow_->setVisible(linuxBlock == MacVMPaneState::LinuxBlock::installed);
    // The whole button is disabled, which blocks rebuild and delete together.
    linuxMenuButton_->setEnabled(!state_.linuxBuilding && !state_.linuxDeleting);
    linuxBuildButton_->setVisible(linuxBlock == MacVMPaneState::LinuxBlock::buildButton);
    // The service switch is passed in because it is read from the store for each draw and is not
    // kept in state_.
    linuxBuildButton_->setEnabled(state_.linuxBuildEnabled(lin));
    linuxBuildError_->setText(state_.linuxBuildError ? QString::fromStdString(*state_.linuxBuildError)
                                                     : QString());

    renderRunning();
}

// Reads the lines back from the widgets and not from state_, so the result is what the pane shows.
// A guest appears as its name, a colon and its value.
QStringList MacVMSettingsTab::runningNowLines() const {
    QStringList lines;
    for (int row = 0; row < runningRows_->rowCount(); ++row) {
        // renderRunning puts a QLabel in both places of each row, and the casts rely on that. A
        // row with another kind of widget would give null here.
        auto* name = qobject_cast<QLabel*>(runningRows_->itemAt(row, QFormLayout::LabelRole)->widget());
        auto* value = qobject_cast<QLabel*>(runningRows_->itemAt(row, QFormLayout::FieldRole)->widget());
        lines << name->text() + QStringLiteral(": ") + value->text();
    }
    // isVisibleTo asks whether the caption would show if the section did, so it works before the
    // window is on screen, when isVisible is still false.
    if (noneRunning_->isVisibleTo(runningSection_)) lines << noneRunning_->text();
    return lines;
}

QStringList MacVMSettingsTab::stageLines() const {
    QStringList lines;
    // The macOS stages come first when their block is showing. Otherwise the Linux list is read,
    // whether or not it is showing itself.
    QWidget* shown = macStages_->isVisibleTo(macSection_) ? macStages_ : linuxStages_;
    // An active stage named "Install" gives "* Install", and a finished one gets two spaces in
    // place of the star so that the names line up.
    for (QLabel* label : shown->findChildren<QLabel*>(QStringLiteral("stageLabel")))
        lines << (label->font().weight() >= QFont::DemiBold ? QStringLiteral("* ") : QStringLiteral("  ")) +
                     label->text();
    return lines;
}

// An empty string means the installed row is not showing, even if the label still holds text from
// an earlier draw.
QString MacVMSettingsTab::macOSStatusText() const {
    return macInstalledRow_->isVisibleTo(macSection_) ? macStatus_->text() : QString();
}

QString MacVMSettingsTab::linuxStatusText() const {
    return linuxInstalledRow_->isVisibleTo(linuxSection_) ? linuxStatus_->text() : QString();
}

// Hands the pane the shared executor, settings and services of the context. The guest service may
// be missing, and the constructor then fills the gap.
QWidget* makeMacVMSettingsTab(SettingsContext& context, QWidget* parent) {
    auto* tab = new MacVMSettingsTab(context.state()->mainExecutor(), context.defaults, context.vmBases,
                                     context.pictureInPicture, parent);
    // Without a guest surface no window can report its closing, so the connection is left out.
    // Where it is made, Qt ends it when either object is destroyed.
    if (context.guestSurface)
        QObject::connect(context.guestSurface, &MacVMComputerSurface::observerWindowClosed, tab,
                         &MacVMSettingsTab::observerWindowClosed);
    return tab;
}

} // namespace morvane
