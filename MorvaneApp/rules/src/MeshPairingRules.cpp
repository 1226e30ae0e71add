/*
 * Turns pairing and presence data into the rows, flags and sentences of a pairing screen. The
 * functions keep no state of their own: each works from its arguments, so the caller has to pass
 * current device and presence lists. Devices are first split by kind, and macRows then joins each
 * mac with its presence entry and the set of inbound connections. Device identifiers tie these
 * sources together, and lookups take the first match. The remaining functions word the join,
 * leave, failure and arrival prompts, falling back to a general phrase where a name is unknown.
 */
#include "MorvaneAppRules/MeshPairingRules.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshPairing.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MeshPairingRules {

namespace {

// The pointer leads into the caller's vector, so it must not outlive that vector or a change to
// it. No match gives null, which macRow tests before each use.
const PeerPresence* presenceOf(const std::string& deviceID, const std::vector<PeerPresence>& presences) {
    auto found = std::find_if(presences.begin(), presences.end(),
                              [&](const PeerPresence& presence) { return presence.deviceID == deviceID; });
    return found == presences.end() ? nullptr : &*found;
}

// A host identifier as the handshake derives it: 64 lower-case hex digits.
bool isHostIdentifier(std::string_view id) {
    // The length test matters for empty input too, since all_of is true for an empty range.
    // Upper-case hex digits are refused.
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

bool showsPeerRows(bool syncRunning, bool syncStartInFlight) {
    return syncRunning || syncStartInFlight;
}

// Turns false as soon as sync runs, even if the start flag is still set, whereas showsPeerRows
// holds through both phases.
bool showsReconnecting(bool syncRunning, bool syncStartInFlight) {
    return syncStartInFlight && !syncRunning;
}

std::vector<PairedDevice> pairedPhones(const std::vector<PairedDevice>& devices) {
    std::vector<PairedDevice> phones;
    // Whatever is not a mac lands here, cloud peers included. pairedMacs uses the opposite test,
    // and both keep the input order.
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(phones),
                 [](const PairedDevice& device) { return device.kind != PeerKind::mac(); });
    return phones;
}

std::string_view deviceSymbol(const PeerKind& kind) {
    if (kind == PeerKind::iphone()) return "iphone";
    if (kind == PeerKind::cloud()) return "cloud";
    return "desktopcomputer";
}

std::string keyFingerprint(const PairedDevice& device) {
    if (device.staticPublicKey.empty()) return {};
    return DeviceIdentity::fingerprint(device.staticPublicKey);
}

std::vector<PairedDevice> pairedMacs(const std::vector<PairedDevice>& devices) {
    std::vector<PairedDevice> macs;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(macs),
                 [](const PairedDevice& device) { return device.kind == PeerKind::mac(); });
    return macs;
}

// Asks what the device can do, not what kind it is, so this may differ from pairedMacs being
// non-empty. An empty list gives false.
bool isMeshMember(const std::vector<PairedDevice>& devices) {
    return std::any_of(devices.begin(), devices.end(),
                       [](const PairedDevice& device) { return device.kind.canOwnSessions(); });
}

MacRow macRow(const PairedDevice& device, const std::vector<PeerPresence>& presences,
              const std::set<std::string>& inboundConnected) {
    MacRow row;
    row.deviceID = device.deviceID;
    row.label = device.label;
    row.fingerprint = keyFingerprint(device);
    const PeerPresence* presence = presenceOf(device.deviceID, presences);
    // Either direction is enough: a computer that has connected to us is online even with no
    // presence entry, or with one marked as not connected.
    row.online = inboundConnected.contains(device.deviceID) || (presence && presence->connected);
    // A computer reachable through the inbound set alone gets no route text, because the transport
    // is taken from a connected presence.
    if (presence && presence->connected && presence->transport)
        row.via = "via " + std::string(label(*presence->transport));
    // An old error is stale once the computer is reachable again by either route.
    if (presence && presence->lastError && !row.online) row.errorLine = *presence->lastError;
    return row;
}

std::vector<MacRow> macRows(const std::vector<PairedDevice>& devices,
                            const std::vector<PeerPresence>& presences,
                            const std::set<std::string>& inboundConnected) {
    std::vector<MacRow> rows;
    for (const PairedDevice& device : pairedMacs(devices))
        rows.push_back(macRow(device, presences, inboundConnected));
    return rows;
}

std::string leaveConfirmationMessage(std::size_t macCount) {
    // Just a count of 1 drops the plural: 1 gives "1 mesh computer", while 0 and 2 give
    // "computers".
    return "This leaves the group, forgetting all " + std::to_string(macCount) + " mesh computer" +
           (macCount == 1 ? "" : "s") +
           " and dropping every mesh connection. Your sessions stop appearing on those computers, and "
           "theirs stop appearing here. The other members drop this computer too. You can re-join anytime.";
}

bool isBlankCode(std::string_view code) {
    return text::trimmed(code).empty();
}

std::optional<std::string> pairErrorText(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. The handlers are tried
        // in order, and system_error is itself a std::exception, so its handler must stay above
        // the general one or the cancellation test below would never run.
        std::rethrow_exception(error);
    } catch (const PeerPairError& failure) {
        return failure.errorDescription();
    } catch (const boost::system::system_error& failure) {
        // A cancelled operation is not shown as a failure; the caller gets nullopt, as it does for
        // a null pointer.
        if (failure.code() == boost::asio::error::operation_aborted) return std::nullopt;
        return "Pairing failed: " + std::string(failure.what());
    } catch (const std::exception& failure) {
        return "Pairing failed: " + std::string(failure.what());
    } catch (...) {
        return std::string("Pairing failed: an unknown error");
    }
}

std::string joinRequestTitle(const std::optional<MacPairRequest>& request) {
    const std::string name = request ? request->label : std::string("another computer");
    return "Let \u201c" + name + "\u201d join?";
}

std::optional<std::string> requestFingerprint(const MacPairRequest& request,
                                              const std::vector<PairedDevice>& devices) {
    // Sources are tried in order: the fingerprint sent with the request, then the key stored for
    // that device, then the identifier itself. A paired device without a key does not end the
    // search.
    if (!request.keyFingerprint.empty()) return request.keyFingerprint;
    for (const PairedDevice& device : devices)
        if (device.deviceID == request.deviceID && !device.staticPublicKey.empty())
            return keyFingerprint(device);
    // The check guarantees 64 characters, of which the first 16 stand in as the fingerprint.
    // Identifiers of another form yield nullopt rather than a misleading prefix.
    if (isHostIdentifier(request.deviceID)) return request.deviceID.substr(0, 16);
    return std::nullopt;
}

std::string fingerprintLine(std::string_view fingerprint) {
    return "Key fingerprint: " + std::string(fingerprint);
}

std::string arrivalTitle(const ArrivedTransferPrompt& prompt) {
    return prompt.title.empty() ? std::string("Untitled chat") : prompt.title;
}

std::string sourceName(const std::string& deviceID, const std::vector<PairedDevice>& devices) {
    for (const PairedDevice& device : devices)
        if (device.deviceID == deviceID) return device.label;
    return "another computer";
}

std::string arrivalSourceLine(const ArrivedTransferPrompt& prompt, const std::vector<PairedDevice>& devices) {
    return "from " + sourceName(prompt.sourceDeviceID, devices);
}

} // namespace morvane::MeshPairingRules
