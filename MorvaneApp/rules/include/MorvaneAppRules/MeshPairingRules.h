#pragma once

// What the remote-access settings show of the mesh and of pairing, decided without Qt: which
// paired devices are listed where, a computer's live state, the texts of the leave confirmation,
// of a failed join and of the question a knocking computer raises, and the rows of chats that
// arrived before a restart.
//
// A device's key fingerprint is shown beside its label so that the user can compare it with the
// one the other device shows before trusting it.

#include <cstddef>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Mesh/PairedDevice.h"

namespace morvane::MeshPairingRules {

// --- The remote access section -----------------------------------------------------------------

inline constexpr std::string_view peersTitle = "Peers";
inline constexpr std::string_view reconnecting = "Reconnecting\u2026";
inline constexpr std::string_view noPairedPhones = "No paired iPhones yet.";
inline constexpr std::string_view revokeTitle = "Revoke";

// The section's rows exist only while remote access runs or is starting.
bool showsPeerRows(bool syncRunning, bool syncStartInFlight);
bool showsReconnecting(bool syncRunning, bool syncStartInFlight);
// Every paired device but the computers (those are the mesh list's), in the store's order.
std::vector<PairedDevice> pairedPhones(const std::vector<PairedDevice>& devices);
// "iphone" and "cloud" by kind, "desktopcomputer" for any other kind.
std::string_view deviceSymbol(const PeerKind& kind);

// The first 16 hex characters of the SHA-256 of the device's static key, the same fingerprint
// every device of the mesh computes for itself; empty when no key is stored.
std::string keyFingerprint(const PairedDevice& device);

// --- The mesh computers list -------------------------------------------------------------------

inline constexpr std::string_view addDeviceTitle = "Add device\u2026";
inline constexpr std::string_view joinMeshTitle = "Join mesh\u2026";
inline constexpr std::string_view leaveMeshTitle = "Leave mesh";
inline constexpr std::string_view leaveConfirmationTitle = "Leave the mesh?";

// The paired computers, oldest pairing first as the store keeps them.
std::vector<PairedDevice> pairedMacs(const std::vector<PairedDevice>& devices);
// A computer or cloud runner is paired; phones alone do not make a member.
bool isMeshMember(const std::vector<PairedDevice>& devices);

// One listed computer as its row shows it.
struct MacRow {
    std::string deviceID;
    std::string label;
    std::string fingerprint;
    // Connected to this computer's sync host, or linked by the peer client.
    bool online = false;
    // "via <method>" while the peer client's link is up over a known method.
    std::optional<std::string> via;
    // The link's last error, only while the computer is not online.
    std::optional<std::string> errorLine;
    bool operator==(const MacRow&) const = default;
};
MacRow macRow(const PairedDevice& device, const std::vector<PeerPresence>& presences,
              const std::set<std::string>& inboundConnected);
std::vector<MacRow> macRows(const std::vector<PairedDevice>& devices,
                            const std::vector<PeerPresence>& presences,
                            const std::set<std::string>& inboundConnected);

// The leave confirmation's message for `macCount` listed computers, singular for one.
std::string leaveConfirmationMessage(std::size_t macCount);

// --- The join sheet ----------------------------------------------------------------------------

inline constexpr std::string_view joinSheetTitle = "Join mesh";
inline constexpr std::string_view joinSheetInstructions =
    "On a computer already in the mesh, enable the meshing service, click \u201cAdd device\u2026\u201d, "
    "copy the join code, and paste it here. Its user confirms over there \u2014 and this joins you to "
    "the whole group, not just that one computer.";
inline constexpr std::string_view joinFieldTitle = "Join link";
inline constexpr std::string_view joinFieldPlaceholder = "morvane://pair?d=\u2026";
inline constexpr std::string_view joinWaiting =
    "Connecting \u2014 waiting for the other computer to let you in\u2026";
inline constexpr std::string_view joinButtonTitle = "Join";
inline constexpr int joinSheetWidth = 460;

// Blank: nothing left once white space and line breaks are trimmed from both ends.
bool isBlankCode(std::string_view code);
// What the sheet says of a failed attempt: a pairing error's own sentence, nothing for a
// cancelled attempt, "Pairing failed: " and the description for anything else.
std::optional<std::string> pairErrorText(std::exception_ptr error);

// --- The pairing window sheet ------------------------------------------------------------------

inline constexpr std::string_view pairingSheetTitle = "Join this group";
inline constexpr std::string_view scanHint =
    "Scan from an iPhone or iPad (Morvane Remote \u25b8 Join) to join it to the whole group \u2014 every "
    "computer and iPhone here then sees each other.";
inline constexpr std::string_view pasteHint =
    "Paste into \u201cJoin mesh\u2026\u201d on another computer, or "
    "\u201cEnter code manually\u201d on an iPhone or iPad.";
inline constexpr std::string_view copyCodeTitle = "Copy join code";
inline constexpr std::string_view copiedTitle = "Copied";
inline constexpr std::string_view joinRequestMessage =
    "It joins the whole group \u2014 it gets the same control of this computer's sessions an iPhone "
    "does, and every computer here stays connected for hand-offs.";
inline constexpr int pairingSheetWidth = 320;
inline constexpr int qrSide = 240;
inline constexpr int qrModulePixels = 10;

// "Let “<label>” join?", "another computer" in the quotes while no request waits.
std::string joinRequestTitle(const std::optional<MacPairRequest>& request);
// The asking device's key fingerprint: the one of the key its handshake proved, as the request
// carries it. A request without one: a device paired before (a phone asking to become a
// computer) is checked against its stored key, so that key's fingerprint; a new device's
// identifier is the SHA-256 of the static key its handshake proved, so its first 16 characters.
// None when neither holds.
std::optional<std::string> requestFingerprint(const MacPairRequest& request,
                                              const std::vector<PairedDevice>& devices);
// "Key fingerprint: <hex>".
std::string fingerprintLine(std::string_view fingerprint);

// --- Interrupted arrivals ----------------------------------------------------------------------

inline constexpr std::string_view arrivalsTitle = "Interrupted arrivals";
inline constexpr std::string_view arrivalsExplanation =
    "These chats arrived from another computer but weren't finished before this computer restarted. "
    "Their work is here \u2014 activate to keep it, or discard it.";
inline constexpr std::string_view activateTitle = "Activate";
inline constexpr std::string_view discardTitle = "Discard";

// The chat's title, "Untitled chat" when it is empty (blanks are kept as they are).
std::string arrivalTitle(const ArrivedTransferPrompt& prompt);
// The label of the paired device of any kind with that identifier, else "another computer".
std::string sourceName(const std::string& deviceID, const std::vector<PairedDevice>& devices);
// "from <source name>".
std::string arrivalSourceLine(const ArrivedTransferPrompt& prompt, const std::vector<PairedDevice>& devices);

} // namespace morvane::MeshPairingRules
