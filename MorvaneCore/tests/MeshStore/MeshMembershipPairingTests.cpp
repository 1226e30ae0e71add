// Pairing between two real stores over loopback: one opens its pairing window, the other joins
// with the code, and the host's user (or a control-scope device) answers; and the pairing
// window's own rules on a single store: one waiting request, answers only for that request, a
// code that a new window replaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/MembershipRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneProtocol/MeshPairing.h"

namespace morvane {
namespace {

using testing::MembershipComputer;
using testing::MembershipDevice;

// Exercises computer pairing on stores built by the shared rig, either with a full join between
// two of them or by calling approveMacPairing with invented ids on one. Work that stays suspended
// until somebody answers goes through spawn, so the test body remains free to look at the waiting
// request and settle it. State belonging to a store is mostly read inside onMain and copied out,
// while awaitables are finished with run. A window has to be opened before a request can wait in
// it, and a watching control device shows what the host announces about that request.
class MeshMembershipPairingTest : public testing::MembershipRig {
protected:
    // No code is shown, no request waits, and the host takes no pairing secret.
    void expectNoPairingWindow(MembershipComputer& computer) {
        // The shared pointer is copied out under onMain and used after it, because run waits for
        // an awaitable of its own. The helper dereferences it unchecked, so it needs a computer
        // whose sync host is running.
        std::shared_ptr<SyncHost> host;
        onMain([&] {
            EXPECT_FALSE(computer.store->remoteAccess().pairingQR());
            EXPECT_FALSE(computer.store->remoteAccess().pendingMacPairRequest());
            host = computer.store->remoteAccess().syncHost();
        });
        EXPECT_FALSE(run(host->activePairingSecret()));
    }
    // Starts the work on the rig's io context and returns at once. An exception that leaves the
    // coroutine is kept in the future and comes out of get(), which is how the answer test
    // receives a PeerPairError.
    template <class T> std::future<T> spawn(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    }
    // A zero wait polls without blocking. It must come before get(), since get() leaves the future
    // without a state and waiting on such a future is undefined.
    template <class T> static bool ready(const std::future<T>& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Reads the list the store presents, not the paired-device file, and copies the ids so callers
    // can compare them outside onMain.
    std::vector<std::string> pairedIDs(MembershipComputer& computer) {
        std::vector<std::string> ids;
        onMain([&] {
            for (const PairedDevice& device : computer.store->remoteAccess().pairedDevices())
                ids.push_back(device.deviceID);
        });
        return ids;
    }
    std::string hostID(MembershipComputer& computer) {
        std::string id;
        // A store that reports no id yields an empty string instead of a failure, so callers start
        // the computer first.
        onMain([&] { id = computer.store->remoteAccess().syncHostID().value_or(""); });
        return id;
    }
};

// Names who ends the wait: the host's user, a connected control device, or nobody, in which case
// the approval time limit does it.
enum class PairAnswer { approveHere, approveFromDevice, declineHere, timeout };

// One way of answering with its expected outcome. `admitted` is checked on both sides: the verdict
// the watcher hears, and whether the two computers list each other afterwards.
struct PairCase {
    const char* name;
    PairAnswer answer;
    bool admitted;
};

class MeshMembershipPairingAnswerTest : public MeshMembershipPairingTest,
                                        public ::testing::WithParamInterface<PairCase> {};

// The join is left hanging while the request is inspected, then exactly one answer is given and
// both ends are compared with the expected outcome. Approval from the host and from a device must
// look the same afterwards, and so must a refusal and a wait that ran out.
TEST_P(MeshMembershipPairingAnswerTest, AComputerJoiningWithTheCodeWaitsForTheHostsAnswer) {
    const PairCase& c = GetParam();
    MembershipComputer& studio = addComputer("Studio");
    MembershipComputer& laptop = addComputer("Laptop");
    start(studio);
    start(laptop);
    // Only the unanswered case shortens the limit, to 300 ms. The others keep the store's own
    // limit so that it does not race with the answer they give.
    if (c.answer == PairAnswer::timeout)
        onMain(
            [&] { studio.store->remoteAccess().setMacPairApprovalTimeout(std::chrono::milliseconds(300)); });
    // A phone the user lets control the host sees the request and its end.
    auto watcher = connectKnown(studio, "Phone", PeerKind::iphone(), DeviceScope::control);
    keep(watcher);
    // Accepting `ended` as well lets a refused connection fail at the next assertion instead of
    // using up the whole wait.
    ASSERT_TRUE(settle([&] { return watcher->ready() || watcher->ended(); }));
    ASSERT_TRUE(watcher->ready());

    // The window has to be open before its code can be read on the next line.
    run(studio.store->remoteAccess().beginPairing());
    const std::string code = loopbackCode(studio);
    const std::string laptopID = hostID(laptop);
    const std::string studioID = hostID(studio);
    // Spawned, not run: the join does not finish until the host has answered, and the answer is
    // given further down in this same body.
    auto joined = spawn(laptop.store->remoteAccess().pairPeerMac(code));

    // A join that fails early also ends this wait; the missing request is then reported just
    // below.
    ASSERT_TRUE(settle(
        [&] { return studio.store->remoteAccess().pendingMacPairRequest().has_value() || ready(joined); }));
    onMain([&] {
        // An ASSERT inside a lambda leaves only the lambda, which is enough here to guard the two
        // dereferences after it.
        ASSERT_TRUE(studio.store->remoteAccess().pendingMacPairRequest());
        EXPECT_EQ(studio.store->remoteAccess().pendingMacPairRequest()->deviceID, laptopID);
        EXPECT_EQ(studio.store->remoteAccess().pendingMacPairRequest()->label, "Laptop");
    });
    // The watcher learns of the request over its own connection, so its message may arrive later
    // than the store's state and needs a separate wait.
    ASSERT_TRUE(settle([&] { return !watcher->all<HostMsg::MacPairRequested>().empty(); }));
    EXPECT_EQ(watcher->all<HostMsg::MacPairRequested>().front().macPairRequest.deviceID, laptopID);

    switch (c.answer) {
    case PairAnswer::approveHere:
        onMain([&] { studio.store->remoteAccess().resolveMacPairing(true); });
        break;
    case PairAnswer::approveFromDevice:
        // A device's answer names the computer it is meant for, while resolveMacPairing takes only
        // the verdict and applies it to whatever is waiting.
        send(*watcher, ClientMsg::respondMacPair(laptopID, true));
        break;
    case PairAnswer::declineHere:
        onMain([&] { studio.store->remoteAccess().resolveMacPairing(false); });
        break;
    case PairAnswer::timeout:
        break;
    }
    // Waiting for readiness first keeps get() from blocking without limit if the join were stuck.
    ASSERT_TRUE(settle([&] { return ready(joined); }));
    // Stays empty when the join succeeds. Only PeerPairError is caught, so an exception of another
    // type still fails the test.
    std::optional<PeerPairError> failure;
    try {
        joined.get();
    } catch (const PeerPairError& error) {
        failure = error;
    }

    ASSERT_TRUE(settle([&] { return !watcher->all<HostMsg::MacPairResolved>().empty(); }));
    const auto resolved = watcher->all<HostMsg::MacPairResolved>();
    // One request has one end: a second resolved message, for instance from a time limit firing
    // after an approval, would break this.
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved.front().deviceID, laptopID);
    EXPECT_EQ(resolved.front().approved, c.admitted);
    onMain([&] {
        EXPECT_FALSE(studio.store->remoteAccess().pendingMacPairRequest());
        // Whichever way the wait ended, neither its continuation nor its timer may remain, or they
        // could act on a later request.
        EXPECT_FALSE(studio.store->remoteAccess().macPairContinuation());
        EXPECT_FALSE(studio.store->remoteAccess().macPairTimeoutTask());
    });

