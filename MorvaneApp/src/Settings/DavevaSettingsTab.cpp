/*
 * Builds the settings pane for Daveva, which shows two independent kinds of state. Stored settings
 * flow from the bound controls into UserDefaults, and its change signal brings them back through
 * render(). The data layer's running state arrives through an observer and renderLayer(), and that
 * observer is registered only between a show and the next hide or destruction. The constructor has
 * to build all sections before either render method runs, since both use the widgets the build
 * methods create.
 */
#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "Settings/SettingsPaneFactories.h"
#include "Views/DavevaViewerWindowController.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

// The first three keys also decide captions, labels or visibility in render(); the relay and
// paranoid keys matter only to their own check boxes.
constexpr std::string_view davevaStorageModeKey = DavevaSettings::storageModeKey;
constexpr std::string_view davevaDiskCapKey = DavevaSettings::diskCapKey;
constexpr std::string_view davevaSnapshotKey = DavevaSettings::snapshotSecondsKey;
constexpr std::string_view davevaRelayKey = DavevaSettings::relayAllowedKey;
constexpr std::string_view davevaParanoidKey = DavevaSettings::paranoidModeKey;

// The data layer reads the five settings as they change, so the footer is only what no setting
// changes.
QString davevaFooter() {
    // The 20 and 120 are fixed text, not taken from DavevaSettings::minSnapshotSeconds and
    // maxSnapshotSeconds, so a change of those bounds has to be repeated here.
    return QStringLiteral(
        "Daveva never copies files your project ignores via .gitignore, and its snapshot window of 20 to "
        "120 seconds means your most recent edits may be re-derived by the agent rather than byte-restored.");
}

// The pane keeps references to the context and its defaults, so both have to outlive it.
class DavevaSettingsPane final : public SettingsPaneBody {
public:
    // Without a layer in the context the pane takes DavevaDataLayer::absent(), which lets the
    // other methods call layer_ without a null check.
    DavevaSettingsPane(SettingsContext& context, QWidget* parent)
        : SettingsPaneBody(parent), context_(context), defaults_(context.defaults),
          layer_(context.daveva ? context.daveva : DavevaDataLayer::absent()) {
        setObjectName(QStringLiteral("DavevaSettingsTab"));
        buildCopies();
        buildStorage();
        buildSnapshot();
        buildNetwork();
        buildViewer();
        // Catches changes from any writer of these defaults, not just this pane's controls.
        // Passing this as the context object ends the connection when the pane is destroyed.
        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            const std::string changed = key.toStdString();
            if (changed == davevaStorageModeKey || changed == davevaDiskCapKey ||
                changed == davevaSnapshotKey)
                render();
        });
        // Both run once here so that the labels are filled before the pane is first shown; no
        // observer is registered yet.
        render();
        renderLayer();
    }
    // The observer's callback holds a bare this, and the layer is shared and can outlive the pane,
    // so the registration has to end here even if no hide event came.
    ~DavevaSettingsPane() override { stopObserving(); }

protected:
    // The layer's answers are read while the pane is on screen; a hidden pane reads them afresh
    // when it shows again.
    void showEvent(QShowEvent* event) override {
        SettingsPaneBody::showEvent(event);
        // Qt can send a show event more than once without a hide that this pane saw in between.
        // The flag keeps a second registration from overwriting observer_, which would leave the
        // first one impossible to remove.
        if (!observing_) {
            observer_ = layer_->addObserver([this] { renderLayer(); });
            observing_ = true;
        }
        // Runs on every show, after registering, so that changes made while the pane was hidden
        // appear at once.
        renderLayer();
    }
    void hideEvent(QHideEvent* event) override {
        stopObserving();
        SettingsPaneBody::hideEvent(event);
    }

