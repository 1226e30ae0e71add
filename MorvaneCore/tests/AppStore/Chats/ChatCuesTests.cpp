// The chat cues: cue states of rows, the status sounds and the attention alarm, with the chats
// built alone over the locks and remote access.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"

namespace morvane {
namespace {

using testing::DomainRig;
using Cue = AppStoreState::ChatCueState;

// Sets only the fields the tests vary. The approval count and the ship flags keep the defaults of
// SessionSummary, so a test that needs them sets them on the result.
SessionSummary row(std::string id, SessionStatus status, std::optional<TurnDisposition> disposition = {}) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.status = status;
    s.disposition = disposition;
    return s;
}

// Pins the order of the rules as well as their results. A finished or completed chat is done even
// with approvals or a failed ship, while a failed ship, a conflict or an approval blocks a running
// or idle chat.
TEST(AppStoreChatCueState, FirstMatchingRuleWins) {
    struct Case {
        const char* name;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        std::int64_t approvals;
        bool shipFailed;
        bool shipConflict;
        Cue expected;
    };
    using S = SessionStatus;
    using D = TurnDisposition;
    // The disposition counts only while the status is awaitingInput: a running row that still
    // carries D::awaitingInput is quiet, but the same disposition on an awaitingInput row is
    // blocked. Without a disposition such a row is pending.
    const std::vector<Case> cases = {
        {"finished", S::finished, {}, 0, false, false, Cue::done},
        {"finished with a pending approval stays done", S::finished, {}, 2, false, false, Cue::done},
        {"completed turn with a failed ship stays done", S::awaitingInput, D::completed, 0, true, false,
         Cue::done},
        {"running with a failed ship", S::running, {}, 0, true, false, Cue::blocked},
        {"idle with a ship conflict", S::idle, {}, 0, false, true, Cue::blocked},
        {"running with an approval", S::running, {}, 1, false, false, Cue::blocked},
        {"awaiting approval", S::awaitingApproval, {}, 0, false, false, Cue::blocked},
        {"idle", S::idle, {}, 0, false, false, Cue::quiet},
        {"provisioning", S::provisioning, {}, 0, false, false, Cue::quiet},
        {"running", S::running, D::awaitingInput, 0, false, false, Cue::quiet},
        {"interrupted", S::interrupted, {}, 0, false, false, Cue::quiet},
        {"error", S::error, {}, 0, false, false, Cue::quiet},
        {"waiting in the background", S::awaitingInput, D::waitingBackground, 0, false, false, Cue::quiet},
        {"asks the user", S::awaitingInput, D::awaitingInput, 0, false, false, Cue::blocked},
        {"no disposition yet", S::awaitingInput, {}, 0, false, false, Cue::pending},
    };
    // The check does not end the loop on failure, so one run reports every wrong row by its name.
    for (const auto& c : cases) {
        SessionSummary s = row("S", c.status, c.disposition);
        s.pendingApprovalCount = c.approvals;
        s.autoShipFailed = c.shipFailed;
        s.autoShipConflict = c.shipConflict;
        EXPECT_EQ(Chats::chatCueState(s), c.expected) << c.name;
    }
}

// The chats over a state whose cue hooks write down what they were asked.
class ChatCues : public ::testing::Test {
protected:
    void SetUp() override {
        h.addRemoteAccess();
        h.addFileLocks();
        h.addChats(DomainRig::plainChatHooks(h.state()));
        h.build();
        onMain([&] {
            // All the hooks append to one list, which lets the tests check the order between
            // alarm, bounce and sound and not just that each was called.
            h.state().setChatStatusSoundHook([this](ChatStatusSound s) { calls.push_back(rawString(s)); });
            h.state().setChatAlarmHook([this](bool on) { calls.push_back(on ? "alarm on" : "alarm off"); });
            h.state().setChatDockBounceHook(
                [this](bool on) { calls.push_back(on ? "bounce on" : "bounce off"); });
        });
    }
    static std::string rawString(ChatStatusSound s) { return std::string(rawValue(s)); }
    // Announces the rows in turn and returns what the hooks were asked meanwhile.
    std::vector<std::string> announce(const std::vector<SessionSummary>& rows) {
        // Calls from earlier rows are dropped, so a test can announce a first row just to set the
        // previous state and then look at the next change alone.
        calls.clear();
        onMain([&] {
            for (const auto& r : rows)
                h.get<Chats>().announceChatCue(r);
        });
        return calls;
    }
    // The set is copied inside the main step, and the copy is what the test compares.
    std::set<SessionID> alarming() {
        std::set<SessionID> out;
        onMain([&] { out = h.get<Chats>().alarmingSessions(); });
        return out;
    }

