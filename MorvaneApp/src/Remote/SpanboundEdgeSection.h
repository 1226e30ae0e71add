#pragma once

// "Spanbound Edge": whether remote access registers with the push relay so that paired phones
// can be woken, whether approvals made on a phone's lock screen may come back through the relay,
// and, in a developer's own build, the push relay's address and push environment. The push relay
// is configured only when remote access starts, so each change restarts it while it runs.

#include <memory>

#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "Widgets/SettingsControls.h"

class QCheckBox;

namespace morvane {

class AppStoreState;
class HostDescription;
class RemoteAccess;
class UserDefaults;
struct SettingsContext;

class SpanboundEdgeSection : public SettingsSection {
    Q_OBJECT
public:
    explicit SpanboundEdgeSection(SettingsContext& context, QWidget* parent = nullptr);
    // As a build of `channel` shows it.
    SpanboundEdgeSection(SettingsContext& context, BuildChannel channel, QWidget* parent = nullptr);
    ~SpanboundEdgeSection() override;

private:
    void renderCloudApprovals();
    void restartIfRunning();

    // The store's state and the domains the section calls; all null without a store.
    std::shared_ptr<AppStoreState> store_;
    RemoteAccess* remote_ = nullptr;
    HostDescription* host_ = nullptr;
    UserDefaults& defaults_;
    QCheckBox* cloudApprovals_ = nullptr;
    bool rendering_ = false;
    ObservedSettingsStore::Subscription settingsWatch_;
};

} // namespace morvane