private:
    // May be called repeatedly: hiding the pane and then destroying it removes the observer once,
    // and the second call returns at the flag.
    void stopObserving() {
        if (!observing_) return;
        layer_->removeObserver(observer_);
        observing_ = false;
    }

    // Only the exact text "all" reads as all; everything else is optimized storage.
    bool keepsAll() const {
        // A missing value is an empty optional and so differs from "all"; "All" with a capital
        // differs too. Both count as optimized storage.
        return defaults_.store().stringValue(davevaStorageModeKey) == std::optional<std::string>("all");
    }
    std::int64_t stepperValue(BoundSpinBox* box) const { return box->value(); }

    // Creates the three labels that renderLayer() fills: the state itself, a warning for a stopped
    // layer and a plain line for a running one.
    void buildCopies() {
        auto* section = new SettingsSection(QString());
        copiesState_ = new QLabel;
        copiesState_->setObjectName(QStringLiteral("copiesState"));
        section->addRow(QStringLiteral("Daveva Copies"), copiesState_);
        stateWarning_ = new StatusCaption(StatusCaption::Kind::warning);
        stateWarning_->setObjectName(QStringLiteral("stateWarning"));
        section->addWide(stateWarning_);
        stateLine_ = makeCaption({});
        stateLine_->setObjectName(QStringLiteral("stateLine"));
        section->addWide(stateLine_);
        section->addWide(makeCaption(QStringLiteral(
            "Keeps encrypted Daveva Copies of each project's uncommitted work \u2014 the live files and "
            "staged "
            "changes a session hasn't committed yet \u2014 replicated across your Spanfield mesh. If a "
            "device dies "
            "or loses its disk, any of your other computers or runners can rebuild the session from its "
            "Copies.")));
        addSection(section);
    }

    void buildStorage() {
        storage_ = new SettingsSection(QStringLiteral("Storage on this computer"));
        auto* segments = new QWidget;
        segments->setAccessibleName(QStringLiteral("This computer keeps"));
        auto* row = new QHBoxLayout(segments);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        // A button group is exclusive by default, so checking one segment unchecks the other.
        modes_ = new QButtonGroup(this);
        // The order matters: render() takes the first button as "all" and the second as
        // "optimize".
        for (const auto& [raw, label] :
             {std::pair{"all", "All Daveva Copies"}, std::pair{"optimize", "Optimized storage"}}) {
            auto* segment = new QPushButton(QString::fromUtf8(label), segments);
            segment->setCheckable(true);
            segment->setAccessibleName(segment->text());
            modes_->addButton(segment);
            row->addWidget(segment);
            connect(segment, &QPushButton::clicked, this, [this, segment, raw = std::string(raw)] {
                // Compares with the stored text rather than with keepsAll(). With nothing stored,
                // the optimized segment already looks chosen, yet clicking it still writes
                // "optimize", while a second click writes nothing.
                if (defaults_.store().stringValue(davevaStorageModeKey) != raw)
                    writeSettingFor(*segment, defaults_, std::string(davevaStorageModeKey), raw,
                                    [this] { render(); });
                // The click has already moved the check mark, so the segments are set again from
                // what the store now holds, whether or not a write took place.
                render();
            });
        }
        row->addStretch(1);
        storage_->addRow(QStringLiteral("This computer keeps"), segments);
        modeCaption_ = makeCaption({});
        modeCaption_->setObjectName(QStringLiteral("storageCaption"));
        storage_->addWide(modeCaption_);
        // The fallback value comes from a default-constructed DavevaSettings and the limits from
        // its constants, so the pane holds no numbers of its own for the budget.
        diskCap_ = new BoundSpinBox(defaults_, std::string(davevaDiskCapKey), DavevaSettings{}.diskCapGiB,
                                    static_cast<int>(DavevaSettings::minDiskCapGiB),
                                    static_cast<int>(DavevaSettings::maxDiskCapGiB));
        diskCap_->setAccessibleName(QStringLiteral("Disk budget"));
        storage_->addRow(QStringLiteral("Disk budget:"), diskCap_);
        // The form creates this label in addRow(), so it can be looked up only afterwards.
        // render() needs it to put the current number into the text, and checks it for null
        // because the cast can fail.
        diskCapLabel_ = qobject_cast<QLabel*>(storage_->form()->labelForField(diskCap_));
        diskCapCaption_ = makeCaption(QStringLiteral("The most disk Daveva Copies may use on this computer. "
                                                     "At the cap, Daveva stops taking on new Copies "
                                                     "for the least-needed projects and marks them \u201cnot "
                                                     "protected\u201d rather than dropping data you "
                                                     "might still roll back to."));
        storage_->addWide(diskCapCaption_);
        addSection(storage_);
    }

    void buildSnapshot() {
        auto* section = new SettingsSection(QStringLiteral("Snapshot"));
        snapshot_ =
            new BoundSpinBox(defaults_, std::string(davevaSnapshotKey), DavevaSettings{}.snapshotSeconds,
                             static_cast<int>(DavevaSettings::minSnapshotSeconds),
                             static_cast<int>(DavevaSettings::maxSnapshotSeconds));
        // Sets only the size of one step, so 60 goes to 65; the limits passed above still bound
        // the value.
        snapshot_->setSingleStep(5);
        snapshot_->setAccessibleName(QStringLiteral("Capture interval"));
        section->addRow(QStringLiteral("Capture every"), snapshot_);
        snapshotLabel_ = qobject_cast<QLabel*>(section->form()->labelForField(snapshot_));
        section->addWide(makeCaption(QStringLiteral(
            "How often a live session's uncommitted state is captured while you work (also always at the end "
            "of "
            "every turn). More frequent means less can be lost if a device dies \u2014 at most this interval "
            "\u2014 but a little more churn.")));
        addSection(section);
    }

    void buildNetwork() {
        auto* section = new SettingsSection(QStringLiteral("Network"));
        // Relay sync passes true as its default and paranoid mode below passes false, so the two
        // boxes start out opposite when nothing is stored.
        section->addWide(new BoundCheckBox(defaults_, std::string(davevaRelayKey), true,
                                           QStringLiteral("Sync Copies over the relay")));
        section->addWide(makeCaption(QStringLiteral("When your devices can't reach each other directly, "
                                                    "small Copy updates (up to 4 MB) travel through "
                                                    "Morvane's encrypted relay. Turn off to keep Copies on "
                                                    "your local network / tailnet only \u2014 Copies "
                                                    "still sync, just not while devices are apart.")));
        section->addWide(new BoundCheckBox(defaults_, std::string(davevaParanoidKey), false,
                                           QStringLiteral("Paranoid mode (shard everything)")));
        section->addWide(makeCaption(QStringLiteral(
            "Copies every object needed to rebuild a project rather than trusting its Git remote to still "
            "have "
            "the shared history. Maximum resilience, more storage and bandwidth. Applies to newly enrolled "
            "projects.")));
        addSection(section);
    }

    void buildViewer() {
        auto* section = new SettingsSection(QString());
        auto* open = new QPushButton(
            QIcon(SymbolIcons::tinted("square.stack.3d.up", 16, TextColours::primary(), devicePixelRatioF())),
            QStringLiteral("Open Daveva Viewer"));
        open->setAccessibleName(open->text());
        // The store is looked up at the time of the click, not when the pane is built. Without
        // one, the viewer opens with default-constructed parts but still gets the defaults and the
        // layer.
        connect(open, &QPushButton::clicked, this, [this] {
            DavevaViewerParts store;
            if (context_.store) store = {context_.state(), &context_.remoteAccess(), &context_.chatRestore()};
            DavevaViewerWindowController::shared().open(store, defaults_, layer_);
        });
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(open);
        line->addStretch(1);
        section->addWide(row);
        section->addWide(makeCaption(QStringLiteral(
            "Shows the current state of the Daveva data layer: which Daveva Copies are stored on this "
            "computer "
            "and which live on your other devices.")));
        addSection(section);
        footer_ = makeCaption(davevaFooter());
        footer_->setObjectName(QStringLiteral("davevaFooter"));
        addSection(footer_);
    }

    // Brings everything that depends on the storage mode, disk budget and capture interval in line
    // with the stored settings. It writes no setting, so calling it from the change signal cannot
    // start a loop.
    void render() {
        const bool all = keepsAll();
        const QList<QAbstractButton*> segments = modes_->buttons();
        segments[0]->setChecked(all);
        // In an exclusive group Qt ignores unchecking the checked button. Going from all to
        // optimized, the line above therefore does nothing, and it is this check that clears the
        // first segment.
        segments[1]->setChecked(!all);
        markChosenSegment(*modes_);
        modeCaption_->setText(
            all ? QStringLiteral(
                      "Best for a computer with plenty of storage, like a desktop: this computer keeps a "
                      "full set of Daveva Copies for the mesh, so it can rebuild any project's sessions "
                      "on its own.")
                : QStringLiteral(
                      "Best for a laptop or phone with limited storage: this computer keeps only the "
                      "Copies it's assigned, staying within the disk budget below. Your other devices "
                      "hold the rest."));
        // Hides the field together with its label. The caption was added as a row of its own, so
        // it needs the separate call below.
        storage_->form()->setRowVisible(diskCap_, !all);
        diskCapCaption_->setVisible(!all);
        // The number is taken from the spin box, so a box at 50 gives "Disk budget: 50 GB".
        if (diskCapLabel_)
            diskCapLabel_->setText(QStringLiteral("Disk budget: %1 GB").arg(stepperValue(diskCap_)));
        if (snapshotLabel_)
            snapshotLabel_->setText(QStringLiteral("Capture every %1 seconds").arg(stepperValue(snapshot_)));
    }

    // The layer's state line goes to one of two places. When stopped, it becomes the warning and
    // the plain line is hidden; when running, the warning text is emptied and the plain line
    // shows, unless it is empty as well.
    void renderLayer() {
        const bool running = layer_->running();
        const QString state = QString::fromStdString(layer_->stateLine());
        copiesState_->setText(running ? QStringLiteral("Always on") : QStringLiteral("Not running"));
        stateWarning_->setText(running ? QString() : state);
        stateLine_->setText(state);
        stateLine_->setVisible(running && !state.isEmpty());
    }

    SettingsContext& context_;
    UserDefaults& defaults_;
    // Shared ownership keeps the layer alive at least until the destructor has removed the
    // observer.
    std::shared_ptr<DavevaDataLayer> layer_;
    // Meaningful only while observing_ is true; the flag, not a special number, tells whether a
    // registration exists.
    std::uint64_t observer_ = 0;
    bool observing_ = false;
    // The build methods fill these pointers. Apart from diskCapLabel_ and snapshotLabel_, the
    // render methods use them without a null check.
    QLabel* copiesState_ = nullptr;
    StatusCaption* stateWarning_ = nullptr;
    QLabel* stateLine_ = nullptr;
    SettingsSection* storage_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLabel* modeCaption_ = nullptr;
    BoundSpinBox* diskCap_ = nullptr;
    QLabel* diskCapLabel_ = nullptr;
    QLabel* diskCapCaption_ = nullptr;
    BoundSpinBox* snapshot_ = nullptr;
    QLabel* snapshotLabel_ = nullptr;
    QLabel* footer_ = nullptr;
};

} // namespace

// The pane class is local to this file, so callers get it as a plain QWidget; a non-null parent
// owns and deletes it.
QWidget* makeDavevaSettingsTab(SettingsContext& context, QWidget* parent) {
    return new DavevaSettingsPane(context, parent);
}

} // namespace morvane
