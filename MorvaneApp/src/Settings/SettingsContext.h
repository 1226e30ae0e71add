#pragma once

// What a settings pane may reach: the store, the user's defaults and the few application
// services that live beside the window. The window builds one and every pane keeps a reference;
// a service a build does not have is null, and the pane says so instead of offering it.

#include <memory>
#include <string>

namespace morvane {

class AppStore;
class AppUpdater;
class ProviderAvailability;
class SleepBlocker;
class UserDefaults;

struct SettingsContext {
    std::shared_ptr<AppStore> store;
    UserDefaults& defaults;
    AppUpdater* updater = nullptr;
    SleepBlocker* sleepBlocker = nullptr;
    // The keychain's own line ("Secrets: …"), which says where typed secrets go.
    std::string secretsDescription;
    std::shared_ptr<ProviderAvailability> providerAvailability;
};

} // namespace morvane
