#pragma once

// "Connection methods": over which transports this computer's remote access listens and reaches
// the user's other devices (local network, tailnet, the Spanfield relay), whether running remote
// access is reachable over each, the tailnet node's state and sign-in, and a warning while only
// the local network is on. The choice is one text in the user's defaults; a change restarts
// running remote access so that it listens anew. The section keeps no state of its own: it draws
// from the stored choice and the store every time either changes.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "Widgets/SettingsControls.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class StatusLight;
class TrackedReader;
class UserDefaults;
struct SettingsContext;

class ConnectionTransportSection : public SettingsSection {
    Q_OBJECT
public:
    explicit ConnectionTransportSection(SettingsContext& context, QWidget* parent = nullptr);
    ~ConnectionTransportSection() override;

private:
    struct MethodGroup {
        SyncTransportHint hint;
        QWidget* group = nullptr;
        QCheckBox* toggle = nullptr;
        StatusLight* dot = nullptr;
        QLabel* status = nullptr;
        QLabel* lockedNote = nullptr;
        QLabel* failure = nullptr;
    };

    void buildMethod(SyncTransportHint hint);
    void buildTailnetDetails();
    void buildLanOnlyWarning();
    void followSettings();
    void render();
    void setMethod(SyncTransportHint hint, bool on);
    void restartIfRunning();

    // The store's state and remote access; both null without a store.
    std::shared_ptr<AppStoreState> store_;
    RemoteAccess* remote_ = nullptr;
    UserDefaults& defaults_;
    std::map<SyncTransportHint, MethodGroup> methods_;
    QWidget* tailnetDetails_ = nullptr;
    QWidget* tailnetStatusRow_ = nullptr;
    QLabel* tailnetStatus_ = nullptr;
    QPushButton* tailnetLogin_ = nullptr;
    QWidget* lanOnlyWarning_ = nullptr;
    std::optional<std::string> shownLoginURL_;
    bool rendering_ = false;
    ObservedSettingsStore::Subscription settingsWatch_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
