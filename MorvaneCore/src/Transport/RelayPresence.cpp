#include "MorvaneCore/Transport/RelayPresence.h"

#include <algorithm>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

std::optional<RelayPresence::Peer> presencePeer(const JSONValue& element) {
    if (!element.objectValue()) return std::nullopt;
    const JSONValue* deviceId = element["deviceId"];
    const JSONValue* role = element["role"];
    if (!deviceId || !role || !deviceId->stringValue() || !role->stringValue()) return std::nullopt;
    return RelayPresence::Peer{*deviceId->stringValue(), *role->stringValue()};
}

} // namespace

std::optional<RelayPresence> RelayPresence::parse(std::string_view text) {
    JSONValue notice;
    try {
        notice = JSONValue::parse(text);
    } catch (const JSONError&) {
        return std::nullopt;
    }
    if (!notice.objectValue()) return std::nullopt;
    const JSONValue* type = notice["t"];
    if (!type || !type->stringValue() || *type->stringValue() != "presence") return std::nullopt;
    RelayPresence presence;
    const JSONValue* peers = notice["peers"];
    if (!peers || peers->isNull()) return presence;
    const JSONArray* list = peers->arrayValue();
    if (!list) return std::nullopt;
    for (const JSONValue& element : *list) {
        auto peer = presencePeer(element);
        if (!peer) return std::nullopt;
        presence.peers.push_back(std::move(*peer));
    }
    return presence;
}

bool RelayPresence::hasHost() const {
    return std::any_of(peers.begin(), peers.end(), [](const Peer& peer) { return peer.role == "host"; });
}

} // namespace morvane
