// The hand-over of a guest to the user for an agent's operator request, against a store
// stand-in that records what it is asked; the panel and its walkthrough are saved to
// test-output/MacVMOperatorAssist.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <memory>
#include <stdexcept>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "QtSupport/QtTestSupport.h"
#include "SessionDetailView/MacVMOperatorRequestCard.h"
#include "Theme/AppPalette.h"
#include "VMViews/MacVMOperatorAssist.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Both calls are coroutines, and a Boost.Asio awaitable does nothing until it is run. The records
// therefore fill while the test processes events, not at the moment of the click, which is why the
// tests wait for them.
class OperatorAssistRecordingStore final : public MacVMOperatorStore {
public:
    struct Answer {
        ApprovalID approval;
        Decision decision;
        std::string by;
    };
    // Each entry is a guest's name and whether its window was to be shown (true) or parked
    // (false), in the order of the calls.
    std::vector<std::pair<std::string, bool>> viewer;
    std::vector<Answer> answers;
    bool failAnswers = false;

    boost::asio::awaitable<void> presentMacVMOperatorViewer(std::string name, bool visible) override {
        viewer.emplace_back(std::move(name), visible);
        co_return;
    }
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision,
                                                   std::string by) override {
        // Recorded before the throw, so a test can count the attempt even when the answer fails.
        answers.push_back({std::move(approval), std::move(decision), std::move(by)});
        if (failAnswers) throw std::runtime_error("approval already resolved");
        co_return;
    }
    std::string localResponderID() const override { return "workstation \u00B7 1a2b3c4d"; }
    // The coroutines run on Qt's main executor, the one the test drives by processing events, so
    // the vectors need no lock.
    boost::asio::any_io_executor mainExecutor() const override { return qtMainExecutor()->asioExecutor(); }
};

ApprovalRequest operatorAssistRequest(const std::string& id, JSONValue input) {
    ApprovalRequest request;
    request.id = ApprovalID(id);
    // The chat is always chat-1. Whether a guest is shown depends on its name matching this chat,
    // so inputs with a name like morvane-mac-chat-1-canary pass and those of another chat do not.
    request.sessionID = SessionID("chat-1");
    request.toolName = "mcp__morvane__mac_vm_request_operator";
    request.input = std::move(input);
    request.title = "Operate the VM";
    return request;
}

JSONValue operatorAssistInput() {
    return JSONValue::object({{"vm_name", "morvane-mac-chat-1-canary"},
                              {"instructions", "Solve the CAPTCHA on the sign-up page, then press Continue."},
                              {"reason", "The page asks for a human check I cannot pass."}});
}

class MacVMOperatorAssistTest : public ::testing::Test {
protected:
    // The application object has to exist before the assist opens its first panel, because Qt
    // cannot create a widget without one.
    void SetUp() override {
        ensureQtApplication();
        store = std::make_shared<OperatorAssistRecordingStore>();
        assist = std::make_unique<MacVMOperatorAssist>(store);
    }

    // Returns the input that an Allow sends back. For a Deny, or an Allow without an object, it
    // fails the test but goes on with an empty object, so that find() has something to search.
    // Otherwise the reference points into the decision and is valid only until the store's answers
    // are cleared.
    const JSONObject& updatedInput(const Decision& decision) {
        const auto* allow = std::get_if<Decision::Allow>(&decision.value);
        EXPECT_TRUE(allow);
        static const JSONObject none;
        return allow && allow->payload.updatedInput && allow->payload.updatedInput->objectValue()
                   ? *allow->payload.updatedInput->objectValue()
                   : none;
    }

    std::shared_ptr<OperatorAssistRecordingStore> store;
    std::unique_ptr<MacVMOperatorAssist> assist;
};

