/*
 * Pins down the decisions behind mesh pairing: how paired devices are divided into lists, when a
 * computer counts as online, what a failed join says, and which key fingerprint a join request
 * shows. Two helpers build device and presence records with a few fields set and the rest left at
 * their defaults. The larger tests walk a table of inputs and expected results, so a new situation
 * is usually one more row. The rules are called on plain values, and the tests open no connection.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshPairing.h"

namespace morvane {
namespace {

namespace pairingRules = MeshPairingRules;

// The stored public key stays at its default here, which stands for a device without a known key;
// the fingerprint test sets it by hand where it needs one.
PairedDevice meshPairingDevice(std::string id, PeerKind kind, std::string label = "Device") {
    PairedDevice device;
    device.deviceID = std::move(id);
    device.label = std::move(label);
    device.kind = std::move(kind);
    return device;
}

// The transport and error are independent of the connected flag, so a link that is down can still
// name its method and a working one can carry an old error.
PeerPresence meshPairingPresence(std::string id, bool connected, std::optional<SyncTransportHint> transport,
                                 std::optional<std::string> lastError) {
    PeerPresence presence;
    presence.deviceID = std::move(id);
    presence.connected = connected;
    presence.transport = transport;
    presence.lastError = std::move(lastError);
    return presence;
}

// The two lists together cover all the devices, but membership is a separate question: a runner is
// listed with the phones and still makes this computer a member, while a phone or an unknown kind
// does not.
TEST(MeshPairingRules, ComputersAreListedApartFromPhonesAndRunnersAndOnlyComputersOrRunnersMakeAMember) {
    struct Case {
        std::vector<const char*> kinds;
        std::vector<std::string> macs;
        std::vector<std::string> phones;
        bool member;
    };
    const Case cases[] = {
        {{}, {}, {}, false},
        {{"iphone"}, {}, {"d0"}, false},
        {{"cloud"}, {}, {"d0"}, true},
        {{"mac", "iphone", "mac"}, {"d0", "d2"}, {"d1"}, true},
        // A kind another build introduced is neither a computer nor a member, but is listed.
        {{"watch"}, {}, {"d0"}, false},
        // Letter case counts: "Mac" is not the computer kind.
        {{"Mac"}, {}, {"d0"}, false},
    };
    for (const Case& c : cases) {
        std::vector<PairedDevice> devices;
        // Identifiers follow the position in the row, because the size is read before the device
        // is added: mac, iphone, mac become d0, d1, d2, which is why the computers expected are d0
        // and d2.
        for (const char* kind : c.kinds)
            devices.push_back(meshPairingDevice("d" + std::to_string(devices.size()), PeerKind(kind)));
        std::vector<std::string> macs, phones;
        for (const PairedDevice& d : pairingRules::pairedMacs(devices))
            macs.push_back(d.deviceID);
        for (const PairedDevice& d : pairingRules::pairedPhones(devices))
            phones.push_back(d.deviceID);
        EXPECT_EQ(macs, c.macs);
        EXPECT_EQ(phones, c.phones);
        EXPECT_EQ(pairingRules::isMeshMember(devices), c.member) << c.kinds.size();
    }
}

// Either a connected presence or a place in the inbound set makes the row online. The method comes
// only from a connected presence, so an inbound connection alone shows none, and an error is held
// back as soon as either route works.
TEST(MeshPairingRules, AComputerIsOnlineByEitherRouteAndShowsItsErrorOnlyWhileOffline) {
    const PairedDevice mac = meshPairingDevice("m1", PeerKind::mac(), "Studio");
    struct Case {
        const char* what;
        std::vector<PeerPresence> presences;
        bool inbound;
        bool online;
        std::optional<std::string> via;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"no presence, not connected", {}, false, false, std::nullopt, std::nullopt},
        {"inbound only", {}, true, true, std::nullopt, std::nullopt},
        {"linked over the LAN",
         {meshPairingPresence("m1", true, SyncTransportHint::lan, std::nullopt)},
         false,
         true,
         "via Direct (LAN)",
         std::nullopt},
        {"linked by relay with a stale error",
         {meshPairingPresence("m1", true, SyncTransportHint::relay, "timed out")},
         false,
         true,
         "via Relay",
         std::nullopt},
        {"linked without a method",
         {meshPairingPresence("m1", true, std::nullopt, std::nullopt)},
         false,
         true,
         std::nullopt,
         std::nullopt},
        {"link down with an error",
         {meshPairingPresence("m1", false, SyncTransportHint::tailnet, "Connection refused")},
         false,
         false,
         std::nullopt,
         "Connection refused"},
        {"link down with an error but connected inbound",
         {meshPairingPresence("m1", false, std::nullopt, "Connection refused")},
         true,
         true,
         std::nullopt,
         std::nullopt},
        {"another computer's presence",
         {meshPairingPresence("m2", true, SyncTransportHint::lan, "x")},
         false,
         false,
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The set holds the same identifier as the computer under test. Presences are matched by
        // identifier too, so the m2 row must change nothing although it is connected and has an
        // error.
        const std::set<std::string> inbound =
            c.inbound ? std::set<std::string>{"m1"} : std::set<std::string>{};
        const pairingRules::MacRow row = pairingRules::macRow(mac, c.presences, inbound);
        EXPECT_EQ(row.online, c.online) << c.what;
        EXPECT_EQ(row.via, c.via) << c.what;
        EXPECT_EQ(row.errorLine, c.error) << c.what;
        EXPECT_EQ(row.label, "Studio");
    }
}

// Only a count of exactly 1 takes the singular; 0 reads as a plural. The whole message is compared
// once, and the other counts check just the words that vary.
TEST(MeshPairingRules, TheLeaveMessageCountsTheListedComputersWithThePluralAfterOne) {
    EXPECT_EQ(
        pairingRules::leaveConfirmationMessage(1),
        "This leaves the group, forgetting all 1 mesh computer and dropping every mesh connection. Your "
        "sessions stop appearing on those computers, and theirs stop appearing here. The other members "
        "drop this computer too. You can re-join anytime.");
    EXPECT_NE(pairingRules::leaveConfirmationMessage(3).find("forgetting all 3 mesh computers and dropping"),
              std::string::npos);
    EXPECT_NE(pairingRules::leaveConfirmationMessage(0).find("all 0 mesh computers and"), std::string::npos);
}

TEST(MeshPairingRules, EachFailedJoinSaysWhyAndACancelledOneSaysNothing) {
    struct Case {
        std::exception_ptr error;
        std::optional<std::string> shown;
    };
    // An empty result means nothing is shown, both for a cancelled operation and for a null
    // pointer. A declined request passes the host's own words on unchanged, while an error of no
    // known pairing type gets the "Pairing failed: " prefix before its message.
    const Case cases[] = {
        {std::make_exception_ptr(PeerPairError::meshOffline()), "Turn on remote access first."},
        {std::make_exception_ptr(PeerPairError::invalidCode()), "That isn't a Morvane pairing code."},
        {std::make_exception_ptr(PeerPairError::selfPairing()),
         "That's this computer's own pairing code \u2014 paste it on the other computer instead."},
        {std::make_exception_ptr(PeerPairError::unsupportedTransport()),
         "This pairing code needs a connection method this build doesn't support yet."},
        {std::make_exception_ptr(PeerPairError::noEndpoints()),
         "This pairing code has no connection details. Make sure remote access is on for the other "
         "computer."},
        {std::make_exception_ptr(PeerPairError::unreachable()),
         "Couldn't reach the other computer. Check it's reachable and its pairing window is still open."},
        {std::make_exception_ptr(PeerPairError::declined("pairing declined on the host")),
         "pairing declined on the host"},
        {std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         std::nullopt},
        {std::make_exception_ptr(std::runtime_error("disk full")), "Pairing failed: disk full"},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pairingRules::pairErrorText(c.error), c.shown) << c.shown.value_or("(none)");
}

TEST(MeshPairingRules, ACodeOfBlanksAndLineBreaksIsBlankButPaddingAroundACodeIsNot) {
    // The no-break space is outside ASCII, so a check for ASCII blanks alone would fail that row.
    // Padding only matters when nothing else is there: the padded pairing link is not blank.
    const std::pair<const char*, bool> cases[] = {
        {"", true},   {"  \n\t\r\n ", true}, {"\u00a0", true}, {"  morvane://pair?d=abc \n", false},
        {"x", false},
    };
    for (const auto& [code, blank] : cases)
        EXPECT_EQ(pairingRules::isBlankCode(code), blank) << code;
}

TEST(MeshPairingRules, TheKnockQuestionNamesTheAskingComputerAndItsKeyFingerprint) {
    EXPECT_EQ(pairingRules::joinRequestTitle(MacPairRequest{"id", "Ana's Studio"}),
              "Let \u201cAna's Studio\u201d join?");
    // With no request at hand the question still has to read as a sentence, so a general phrase
    // takes the place of the name.
    EXPECT_EQ(pairingRules::joinRequestTitle(std::nullopt), "Let \u201canother computer\u201d join?");

    // The key is new on each run, so the expected fingerprints below are asked of this identity
    // instead of being written out.
    const DeviceIdentity asking = DeviceIdentity::generate();
    // What the handshake proved, as the request carries it, wins over what the records say.
    EXPECT_EQ(pairingRules::requestFingerprint(MacPairRequest{"phone-1", "Phone", "0123456789abcdef"}, {}),
              "0123456789abcdef");
    // A new computer: its identifier is what its handshake proved, the hash of its key.
    EXPECT_EQ(pairingRules::requestFingerprint(MacPairRequest{asking.hostID(), "New"}, {}),
              asking.fingerprint());
    // A phone paired before that asks to become a computer: the stored key's fingerprint.
    PairedDevice phone = meshPairingDevice("phone-1", PeerKind::iphone());
    // "phone-1" is not derived from a key, so the stored record is the only place its fingerprint
    // can come from in the next check.
    phone.staticPublicKey = asking.staticPublicKey();
    EXPECT_EQ(pairingRules::requestFingerprint(MacPairRequest{"phone-1", "Phone"}, {phone}),
              asking.fingerprint());
    EXPECT_EQ(pairingRules::keyFingerprint(phone), asking.fingerprint());
    // Neither a stored key nor an identifier of the hashed form: no fingerprint is made up.
    EXPECT_EQ(pairingRules::requestFingerprint(MacPairRequest{"phone-2", "Phone"}, {phone}), std::nullopt);
    // Being long is not enough to pass for a hashed identifier: 64 capital letters give no
    // fingerprint.
    EXPECT_EQ(pairingRules::requestFingerprint(MacPairRequest{std::string(64, 'A'), "Upper"}, {}),
              std::nullopt);
    // A device without a stored key gives an empty string here, unlike requestFingerprint, which
    // gives no value at all.
    EXPECT_EQ(pairingRules::keyFingerprint(meshPairingDevice("k", PeerKind::mac())), "");
}

// The last field of an arrival is matched against the devices' identifiers. One that is no longer
// paired gets a general phrase instead of a bare identifier.
TEST(MeshPairingRules, ArrivalRowsNameTheChatAndTheDeviceItCameFrom) {
    const std::vector<PairedDevice> devices{meshPairingDevice("m1", PeerKind::mac(), "Studio"),
                                            meshPairingDevice("r1", PeerKind::cloud(), "Runner")};
    EXPECT_EQ(pairingRules::arrivalTitle({"t", "", "m1"}), "Untitled chat");
    // Only a truly empty title is replaced. Two spaces are kept as they are, unlike in
    // isBlankCode, where blanks count as nothing.
    EXPECT_EQ(pairingRules::arrivalTitle({"t", "  ", "m1"}), "  ");
    EXPECT_EQ(pairingRules::arrivalTitle({"t", "Fix login", "m1"}), "Fix login");
    EXPECT_EQ(pairingRules::arrivalSourceLine({"t", "", "m1"}, devices), "from Studio");
    EXPECT_EQ(pairingRules::arrivalSourceLine({"t", "", "r1"}, devices), "from Runner");
    EXPECT_EQ(pairingRules::arrivalSourceLine({"t", "", "gone"}, devices), "from another computer");
}

// The first argument says remote access is running and the second that it is starting. Either one
// shows the rows, but the reconnecting notice needs a start without a running state.
TEST(MeshPairingRules, ThePeersRowsShowWhileRemoteAccessRunsOrStartsAndTheSymbolFollowsTheKind) {
    EXPECT_FALSE(pairingRules::showsPeerRows(false, false));
    EXPECT_TRUE(pairingRules::showsPeerRows(false, true));
    EXPECT_TRUE(pairingRules::showsPeerRows(true, false));
    EXPECT_TRUE(pairingRules::showsReconnecting(false, true));
    EXPECT_FALSE(pairingRules::showsReconnecting(true, true)) << "running wins over a start not marked done";
    EXPECT_FALSE(pairingRules::showsReconnecting(false, false));
    EXPECT_EQ(pairingRules::deviceSymbol(PeerKind::iphone()), "iphone");
    EXPECT_EQ(pairingRules::deviceSymbol(PeerKind::cloud()), "cloud");
    // An unknown kind gets the computer's symbol even though pairedPhones lists it among the
    // phones.
    EXPECT_EQ(pairingRules::deviceSymbol(PeerKind("watch")), "desktopcomputer");
}

} // namespace
} // namespace morvane