    if (c.admitted) {
        // The message after << is evaluated only when the expectation fails, that is when
        // `failure` holds an error, so the dereference is sound.
        EXPECT_FALSE(failure) << failure->what();
        // The studio's roster may follow at once (the phone): the laptop is a member now.
        const std::vector<std::string> laptopPaired = pairedIDs(laptop);
        EXPECT_NE(std::find(laptopPaired.begin(), laptopPaired.end(), studioID), laptopPaired.end());
        // The joiner's success does not tell when the host's own list shows the new member, so
        // this side is polled.
        ASSERT_TRUE(settle([&] {
            for (const PairedDevice& device : studio.store->remoteAccess().pairedDevices())
                if (device.deviceID == laptopID) return true;
            return false;
        }));
    } else {
        ASSERT_TRUE(failure);
        // A wait that ran out reaches the joiner as the same kind and text as an explicit refusal.
        EXPECT_EQ(failure->kind(), PeerPairError::Kind::declined);
        EXPECT_EQ(std::string(failure->what()), std::string(MeshPairing::declinedMessage));
        // The laptop must keep no half-made pairing. The studio's list is searched for one id
        // instead, because the phone may be in it.
        EXPECT_TRUE(pairedIDs(laptop).empty());
        for (const std::string& id : pairedIDs(studio))
            EXPECT_NE(id, laptopID);
    }
}

// Each entry's name becomes the last part of the test's name, so it has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, MeshMembershipPairingAnswerTest,
    ::testing::Values(PairCase{"approvedOnTheHost", PairAnswer::approveHere, true},
                      PairCase{"approvedByAControlDevice", PairAnswer::approveFromDevice, true},
                      PairCase{"declinedOnTheHost", PairAnswer::declineHere, false},
                      PairCase{"unansweredUntilTheWaitEnds", PairAnswer::timeout, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses invented ids and calls the approval step directly, so no second store is needed. The
// watcher's messages at the end prove that "mac-b" was neither announced nor resolved.
TEST_F(MeshMembershipPairingTest, OnlyTheWaitingRequestIsAnsweredAndASecondOneIsRefusedAtOnce) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto watcher = connectKnown(studio, "Phone", PeerKind::iphone(), DeviceScope::control);
    keep(watcher);
    ASSERT_TRUE(settle([&] { return watcher->ready() || watcher->ended(); }));
    run(studio.store->remoteAccess().beginPairing());

    auto first = spawn(studio.store->remoteAccess().approveMacPairing("mac-a", "Attic"));
    ASSERT_TRUE(settle([&] { return studio.store->remoteAccess().pendingMacPairRequest().has_value(); }));
    // A second computer that finishes its handshake meanwhile is turned away unseen.
    EXPECT_FALSE(run(studio.store->remoteAccess().approveMacPairing("mac-b", "Basement")));
    // An answer naming another computer changes nothing.
    run(studio.store->remoteAccess().respondToMacPairing("mac-b", true));
    // "mac-" is a prefix of the waiting "mac-a", so this shows that ids are compared whole.
    run(studio.store->remoteAccess().respondToMacPairing("mac-", true));
    // Gives a wrongly accepted answer time to finish the first request before the check that it is
    // still waiting.
    idle(std::chrono::milliseconds(50));
    EXPECT_FALSE(ready(first));
    onMain([&] {
        ASSERT_TRUE(studio.store->remoteAccess().pendingMacPairRequest());
        EXPECT_EQ(studio.store->remoteAccess().pendingMacPairRequest()->deviceID, "mac-a");
    });

    run(studio.store->remoteAccess().respondToMacPairing("mac-a", true));
    ASSERT_TRUE(settle([&] { return ready(first); }));
    EXPECT_TRUE(first.get());
    // With nothing waiting an answer tells nobody anything.
    onMain([&] { studio.store->remoteAccess().resolveMacPairing(false); });
    idle(std::chrono::milliseconds(100));
    const auto requested = watcher->all<HostMsg::MacPairRequested>();
    // Two computers asked and four answers were given, yet the device hears one request and one
    // resolution.
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested.front().macPairRequest.deviceID, "mac-a");
    EXPECT_EQ(requested.front().macPairRequest.label, "Attic");
    const auto resolved = watcher->all<HostMsg::MacPairResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved.front().deviceID, "mac-a");
    EXPECT_TRUE(resolved.front().approved);
}

// The order matters: the refusal is checked while automatic approval is off, because with it on
// the same call would be admitted even though no window is open.
TEST_F(MeshMembershipPairingTest, RequestsWithoutAWindowAreRefusedAndAutoApprovalAdmitsUnasked) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto watcher = connectKnown(studio, "Phone", PeerKind::iphone(), DeviceScope::control);
    keep(watcher);
    ASSERT_TRUE(settle([&] { return watcher->ready() || watcher->ended(); }));

