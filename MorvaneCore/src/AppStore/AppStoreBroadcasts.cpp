#include <memory>
#include <optional>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

template class EventChannel<HostBroadcast>;

std::unique_ptr<HostBroadcastStream> AppStore::broadcasts() {
    auto channel = std::make_shared<HostBroadcastContinuation>();
    setSyncBroadcastContinuation(channel);
    return HostBroadcastContinuation::reader(std::move(channel));
}

void AppStore::broadcast(HostBroadcast value) {
    if (const auto& channel = syncBroadcastContinuation()) channel->yield(std::move(value));
}

std::optional<ArrivedFrom> AppStore::arrivedSource(const Session& session) const {
    return morvane::arrivedSource(remoteAccess_->pairedDevices(), session);
}

} // namespace morvane