    // Posts the step to the loop and runs the loop before returning. Callers depend on that: their
    // lambdas capture locals by reference and the results are read right after the call.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(h.loop.context, step);
        h.loop.settle();
    }

    DomainRig h;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST_F(ChatCues, ApprovalRoundTripStartsAndStopsTheAlarm) {
    EXPECT_EQ(announce({row("A", SessionStatus::running)}), Calls{}); // first state seen: silent
    // The set of alarming chats goes from empty to {A}, which starts alarm and bounce before the
    // sound of the new state plays.
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingApproval)}),
              (Calls{"alarm on", "bounce on", "blocked"}));
    EXPECT_EQ(alarming(), std::set<SessionID>{SessionID("A")});
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingApproval)}), Calls{}); // unchanged
    // Running is a quiet state and has no sound of its own, so leaving blocked yields only the two
    // stop calls.
    EXPECT_EQ(announce({row("A", SessionStatus::running)}), (Calls{"alarm off", "bounce off"}));
    EXPECT_TRUE(alarming().empty());
}

TEST_F(ChatCues, APendingRowKeepsThePreviousStateUntilTheDispositionArrives) {
    announce({row("A", SessionStatus::running)});
    // Pending is not recorded, so the state of A is still the quiet one from running. The
    // completed row below is then a change from quiet to done and plays once.
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingInput)}), Calls{});
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingInput, TurnDisposition::completed)}), Calls{"done"});
    // A pending row seen first records nothing: the next state is still the first one.
    EXPECT_EQ(announce({row("B", SessionStatus::awaitingInput), row("B", SessionStatus::finished)}), Calls{});
}

// Being open holds back the alarm and the bounce but not the sound, and the chat never enters the
// alarming set.
TEST_F(ChatCues, TheOpenChatPlaysButRaisesNoAlarm) {
    // Set before any row is announced, so A is already the open chat when it becomes blocked.
    onMain([&] { h.state().setOpenSessionID(SessionID("A")); });
    announce({row("A", SessionStatus::running)});
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingInput, TurnDisposition::awaitingInput)}),
              Calls{"blocked"});
    EXPECT_TRUE(alarming().empty());
    // Leaving blocked clears a chat that is not in the alarm: nothing to stop.
    EXPECT_EQ(announce({row("A", SessionStatus::finished)}), Calls{"done"});
}

TEST_F(ChatCues, TheAlarmRunsUntilEveryBlockedChatLeftBlocked) {
    announce({row("A", SessionStatus::running), row("B", SessionStatus::running)});
    // Sounds go by chat, the alarm by the whole set: B joins a set that already holds A, so it
    // adds a second sound but no second start.
    EXPECT_EQ(
        announce({row("A", SessionStatus::awaitingApproval), row("B", SessionStatus::awaitingApproval)}),
        (Calls{"alarm on", "bounce on", "blocked", "blocked"}));
    // B is still in the set, so the alarm keeps running and only the sound of A is heard.
    EXPECT_EQ(announce({row("A", SessionStatus::finished)}), Calls{"done"});
    // Taking out B empties the set and stops the alarm. Idle is quiet, so no sound follows.
    EXPECT_EQ(announce({row("B", SessionStatus::idle)}), (Calls{"alarm off", "bounce off"}));
}

// An empty hook drops only its own call. The bounce hook is still asked, and the alarming set is
// kept up to date without an alarm hook.
TEST_F(ChatCues, MissingHooksAreSkipped) {
    onMain([&] {
        h.state().setChatStatusSoundHook({});
        h.state().setChatAlarmHook({});
    });
    announce({row("A", SessionStatus::running)});
    EXPECT_EQ(announce({row("A", SessionStatus::awaitingApproval)}), Calls{"bounce on"});
    EXPECT_EQ(alarming(), std::set<SessionID>{SessionID("A")});
}

// The first argument is the chat to add, the second the one to clear, and nullopt leaves that half
// out. After the four calls the set is empty, {A}, {B} and empty again, so the hooks hear one
// start and one stop.
TEST_F(ChatCues, UpdateAlarmAddsBeforeItClears) {
    calls.clear();
    onMain([&] {
        // Adding and clearing the same chat leaves the set empty: no change between empty and not.
        h.get<Chats>().updateAlarm(SessionID("A"), SessionID("A"));
        h.get<Chats>().updateAlarm(SessionID("A"), std::nullopt);
        h.get<Chats>().updateAlarm(SessionID("B"), SessionID("A")); // still not empty
        h.get<Chats>().updateAlarm(std::nullopt, SessionID("B"));
    });
    EXPECT_EQ(calls, (Calls{"alarm on", "bounce on", "alarm off", "bounce off"}));
}

} // namespace
} // namespace morvane