    // No window open here: refused without being shown.
    EXPECT_FALSE(run(studio.store->remoteAccess().approveMacPairing("mac-a", "Attic")));
    onMain([&] { EXPECT_FALSE(studio.store->remoteAccess().pendingMacPairRequest()); });

    onMain([&] { studio.store->setMeshAutoApprovePairing(true); });
    EXPECT_TRUE(run(studio.store->remoteAccess().approveMacPairing("mac-b", "Basement")));
    // Closing a window that was never opened declines nothing and shows nothing.
    run(studio.store->remoteAccess().endPairing());
    // The checks below look for messages that must not come, so time is left for a stray one to
    // arrive.
    idle(std::chrono::milliseconds(100));
    EXPECT_TRUE(watcher->all<HostMsg::MacPairRequested>().empty());
    EXPECT_TRUE(watcher->all<HostMsg::MacPairResolved>().empty());
}

TEST_F(MeshMembershipPairingTest, ClosingTheWindowDeclinesTheWaitingComputer) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    run(studio.store->remoteAccess().beginPairing());
    auto waiting = spawn(studio.store->remoteAccess().approveMacPairing("mac-a", "Attic"));
    ASSERT_TRUE(settle([&] { return studio.store->remoteAccess().pendingMacPairRequest().has_value(); }));
    // Cancelling the code ends the suspended approval with false, so the waiting computer is not
    // left hanging until its own time limit.
    run(studio.store->remoteAccess().cancelPairingCode());
    ASSERT_TRUE(settle([&] { return ready(waiting); }));
    EXPECT_FALSE(waiting.get());
    expectNoPairingWindow(studio);
}