TEST_F(MacVMOperatorAssistTest, OpensOnePanelPerRequestAtTheTopRightAndShowsTheGuest) {
    const ApprovalRequest a = operatorAssistRequest("A", operatorAssistInput());
    assist->begin(a);
    QWidget* panel = assist->popup();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), "The agent needs your help");
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The offset of the available area counts too, since a desktop bar can move its origin. For an
    // area at 0,0 that is 1920 wide, the panel belongs at x 1516 and y 24.
    EXPECT_EQ(panel->pos(), QPoint(area.x() + area.width() - 380 - 24, area.y() + 24));
    ASSERT_TRUE(processEventsUntil([&] { return !store->viewer.empty(); }));
    EXPECT_EQ(store->viewer.front(), (std::pair<std::string, bool>{"morvane-mac-chat-1-canary", true}));
    EXPECT_EQ(assist->walkthrough()->reasonLabel()->text(),
              "Agent's reason: The page asks for a human check I cannot pass.");
    processEventsFor(std::chrono::milliseconds(50));
    saveViewPNG(*panel, "MacVMOperatorAssist/panel");

    // The same request again changes nothing.
    assist->begin(a);
    EXPECT_EQ(assist->popup(), panel);

    // Another request replaces the panel; the first is not answered.
    assist->begin(operatorAssistRequest("B", operatorAssistInput()));
    EXPECT_NE(assist->popup(), panel);
    EXPECT_EQ(assist->request()->id, ApprovalID("B"));
    // Answers arrive through the event loop, so without this pause the list would be empty even if
    // the replaced request had been answered.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(store->answers.empty());
}

TEST_F(MacVMOperatorAssistTest, ReportsAnswerAllowWithTheTrimmedNoteAndParkTheGuest) {
    struct OperatorAssistReportCase {
        bool done;
        QString typed;
        bool completed;
        std::string note;
    };
    for (const OperatorAssistReportCase& c :
         {OperatorAssistReportCase{true, QStringLiteral("  done  \n"), true, "done"},
          OperatorAssistReportCase{false, QString(), false, ""}}) {
        // Both cases share one store, and the wait below counts exact sizes, so the records of the
        // first must be gone before the second begins.
        store->viewer.clear();
        store->answers.clear();
        // Each case has an ID of its own, so that the second is not taken for a repeat of the
        // first.
        assist->begin(operatorAssistRequest(c.done ? "done" : "cant", operatorAssistInput()));
        OperatorAssistWalkthrough* walkthrough = assist->walkthrough();
        walkthrough->noteField()->setPlainText(c.typed);
        QTest::mouseClick(c.done ? walkthrough->doneButton() : walkthrough->cantDoButton(), Qt::LeftButton);
        // The panel goes at once; the answer and the parking follow.
        EXPECT_EQ(assist->popup(), nullptr);
        EXPECT_TRUE(assist->resolved());
        // Two viewer entries are expected: the guest shown by begin, then parked after the report.
        ASSERT_TRUE(
            processEventsUntil([&] { return store->answers.size() == 1 && store->viewer.size() == 2; }));
        // Both buttons answer Allow; what tells them apart is "completed". The typed "  done  \n"
        // is sent as "done", and an untouched field still sends a note, the empty string.
        const JSONObject& input = updatedInput(store->answers[0].decision);
        ASSERT_TRUE(input.find("completed") && input.find("note"));
        EXPECT_EQ(*input.find("completed"), JSONValue(c.completed));
        EXPECT_EQ(*input.find("note"), JSONValue(c.note));
        EXPECT_EQ(store->answers[0].by, "workstation \u00B7 1a2b3c4d");
        EXPECT_EQ(store->viewer.back(), (std::pair<std::string, bool>{"morvane-mac-chat-1-canary", false}));
    }
}

TEST_F(MacVMOperatorAssistTest, ReturnReportsDoneAndClosingDeniesOnce) {
    assist->begin(operatorAssistRequest("R", operatorAssistInput()));
    QTest::keyClicks(assist->walkthrough()->noteField(), "ok");
    // In a plain text editor Return would normally start a new line; here it reports done, and the
    // note stays "ok" without a line break.
    QTest::keyClick(assist->walkthrough()->noteField(), Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return store->answers.size() == 1; }));
    EXPECT_EQ(*updatedInput(store->answers[0].decision).find("note"), JSONValue("ok"));

    store->answers.clear();
    store->viewer.clear();
    store->failAnswers = true; // answered elsewhere meanwhile: ignored
    assist->begin(operatorAssistRequest("C", operatorAssistInput()));
    QWidget* panel = assist->popup();
    // Closing the window is a refusal, a Deny with a reason, unlike the can't-do button, which
    // answers Allow with "completed" false.
    panel->close();
    EXPECT_EQ(assist->popup(), nullptr);
    EXPECT_FALSE(assist->request());
    // The store throws on this answer, yet the second viewer entry must still come: a failed
    // answer does not keep the guest from being parked.
    ASSERT_TRUE(processEventsUntil([&] { return store->answers.size() == 1 && store->viewer.size() == 2; }));
    const auto* deny = std::get_if<Decision::Deny>(&store->answers[0].decision.value);
    ASSERT_TRUE(deny);
    EXPECT_EQ(deny->payload.reason, "The user closed the assist without completing it.");
    EXPECT_EQ(store->viewer.back().second, false);
    // Time for a second attempt to show up: neither the close nor the failed answer may lead to
    // another one.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(store->answers.size(), 1u);
}

