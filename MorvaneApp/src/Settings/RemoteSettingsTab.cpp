#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Mesh/SpanfieldMeshMaintenance.h"
#include "MorvaneCore/Platform/Log.h"
#include "Remote/RemoteAccessSection.h"
#include "Settings/MeshDiagnosticsReport.h"
#include "Settings/SettingsPaneFactories.h"
#include "Views/SpanfieldMeshViewerWindowController.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// "&&": a lone ampersand would mark the next letter as the button's shortcut.
const QString gatherLogsTitle = QStringLiteral("Export Mesh && Cloud Logs\u2026");

// The theme's symbols are one-colour masks: drawn in the button's text colour they show in
// either appearance.
QIcon remoteSymbol(std::string_view name, const QColor& colour) {
    return QIcon(SymbolIcons::tinted(name, 16, colour, qApp->devicePixelRatio()));
}

class RemoteSettingsPane final : public SettingsPaneBody {
public:
    RemoteSettingsPane(SettingsContext& context, QWidget* parent)
        : SettingsPaneBody(parent), defaults_(context.defaults), store_(context.state()),
          runners_(context.store ? &context.runners() : nullptr), mesh_(context.mesh) {
        setObjectName(QStringLiteral("RemoteSettingsTab"));
        if (!mesh_ && store_)
            mesh_ = meshMaintenanceWithoutMesh(storeOwned(store_, context.meshDiagnostics()));
        buildDispatch();
        buildRemoteAccess(context);
        buildMaintenance(context);
    }

private:
    void buildDispatch() {
        auto* section = new SettingsSection(QStringLiteral("Spanfield dispatch"));
        auto* accepts = new BoundCheckBox(defaults_, std::string(MeshDispatchSettings::acceptsKey), true,
                                          QStringLiteral("Accept Spanfield-dispatched chats"));
        section->addWide(accepts);
        section->addWide(makeCaption(QStringLiteral("Lets the composer's \"Spanfield\" destination on your "
                                                    "other devices auto-route new chats here when "
                                                    "this host is the best fit \u2014 and lets idle "
                                                    "Spanfield chats move here between turns when this "
                                                    "host frees up.")));
        // Peers learn at once whether this computer now takes dispatched chats; showing the pane
        // publishes nothing.
        connect(accepts, &BoundCheckBox::userChanged, this, [this] {
            if (runners_) runners_->publishRunnerPresence();
        });
        section->addWide(new BoundCheckBox(defaults_, std::string(MeshMessagingSettings::enabledKey), false,
                                           QStringLiteral("Agent messaging across the mesh")));
        section->addWide(makeCaption(QStringLiteral(
            "Lets agents send short messages to sessions on this computer and your other meshed "
            "computers/runners (`morvane_send_message`). Deliveries land as visible user turns in the target "
            "chat. Applies to chats started after toggling.")));
        addSection(section);
    }

    void buildRemoteAccess(SettingsContext& context) {
        if (store_) addSection(new RemoteAccessSection(context));
    }

    void buildMaintenance(SettingsContext& context) {
        auto* section = new SettingsSection(QString());
        auto* viewer = new QPushButton(QStringLiteral("Open Spanfield Mesh Viewer"));
        viewer->setAccessibleName(viewer->text());
        connect(viewer, &QPushButton::clicked, this, [&context] {
            if (context.store)
                SpanfieldMeshViewerWindowController::shared().open(
                    {context.state(), context.remoteAccess(), context.runners(), context.meshDiagnostics()});
        });
        section->addWide(leading(viewer));
        section->addWide(makeCaption(QStringLiteral("Live mesh state, host health, and an event log of "
                                                    "dispatch, rebalance, and transfer decisions \u2014 "
                                                    "for observing Spanfield and diagnosing issues.")));
        section->addWide(new BoundCheckBox(defaults_, std::string(MeshDebugLogSettings::enabledKey), false,
                                           QStringLiteral("Mesh debug logging")));
        section->addWide(makeCaption(QStringLiteral(
            "Writes every mesh event \u2014 relay dials and failures, peer connects, dispatch and transfer "
            "decisions \u2014 to a rolling log file that survives relaunches, so problems can be diagnosed "
            "after "
            "the fact.")));

        exportPlain_ =
            new QPushButton(remoteSymbol("square.and.arrow.up", TextColours::primary()), gatherLogsTitle);
        exportPlain_->setAccessibleName(QStringLiteral("Export Mesh & Cloud Logs"));
        connect(exportPlain_, &QPushButton::clicked, this, [this] { exportLogs(false); });
        section->addWide(leading(exportPlain_));
        section->addWide(
            makeCaption(QStringLiteral("Saves one report with this computer's mesh state and event trail "
                                       "plus the Spanfield cloud view: the "
                                       "relay room's connection log and the runner pool's status.")));
        exportDetailed_ = new QPushButton(remoteSymbol("doc.text.magnifyingglass", TextColours::primary()),
                                          QStringLiteral("Export Detailed Spanfield Logs\u2026"));
        exportDetailed_->setAccessibleName(QStringLiteral("Export Detailed Spanfield Logs"));
        connect(exportDetailed_, &QPushButton::clicked, this, [this] { exportLogs(true); });
        section->addWide(leading(exportDetailed_));
        section->addWide(makeCaption(QStringLiteral(
            "Everything in the report above plus the Spanfield internals: managed sessions and their "
            "rebalance "
            "cooldowns, every dispatch candidate with the load the scorer ranked it on, the parked queue, "
            "in-flight transfers, and one extra generation of the debug trail. For filing a bug.")));
        exportFailure_ = new StatusCaption(StatusCaption::Kind::error);
        exportFailure_->setObjectName(QStringLiteral("exportFailure"));
        section->addWide(exportFailure_);

        auto* reset = new QPushButton(remoteSymbol("arrow.counterclockwise", QColor(0xc0, 0x39, 0x2b)),
                                      QStringLiteral("Reset Spanfield\u2026"));
        reset->setAccessibleName(QStringLiteral("Reset Spanfield"));
        reset->setStyleSheet(QStringLiteral("color: #c0392b;"));
        connect(reset, &QPushButton::clicked, this, [this] { confirmReset(); });
        section->addWide(leading(reset));
        section->addWide(makeCaption(QStringLiteral(
            "Wipes this computer's local mesh identity, paired devices, and relay credentials, then restarts "
            "Spanfield with a fresh identity. For debugging, or when the mesh is stuck and nothing else "
            "fixes it. "
            "Every paired device will need to re-pair afterward.")));
        addSection(section);
    }