TEST_F(MeshMembershipPairingTest, TheCodeShownGoesWhenTheWindowExpiresWithTheRequestWaitingInIt) {
    MembershipComputer& studio = addComputer("Studio");
    // Set before the window opens, so that this window already gets the 600 ms lifetime.
    onMain([&] { studio.store->remoteAccess().setPairingWindowLifetime(std::chrono::milliseconds(600)); });
    start(studio);
    run(studio.store->remoteAccess().beginPairing());
    std::optional<std::string> code;
    onMain([&] { code = studio.store->remoteAccess().pairingQR(); });
    ASSERT_TRUE(code);
    auto waiting = spawn(studio.store->remoteAccess().approveMacPairing("mac-a", "Attic"));
    ASSERT_TRUE(settle([&] { return studio.store->remoteAccess().pendingMacPairRequest().has_value(); }));
    // Nobody answers here; the expiry of the window is what completes the approval.
    ASSERT_TRUE(settle([&] { return ready(waiting); }));
    EXPECT_FALSE(waiting.get());
    expectNoPairingWindow(studio);

    // A window opened after an expired one keeps its own code for its own lifetime.
    run(studio.store->remoteAccess().beginPairing());
    std::optional<std::string> next;
    onMain([&] { next = studio.store->remoteAccess().pairingQR(); });
    ASSERT_TRUE(next);
    EXPECT_NE(next, code);
    // 200 ms is well inside the new window's 600 ms. If the code vanished in that time, something
    // left over from the first window would have closed the second.
    idle(std::chrono::milliseconds(200));
    onMain([&] { EXPECT_EQ(studio.store->remoteAccess().pairingQR(), next); });
}

TEST_F(MeshMembershipPairingTest, ANewWindowReplacesTheCodeAndTheOldOneNoLongerPairs) {
    MembershipComputer& studio = addComputer("Studio");
    // Remote access off: no window and no code.
    run(studio.store->remoteAccess().beginPairing());
    // Before the computer is started, minting gives no value and opening a window has no visible
    // effect.
    EXPECT_FALSE(run(studio.store->remoteAccess().mintPairingCode()));
    onMain([&] { EXPECT_FALSE(studio.store->remoteAccess().pairingQR()); });

    start(studio);
    const std::optional<std::string> first = run(studio.store->remoteAccess().mintPairingCode());
    ASSERT_TRUE(first);
    onMain([&] { EXPECT_EQ(studio.store->remoteAccess().pairingQR(), first); });
    // Has to be read before the next beginPairing, which replaces the code; it is what the late
    // device tries to use at the end.
    const std::string stale = loopbackCode(studio);
    run(studio.store->remoteAccess().beginPairing());
    std::optional<std::string> second;
    onMain([&] { second = studio.store->remoteAccess().pairingQR(); });
    ASSERT_TRUE(second);
    const PairingPayload a = PairingPayload::fromQRString(*first);
    const PairingPayload b = PairingPayload::fromQRString(*second);
    // The secret is what changes between windows. The name, port and static key checked below
    // describe the host itself.
    EXPECT_NE(a.pairingSecret, b.pairingSecret);
    EXPECT_EQ(b.hostName, "Studio");
    EXPECT_EQ(b.transport, std::optional<std::string>("lan"));
    EXPECT_EQ(b.lanPort, lanPort(studio));
    EXPECT_EQ(b.hostStaticKey, hostStaticKey(studio));
    std::shared_ptr<SyncHost> host;
    onMain([&] { host = studio.store->remoteAccess().syncHost(); });
    // The host must accept the secret of the code on display, otherwise a freshly shown code could
    // not pair.
    EXPECT_EQ(run(host->activePairingSecret()), b.pairingSecret);

    // The first code's secret no longer opens a pairing.
    auto device = std::make_shared<MembershipDevice>();
    device->label = "Phone";
    keep(device);
    connect(studio, *device,
            SyncClientConnection::Mode::pair(PairingPayload::fromQRString(stale).pairingSecret),
            PeerKind::iphone(), DeviceScope::approve);
    // Either outcome ends the wait; the next line insists that it was the refusal.
    ASSERT_TRUE(settle([&] { return device->ready() || device->ended(); }));
    EXPECT_FALSE(device->ready());
    EXPECT_TRUE(pairedIDs(studio).empty());
}

