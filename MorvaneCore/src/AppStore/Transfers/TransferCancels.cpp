// The cancels a receiver is still owed. A move given up before its commit tells the receiver to
// drop its staging; when that word cannot reach it (the link was down, or this computer stopped
// in the middle of the move), the receiver would keep a staged chat and offer it to its user
// while the chat lives on here. The cancel is kept in the settings and sent once a link to the
// receiver is up; a receiver that has nothing of the transfer any more ignores it.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view owedTransferCancelsKey = "morvane.transfer.owedCancels";

struct OwedTransferCancel {
    std::string transferID;
    std::string deviceID;
};

std::vector<OwedTransferCancel> owedTransferCancels(const SettingsStore& settings) {
    std::vector<OwedTransferCancel> owed;
    const std::optional<JSONValue> stored = settings.jsonValue(owedTransferCancelsKey);
    const JSONArray* entries = stored ? stored->arrayValue() : nullptr;
    if (!entries) return owed;
    for (const JSONValue& entry : *entries) {
        const JSONValue* transfer = entry["transferID"];
        const JSONValue* device = entry["deviceID"];
        if (!transfer || !device || !transfer->stringValue() || !device->stringValue()) continue;
        owed.push_back({*transfer->stringValue(), *device->stringValue()});
    }
    return owed;
}

void keepOwedTransferCancels(SettingsStore& settings, const std::vector<OwedTransferCancel>& owed) {
    try {
        if (owed.empty()) {
            settings.remove(owedTransferCancelsKey);
            return;
        }
        JSONArray entries;
        for (const OwedTransferCancel& cancel : owed)
            entries.push_back(JSONValue::object(
                {{"transferID", JSONValue(cancel.transferID)}, {"deviceID", JSONValue(cancel.deviceID)}}));
        settings.set(owedTransferCancelsKey, JSONValue(std::move(entries)));
    } catch (...) {
        // The receiver then keeps the staged chat until its user discards it.
        logDroppedError(LogCategory::store, "Could not keep the cancels owed to receivers of moves");
    }
}

} // namespace

void Transfers::noteOwedTransferCancel(const std::string& transferID, const std::string& deviceID) {
    std::vector<OwedTransferCancel> owed = owedTransferCancels(state_.userDefaults());
    if (std::any_of(owed.begin(), owed.end(),
                    [&](const OwedTransferCancel& c) { return c.transferID == transferID; }))
        return;
    owed.push_back({transferID, deviceID});
    keepOwedTransferCancels(state_.userDefaults(), owed);
}

asio::awaitable<void> Transfers::deliverOwedTransferCancels() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::vector<OwedTransferCancel> owed = owedTransferCancels(state_.userDefaults());
    std::shared_ptr<PeerClient> client = state_.peerClient();
    if (owed.empty() || !client) co_return;
    std::set<std::string> delivered;
    for (const OwedTransferCancel& cancel : owed) {
        bool sent = false;
        try {
            auto sending = client->sendCommand(ClientMsg::transferCancel(cancel.transferID), cancel.deviceID);
            sent = co_await std::move(sending);
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not send a move's cancel to its receiver");
        }
        if (sent) delivered.insert(cancel.transferID);
    }
    if (delivered.empty()) co_return;
    // Read again: a cancel noted while these were being sent must stay.
    std::vector<OwedTransferCancel> left = owedTransferCancels(state_.userDefaults());
    std::erase_if(left, [&](const OwedTransferCancel& c) { return delivered.contains(c.transferID); });
    keepOwedTransferCancels(state_.userDefaults(), left);
}

} // namespace morvane
