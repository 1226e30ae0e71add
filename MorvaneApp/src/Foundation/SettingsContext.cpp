#include "Foundation/SettingsContext.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

std::shared_ptr<AppStoreState> SettingsContext::state() const {
    return store;
}

Dashboards& SettingsContext::dashboards() const {
    return store->dashboards();
}

RemoteAccess& SettingsContext::remoteAccess() const {
    return store->remoteAccess();
}

ChatRestore& SettingsContext::chatRestore() const {
    return store->chatRestore();
}

SignIns& SettingsContext::signIns() const {
    return store->signIns();
}

Guests& SettingsContext::guests() const {
    return store->guests();
}

Runners& SettingsContext::runners() const {
    return store->runners();
}

MeshDiagnostics& SettingsContext::meshDiagnostics() const {
    return store->meshDiagnosticsReport();
}

Transfers& SettingsContext::transfers() const {
    return store->transfers();
}

HostDescription& SettingsContext::hostDescription() const {
    return store->hostDescription();
}

} // namespace morvane