TEST_F(MacVMOperatorAssistTest, AGuestOfAnotherChatIsNeverShown) {
    // "otherxyz" is not this request's chat, so the assist keeps no guest name and asks for no
    // window, but the request can still be answered.
    assist->begin(operatorAssistRequest(
        "X", JSONValue::object({{"vm_name", "morvane-mac-otherxyz-canary"}, {"instructions", "Click OK"}})));
    EXPECT_FALSE(assist->vmName());
    QTest::mouseClick(assist->walkthrough()->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return store->answers.size() == 1; }));
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(store->viewer.empty());
    // The chat's Linux guest is its own.
    assist->begin(operatorAssistRequest("L", JSONValue::object({{"vm_name", "morvane-lin-chat-1-canary"}})));
    EXPECT_EQ(assist->vmName(), "morvane-lin-chat-1-canary");
}

TEST_F(MacVMOperatorAssistTest, WithoutAGuestNameOrInstructionsThePanelStillAnswers) {
    // Three gaps at once: no guest name, an empty reason and a number where the instructions
    // should be text. The number counts as no instructions, and the empty reason gets no label at
    // all.
    assist->begin(operatorAssistRequest("N", JSONValue::object({{"reason", ""}, {"instructions", 42}})));
    EXPECT_EQ(assist->walkthrough()->instructionsLabel()->text(), "(no instructions provided)");
    EXPECT_EQ(assist->walkthrough()->reasonLabel(), nullptr);
    saveViewPNG(*assist->popup(), "MacVMOperatorAssist/panel-no-instructions");
    QTest::mouseClick(assist->walkthrough()->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return store->answers.size() == 1; }));
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(store->viewer.empty());
}

TEST_F(MacVMOperatorAssistTest, AGoneStoreLeavesThePanelOpenAndTheRequestHeld) {
    assist->begin(operatorAssistRequest("G", operatorAssistInput()));
    // Drops the test's own reference. The assist must not keep the store alive, so once the queued
    // viewer task has run the store is gone.
    store.reset();
    // The guest window's task held the store until it ran.
    processEventsFor(std::chrono::milliseconds(50));
    // With no store to take the answer, the click must not count as one: the panel stays, the
    // request is kept and nothing is marked as resolved.
    QTest::mouseClick(assist->walkthrough()->doneButton(), Qt::LeftButton);
    EXPECT_TRUE(assist->popup());
    EXPECT_TRUE(assist->request());
    EXPECT_FALSE(assist->resolved());
}

TEST(MacVMOperatorRequestCardPicture, TheCardInTheApprovalBar) {
    ensureQtApplication();
    for (const bool dark : {false, true}) {
        // Set before the palette and the card are made, so that both are created under the
        // appearance being pictured.
        ScopedAppearance appearance(dark);
        const AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
        MacVMOperatorRequestCard card("Solve the CAPTCHA on the sign-up page, then press Continue.",
                                      std::string("The page asks for a human check I cannot pass."), palette);
        // heightForWidth is -1 for a widget whose height does not depend on its width; 220 is used
        // then, so that the card is never resized to a negative height.
        card.resize(460, card.heightForWidth(460) > 0 ? card.heightForWidth(460) : 220);
        card.show();
        processEventsFor(std::chrono::milliseconds(50));
        saveViewPNG(card, std::string("MacVMOperatorAssist/request-card-") + (dark ? "dark" : "light"));
    }
}

} // namespace
} // namespace morvane
