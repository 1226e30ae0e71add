#pragma once

// What a settings pane may reach: the store, the user's defaults and the few application
// services that live beside the window. The window builds one and every pane keeps a reference;
// a service a build does not have is null, and the pane says so instead of offering it.

#include <memory>
#include <string>

namespace morvane {

class AppStore;
class AppStoreState;
class AppUpdater;
class ChatAlarm;
class ChatRestore;
class Dashboards;
class DavevaDataLayer;
class DockBounce;
class Guests;
class HostDescription;
class KnownProviders;
class LanguageModelAvailability;
class MacVMBaseService;
class MacVMComputerSurface;
class MeshDiagnostics;
class PictureInPicture;
class ProviderAvailability;
class RemoteAccess;
class Runners;
class SignIns;
class SleepBlocker;
class SpanfieldMeshMaintenance;
class Transfers;
class UserDefaults;
class WorkspaceOpener;

struct SettingsContext {
    std::shared_ptr<AppStore> store;
    // The store's state (its properties and its main thread), sharing the store's life; null
    // without a store. A pane that only reads and sets properties takes this, not the store.
    std::shared_ptr<AppStoreState> state() const;
    // The store's domains a pane calls; only with a store.
    Dashboards& dashboards() const;
    RemoteAccess& remoteAccess() const;
    ChatRestore& chatRestore() const;
    SignIns& signIns() const;
    Guests& guests() const;
    Runners& runners() const;
    MeshDiagnostics& meshDiagnostics() const;
    Transfers& transfers() const;
    HostDescription& hostDescription() const;
    UserDefaults& defaults;
    AppUpdater* updater = nullptr;
    SleepBlocker* sleepBlocker = nullptr;
    // The keychain's own line ("Secrets: …"), which says where typed secrets go.
    std::string secretsDescription;
    std::shared_ptr<ProviderAvailability> providerAvailability;
    // What the last probe of the agent tools found (the Usage pane tells a missing Claude login
    // from figures still on their way); none leaves the pane waiting.
    std::shared_ptr<KnownProviders> knownProviders;
    // The guest base images; null stands for no guest runtime, which the pane then shows.
    std::shared_ptr<MacVMBaseService> vmBases;
    // The host of guests' screens, whose closed windows the Virtual Machines pane follows; null
    // when the application has none.
    MacVMComputerSurface* guestSurface = nullptr;
    // The floating guest screen, closed when the user turns it off; null when the window has none.
    PictureInPicture* pictureInPicture = nullptr;
    // The chat cues the Notifications pane ends at once when their switch goes off; null when
    // the window has none.
    ChatAlarm* chatAlarm = nullptr;
    DockBounce* dockBounce = nullptr;
    // Shows a file in the desktop's file manager; null for the desktop's own.
    WorkspaceOpener* fileManager = nullptr;
    // Services the engine may not have; null stands for the state each reports while absent:
    // no language model, the mesh's diagnostics from the store's ring and no identity to reset,
    // no Daveva data layer.
    std::shared_ptr<LanguageModelAvailability> languageModels;
    std::shared_ptr<SpanfieldMeshMaintenance> mesh;
    std::shared_ptr<DavevaDataLayer> daveva;
};

} // namespace morvane