    static QWidget* leading(QWidget* button) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(button);
        line->addStretch(1);
        return row;
    }

    void setGathering(bool gathering) {
        exporting_ = gathering;
        exportPlain_->setText(gathering ? QStringLiteral("Gathering logs\u2026") : gatherLogsTitle);
        exportPlain_->setEnabled(!gathering);
        exportDetailed_->setEnabled(!gathering);
    }

    static asio::awaitable<std::string> gather(std::shared_ptr<SpanfieldMeshMaintenance> mesh,
                                               bool detailed) {
        // Not a conditional expression of two co_awaits: this compiler destroys such a result twice.
        if (detailed) co_return co_await mesh->exportDetailedSpanfieldDiagnostics();
        co_return co_await mesh->exportMeshDiagnostics();
    }

    void exportLogs(bool detailed) {
        if (exporting_ || !mesh_ || !store_) return;
        setGathering(true);
        exportFailure_->setText({});
        QPointer<RemoteSettingsPane> self(this);
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), gather(mesh_, detailed),
                       [self, detailed](std::exception_ptr error, std::string report) {
                           if (!self) return;
                           self->setGathering(false);
                           if (error) {
                               logDroppedError(LogCategory::settings, "The mesh report failed", error);
                               return;
                           }
                           self->askWhereToSave(detailed, QString::fromStdString(report));
                       });
    }

    void askWhereToSave(bool detailed, const QString& report) {
        const Date now = store_->now() ? store_->now()() : Date::now();
        auto* dialog = new QFileDialog(this, QString(), QString(), QString());
        dialog->setObjectName(QStringLiteral("meshReportSaveDialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDirectory(QDir::homePath());
        dialog->selectFile(QString::fromStdString(MeshDiagnosticsReport::suggestedFileName(detailed, now)));
        QPointer<RemoteSettingsPane> self(this);
        connect(dialog, &QFileDialog::fileSelected, this, [self, report](const QString& path) {
            if (self) self->saveReport(path, report);
        });
        dialog->open();
    }

    // The report replaces the file in one step; a write that fails says so beside the buttons.
    void saveReport(const QString& path, const QString& report) {
        QSaveFile file(path);
        const QByteArray bytes = report.toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            exportFailure_->setText(QStringLiteral("Could not save the report: ") + file.errorString());
            return;
        }
        exportFailure_->setText({});
    }

    void confirmReset() {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset Spanfield?"),
                                    QStringLiteral("Reset Spanfield?"), QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("resetSpanfieldConfirmation"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setInformativeText(QStringLiteral(
            "This forgets every paired phone and computer, deletes this computer's mesh identity and relay "
            "credentials, and restarts Spanfield with a fresh identity. Nothing else on this computer is "
            "affected. You'll need to re-pair devices afterward."));
        QPushButton* confirm =
            box->addButton(QStringLiteral("Reset Spanfield"), QMessageBox::DestructiveRole);
        box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        QPointer<RemoteSettingsPane> self(this);
        connect(box, &QMessageBox::buttonClicked, this, [self, confirm](QAbstractButton* clicked) {
            if (self && clicked == confirm) self->reset();
        });
        box->open();
    }

    static asio::awaitable<void> resetTask(std::shared_ptr<SpanfieldMeshMaintenance> mesh) {
        co_await mesh->resetSpanfieldMeshConfig();
    }

    void reset() {
        if (!mesh_ || !store_) return;
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), resetTask(mesh_),
                       [](std::exception_ptr error) {
                           if (error) logDroppedError(LogCategory::settings, "The mesh reset failed", error);
                       });
    }

    UserDefaults& defaults_;
    // The store's state and runners; both null without a store.
    std::shared_ptr<AppStoreState> store_;
    Runners* runners_ = nullptr;
    std::shared_ptr<SpanfieldMeshMaintenance> mesh_;
    QPushButton* exportPlain_ = nullptr;
    QPushButton* exportDetailed_ = nullptr;
    StatusCaption* exportFailure_ = nullptr;
    bool exporting_ = false;
};

} // namespace

QWidget* makeRemoteSettingsTab(SettingsContext& context, QWidget* parent) {
    return new RemoteSettingsPane(context, parent);
}

} // namespace morvane