// Two devices differ only in name and scope. The one with approve scope is refused and must leave
// the window closed, the one with control scope opens and then closes it.
TEST_F(MeshMembershipPairingTest, AControllingDeviceOpensAndClosesTheWindowFromAfar) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto tablet = connectKnown(studio, "Slate", PeerKind::iphone(), DeviceScope::control);
    auto phone = connectKnown(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    keep(tablet);
    keep(phone);
    ASSERT_TRUE(settle([&] { return tablet->ready() && phone->ready(); }));

    send(*phone, ClientMsg::requestPairingCode());
    ASSERT_TRUE(settle([&] { return !phone->errors().empty(); }));
    EXPECT_EQ(phone->errors().front().message, "control scope required");
    onMain([&] { EXPECT_FALSE(studio.store->remoteAccess().pairingQR()); });

    send(*tablet, ClientMsg::requestPairingCode());
    ASSERT_TRUE(settle([&] { return !tablet->all<HostMsg::PairingCode>().empty(); }));
    const std::optional<std::string> code = tablet->all<HostMsg::PairingCode>().front().qr;
    ASSERT_TRUE(code);
    onMain([&] { EXPECT_EQ(studio.store->remoteAccess().pairingQR(), code); });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(code->rfind(std::string(PairingPayload::qrPrefix), 0), 0u);

    send(*tablet, ClientMsg::cancelPairingCode());
    ASSERT_TRUE(settle([&] { return !studio.store->remoteAccess().pairingQR().has_value(); }));
    std::shared_ptr<SyncHost> host;
    onMain([&] { host = studio.store->remoteAccess().syncHost(); });
    // Removing the displayed code is not enough; the host has to drop the secret as well.
    EXPECT_FALSE(run(host->activePairingSecret()));
}

TEST_F(MeshMembershipPairingTest, JoiningFailsWithTheTextShownAndLeavesThePairedDevicesAlone) {
    MembershipComputer& laptop = addComputer("Laptop");
    // Remote access off: refused before anything is dialled.
    try {
        run(laptop.store->remoteAccess().pairPeerMac("morvane://pair?d=AAAA"));
        // Reached only if nothing was thrown, which would otherwise pass unnoticed.
        ADD_FAILURE() << "joining with remote access off succeeded";
    } catch (const PeerPairError& error) {
        EXPECT_EQ(error.kind(), PeerPairError::Kind::meshOffline);
        EXPECT_STREQ(error.what(), "Turn on remote access first.");
    }

    start(laptop);
    run(laptop.store->remoteAccess().beginPairing());
    // The laptop opens a window of its own so that it has a valid code that points back to itself.
    const std::string own = loopbackCode(laptop);
    struct Case {
        std::string code;
        PeerPairError::Kind kind;
        const char* text;
    };
    // The second entry is the first with two spaces before it and a newline after it. It must
    // still be recognised as the computer's own code, so surrounding whitespace has to be dropped
    // before parsing.
    const std::vector<Case> cases{
        {own, PeerPairError::Kind::selfPairing,
         "That's this computer's own pairing code \u2014 paste it on the other computer instead."},
        {"  " + own + "\n", PeerPairError::Kind::selfPairing,
         "That's this computer's own pairing code \u2014 paste it on the other computer instead."},
        {"not a code", PeerPairError::Kind::invalidCode, "That isn't a Morvane pairing code."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            run(laptop.store->remoteAccess().pairPeerMac(c.code));
            ADD_FAILURE() << "joining succeeded";
        } catch (const PeerPairError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.text);
        }
        // Checked after each attempt, so a failure that left an entry behind is tied to the code
        // that caused it.
        EXPECT_TRUE(pairedIDs(laptop).empty());
    }
}

} // namespace
} // namespace morvane
