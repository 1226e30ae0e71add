#pragma once

// "Spanfield Cloud": the user's cloud runners on or off, how many the fleet may hold and where
// they get model help (pushed to the pool's control plane a moment after the last change), and
// direct control of the pool: provision one more runner, refresh, stop all, delete stopped ones.
// Lists the pool's runners, with a hint for a ready one that is not in the mesh, and the
// credentials this computer would hand to a runner. Talks to the pool only through the store's
// runner pool client, fetched anew for every action.

#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "Widgets/SettingsControls.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;
class SignIns;
class BusySpinner;
class TrackedReader;
class UserDefaults;
struct SettingsContext;

class RunnerSection : public SettingsSection {
    Q_OBJECT
public:
    explicit RunnerSection(SettingsContext& context, QWidget* parent = nullptr);
    // As a build of `channel` shows it.
    RunnerSection(SettingsContext& context, BuildChannel channel, QWidget* parent = nullptr);
    ~RunnerSection() override;

    static std::string credentialLabel(const CredentialKind& kind);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Tasks;

    void buildControls(BuildChannel channel);
    void render();
    void renderInstances();
    void renderCredentials();
    void loadOnAppearing();
    void refreshStatus();
    void refreshSharedCredentials();
    void provision();
    void stopPool(bool pruneOnly);
    void pushKnobs();

    // The store's state and the domains the section calls; all null without a store.
    std::shared_ptr<AppStoreState> store_;
    Runners* runners_ = nullptr;
    SignIns* signIns_ = nullptr;
    RemoteAccess* remote_ = nullptr;
    UserDefaults& defaults_;
    BoundCheckBox* enabled_ = nullptr;
    QWidget* controls_ = nullptr;
    QPushButton* provision_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* stopAll_ = nullptr;
    QPushButton* deleteStopped_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QLabel* poolErrorLabel_ = nullptr;
    QWidget* instances_ = nullptr;
    QVBoxLayout* instanceRows_ = nullptr;
    QLabel* pairingNoteLabel_ = nullptr;
    QWidget* credentials_ = nullptr;
    QVBoxLayout* credentialRows_ = nullptr;
    QTimer settingsPush_;

    std::optional<RunnerPoolStatus> poolStatus_;
    std::optional<std::string> poolError_;
    bool poolBusy_ = false;
    std::optional<std::string> pairingNote_;
    std::vector<CredentialKind> sharedCredentials_;
    bool appeared_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
