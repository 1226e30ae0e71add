#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/StoreOwned.h"
#include "HostCards/HostCommandConflictCard.h"
#include "HostCards/HostExecCard.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/JSONValue.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/ApprovalDetailBox.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/MacVMOperatorRequestCard.h"
#include "WorkCards/CommandStepsCard.h"
#include "WorkCards/ExitPlanModeCard.h"
#include "WorkCards/GitBlockCard.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// Width in pixels at which bars are laid out and windows opened, so heights and pictures from
// different tests are comparable.
constexpr int barWidth = 640;
const std::string hostExec = "mcp__morvane__host_exec";
const std::string vmOperator = "mcp__morvane__mac_vm_request_operator";

struct RecordedApproval {
    ApprovalID id;
    Decision decision;
    // Lets whole vectors of answers be compared at once. Since the decision takes part, a wrong
    // deny message or allow scope fails a test just as a wrong request id does.
    bool operator==(const RecordedApproval&) const = default;
};

class RecordingResponder final : public ApprovalResponder {
public:
    void respond(const ApprovalID& id, const Decision& decision) override {
        answers.push_back({id, decision});
    }
    std::vector<RecordedApproval> answers;
};

// Keeps the ids of the requests handed over, in order. It sends no answer itself, which lets a
// test see that the bar sends none either.
class RecordingOperatorAssist final : public MacVMOperatorAssistController {
public:
    void begin(const ApprovalRequest& request) override { begun.push_back(request.id); }
    std::vector<ApprovalID> begun;
};

// Records each reason check and holds its answer until the test gives it.
class HeldIntelligence final : public IntelligenceProviding {
public:
    // The arguments of one check exactly as received, without trimming, so a test can notice when
    // the bar alters the command or reason.
    struct Call {
        std::string command;
        std::string reason;
        std::optional<AFMSessionRef> chat;
    };
    asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                           std::optional<AFMSessionRef>) const override {
        co_return "";
    }
    asio::awaitable<std::optional<std::string>> sessionName(std::string,
                                                            std::optional<AFMSessionRef>) const override {
        co_return std::nullopt;
    }
    using IntelligenceProviding::sessionName;
    asio::awaitable<HostExecReasonAudit>
    auditHostExecReason(std::string command, std::string reason,
                        std::optional<AFMSessionRef> chat) const override {
        // The method is const, but the list sits behind a shared_ptr, so it can still be appended
        // to. The call is recorded before the coroutine suspends, so a test sees it while the
        // verdict is outstanding.
        calls->push_back({command, reason, chat});
        // A plain pointer is enough here because the fixture's object owns the list, and TearDown
        // finishes the held checks while that object still exists.
        auto* held = pending.get();
        HostExecReasonAudit audit =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HostExecReasonAudit)>(
                [held](auto handler) {
                    // The completion handler can only be moved, while std::function needs a
                    // copyable callable. Holding the handler in a shared_ptr makes the lambda
                    // copyable; the handler itself may still be run only once, which answer()
                    // ensures by removing the entry it calls.
                    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                    held->push_back([shared](HostExecReasonAudit a) { std::move (*shared)(std::move(a)); });
                },
                asio::use_awaitable);
        co_return audit;
    }
    // Answers the oldest check still held.
    void answer(HostExecReasonAudit audit) {
        // Needs at least one held check, as front() on an empty vector is undefined. The entry is
        // moved out and erased before it is called, because the resumed code may start another
        // check and append to the same vector.
        auto next = std::move(pending->front());
        pending->erase(pending->begin());
        next(std::move(audit));
    }
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    std::shared_ptr<std::vector<std::function<void(HostExecReasonAudit)>>> pending =
        std::make_shared<std::vector<std::function<void(HostExecReasonAudit)>>>();
};

// Builds a request with session S-1. Risk and title come from the classifier unless given, so a
// test passes them when it wants a combination independent of the classifier. Tests that need to
// tell requests apart pass their own id, because the default is the same each time.
ApprovalRequest request(std::string tool, std::string_view input, std::optional<Risk> risk = std::nullopt,
                        std::optional<std::string> title = std::nullopt, std::string id = "A-1") {
    ApprovalRequest r;
    r.id = ApprovalID(std::move(id));
    r.sessionID = SessionID("S-1");
    r.toolName = std::move(tool);
    r.input = JSONValue::parse(input);
    // Tool name and input must be set before these two lines, which read them. The argument of
    // value_or is evaluated even when a value is present, so the classifier also runs on the
    // malformed inputs of the bad-input test.
    r.title = title.value_or(RiskClassifier::title(r.toolName, r.input));
    r.risk = risk.value_or(RiskClassifier::classify(r.toolName, r.input));
    return r;
}

class ApprovalBarTest : public testing::CardTest {
protected:
    // Each bar made in a test gets the same responder, operator assist and intelligence, so their
    // records mix. Tests that build several bars clear the records between them.
    ApprovalBarEnvironment environment() {
        ApprovalBarEnvironment e;
        e.palette = AppPalette::make(ColorVisionMode::standard, false);
        e.roots = {"/projects/app", "/projects/app/.worktrees/fix-login"};
        e.chatTitle = "Fix the login form";
        e.responder = responder;
        e.operatorAssist = operatorAssist;
        e.intelligence = intelligence;
        // Ties the bar's asynchronous work to the Qt event loop, which is why tests process events
        // before they look for a started check or a delivered verdict.
        e.mainExecutor = testing::qtMainExecutor()->asioExecutor();
        return e;
    }
    // Lays the bar out before handing it over, so callers can read geometry and click buttons
    // straight away.
    std::unique_ptr<ApprovalBar> bar(const ApprovalRequest& r) {
        auto view = std::make_unique<ApprovalBar>(r, environment());
        testing::layOutAtWidth(*view, barWidth);
        return view;
    }
    std::vector<QString> buttonLabels(const ApprovalBar& view) {
        std::vector<QString> labels;
        for (const auto& b : view.content().buttons) {
            // The lookup takes the label with a single ampersand, as the content holds it,
            // although the button's own text doubles it. A missing or invisible button becomes a
            // placeholder instead of being skipped, so the list keeps its length and a mismatch
            // shows at the right position.
            QPushButton* button = view.button(QString::fromStdString(b.label));
            // As shown: a doubled "&" draws one ampersand.
            labels.push_back(button && button->isVisible() ? button->text().replace("&&", "&")
                                                           : QString("<hidden>"));
        }
        return labels;
    }

    void TearDown() override {
        // Ends every check still held, so that no suspended check outlives the test.
        while (!intelligence->pending->empty())
            intelligence->answer(HostExecReasonAudit::notChecked());
        // Runs what the resumed checks have queued while the fixture's objects still exist.
        QApplication::processEvents();
    }

    // GoogleTest creates a new fixture for each test, so the records start empty. The shared
    // pointers let a test read them after a bar is gone.
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
    std::shared_ptr<RecordingOperatorAssist> operatorAssist = std::make_shared<RecordingOperatorAssist>();
    std::shared_ptr<HeldIntelligence> intelligence = std::make_shared<HeldIntelligence>();
};

template <class Card> bool shows(const ApprovalBar& view) {
    // The cast gives null both for a bar without a card and for a card of another type, so either
    // counts as not shown.
    return dynamic_cast<Card*>(view.card()) != nullptr && view.card()->isVisible();
}

// Checks the choice of presentation row by row. The expected button order matters, since the lists
// are compared element by element.
TEST_F(ApprovalBarTest, EachRequestShowsItsCardHeaderAndButtons) {
    struct Case {
        std::string picture;
        ApprovalRequest request;
        std::function<bool(const ApprovalBar&)> card;
        QString title;
        bool subtitle;
        std::vector<QString> buttons;
    };
    const std::vector<QString> plain = {"Deny", "Allow Always", "Allow"};
    // Neighbouring rows differ in what decides the case. "npm test" has no card, so the title
    // itself carries the command as "Run: npm test", while "rm -rf build/cache" gets a steps card,
    // a general title and no "Allow Always". A plan of three spaces counts as no plan: it falls
    // back to the detail box and regains the subtitle. The operator row is given the title
    // "Operate the VM", yet its bar shows "Permission requested".
    const std::vector<Case> cases = {
        {"git-commit",
         request("Bash",
                 R"({"command":"git commit -m \"Fix the login form\" -m \"Validates the e-mail first.\""})",
                 Risk::execute),
         shows<GitBlockCard>, "Permission requested", true, plain},
        {"rm-rf",
         request("Bash", R"({"command":"rm -rf build/cache"})"),
         shows<CommandStepsCard>,
         "Permission requested",
         true,
         {"Deny", "Allow"}},
        {"plain-step", request("Bash", R"({"command":"npm test"})"),
         [](const ApprovalBar& v) { return v.card() == nullptr; }, "Run: npm test", true, plain},
        {"write", request("Write", R"({"file_path":"/projects/app/notes.md","content":"hi"})"),
         [](const ApprovalBar& v) { return v.card() == nullptr; }, "Write: /projects/app/notes.md", true,
         plain},
        {"detail",
         request("WebFetch", R"({"url":"https://example.com/docs/api"})", Risk::network, "Fetch the docs"),
         shows<ApprovalDetailBox>, "Fetch the docs", true, plain},
        {"host-exec",
         request(
             hostExec,
             R"({"command":"xcodebuild -scheme App build","cwd":"/projects/app","reason":"Xcode runs only on the host"})",
             Risk::hostExec),
         shows<HostExecCard>,
         "Permission requested",
         false,
         {"Deny", "Allow for Session", "Allow"}},
        {"host-exec-clash",
         request(
             hostExec,
             R"({"command":"make test","host_command_conflict":{"with":[{"session":"Refactor the parser","command":"make all","reason":"both run make in the trunk"}]}})",
             Risk::hostExec),
         shows<HostCommandConflictCard>,
         "Permission requested",
         false,
         {"Cancel", "Wait", "Run anyway"}},
        {"plan",
         request("ExitPlanMode", R"({"plan":"## Plan\n1. Validate the e-mail\n2. Add a test"})",
                 Risk::readOnly, "Ready to code?"),
         shows<ExitPlanModeCard>, "Ready to code?", false, plain},
        {"plan-blank", request("ExitPlanMode", R"({"plan":"   "})", Risk::readOnly, "Ready to code?"),
         shows<ApprovalDetailBox>, "Ready to code?", true, plain},
        {"vm-operator",
         request(
             vmOperator,
             R"({"vm_name":"guest","instructions":"Solve the CAPTCHA on the sign-up page","reason":"I cannot read images of text"})",
             Risk::unknown, "Operate the VM"),
         shows<MacVMOperatorRequestCard>,
         "Permission requested",
         false,
         {"Decline", "Open viewer & help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        auto view = bar(c.request);
        EXPECT_TRUE(c.card(*view));
        EXPECT_EQ(view->titleLabel()->text(), c.title);
        // Titles can contain text from the request, such as a command or path, so the label must
        // not interpret markup in it.
        EXPECT_EQ(view->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(view->subtitleLabel() != nullptr, c.subtitle);
        // Some rows expect no subtitle, so the pointer is tested before use. Where there is one,
        // its tooltip gives the raw tool name.
        if (view->subtitleLabel())
            EXPECT_EQ(view->subtitleLabel()->toolTip(), QString::fromStdString(c.request.toolName));
        EXPECT_EQ(buttonLabels(*view), c.buttons);
        // Takes a factory rather than the bar above, so the pictures come from newly built bars.
        // Those of the host-exec row have a reason and can leave further checks held, which
        // TearDown ends.
        testing::saveCardPictures(
            "ApprovalBarTests/" + c.picture,
            [&] { return std::make_unique<ApprovalBar>(c.request, environment()); }, barWidth);
    }
}

TEST_F(ApprovalBarTest, EveryButtonSendsItsDecisionForTheShownRequest) {
    struct Case {
        ApprovalRequest request;
        QString button;
        Decision decision;
    };
    // The smallest clash used here: one entry with only a session name is enough to bring up
    // Cancel, Wait and Run anyway.
    const std::string clash = R"({"command":"make","host_command_conflict":{"with":[{"session":"B"}]}})";
    // The refusals differ in their message and the lasting approvals in their scope. Wait is also
    // an allow, told apart from Run anyway only by the host_command_wait value it carries.
    const std::vector<Case> cases = {
        {request("Bash", R"({"command":"ls"})"), "Deny", Decision::deny("Denied from Morvane")},
        {request("Bash", R"({"command":"ls"})"), "Allow Always",
         Decision::allowAlways(AlwaysScope::toolName)},
        {request("Bash", R"({"command":"ls"})"), "Allow", Decision::allow()},
        {request(hostExec, R"({"command":"make"})", Risk::hostExec), "Allow for Session",
         Decision::allowAlways(AlwaysScope::session)},
        {request(hostExec, clash, Risk::hostExec), "Cancel",
         Decision::deny("Skipped to avoid a concurrent host command")},
        {request(hostExec, clash, Risk::hostExec), "Wait",
         Decision::allow(JSONValue::parse(R"({"host_command_wait":true})"))},
        {request(hostExec, clash, Risk::hostExec), "Run anyway", Decision::allow()},
        {request(vmOperator, R"({})", Risk::unknown), "Decline",
         Decision::deny("The user declined to help operate the VM.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button.toStdString());
        // The rows share one responder, so without this the exact comparison below would also see
        // the answers of earlier rows.
        responder->answers.clear();
        auto view = bar(c.request);
        QPushButton* button = view->button(c.button);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        // Comparing with a one-element list checks the id and decision and also that one click
        // sends one answer.
        EXPECT_EQ(responder->answers, (std::vector<RecordedApproval>{{c.request.id, c.decision}}));
        // The bar stays as it was until the store takes the request away.
        EXPECT_EQ(view->button(c.button), button);
    }

    // The hand-over answers later itself: the bar sends nothing.
    responder->answers.clear();
    // The id A-7 differs from the default, so the check below shows that the hand-over passes on
    // this request's own id.
    auto view = bar(request(vmOperator, R"({"instructions":"Log in"})", Risk::unknown, "Operate", "A-7"));
    QTest::mouseClick(view->button("Open viewer & help"), Qt::LeftButton);
    EXPECT_EQ(operatorAssist->begun, (std::vector<ApprovalID>{ApprovalID("A-7")}));
    // Qt reads a single ampersand in a button's text as a shortcut marker, so the text has to
    // double it to draw one.
    EXPECT_EQ(view->button("Open viewer & help")->text(), "Open viewer && help");
    EXPECT_TRUE(responder->answers.empty());
}

// A window holding the bar under a text field, shown and active, as the detail view holds it.
struct Window {
    // The parameter hides the member of the same name, so get() and release() both act on the
    // unique_ptr. After release() the layout gives the bar to the window, which deletes it; the
    // member is only a pointer for the tests.
    explicit Window(std::unique_ptr<ApprovalBar> bar) : bar(bar.get()) {
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        notes = new QTextEdit(&window);
        layout->addWidget(field);
        layout->addWidget(notes);
        layout->addWidget(bar.release());
        window.resize(barWidth, 600);
        window.show();
        window.activateWindow();
        // Keyboard focus takes effect only in an active window, so the key tests would mean
        // nothing before this wait ends.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // With a widget, focuses it and sends the key there. With null, first removes the focus from
    // whichever widget has it and sends the key to the window itself, which stands for a user who
    // is not in any control.
    void pressReturnOn(QWidget* focus, Qt::Key key = Qt::Key_Return) {
        if (focus)
            focus->setFocus();
        else if (QWidget* current = QApplication::focusWidget())
            current->clearFocus();
        QTest::keyClick(focus ? focus : &window, key);
        QApplication::processEvents();
    }
    QWidget window;
    ApprovalBar* bar;
    QLineEdit* field = nullptr;
    QTextEdit* notes = nullptr;
};

TEST_F(ApprovalBarTest, ReturnPressesTheProminentAnswerOnlyWhereAKeystrokeIsSafe) {
    {
        // Each window lives in its own block, so it is closed before the next one needs to become
        // active.
        Window w(bar(request("Bash", R"({"command":"ls"})")));
        w.pressReturnOn(nullptr);
        w.pressReturnOn(nullptr, Qt::Key_Enter);
        EXPECT_EQ(responder->answers,
                  (std::vector<RecordedApproval>{{ApprovalID("A-1"), Decision::allow()},
                                                 {ApprovalID("A-1"), Decision::allow()}}));
        // Return belongs to what the user is typing into.
        responder->answers.clear();
        w.pressReturnOn(w.field);
        w.pressReturnOn(w.notes);
        EXPECT_TRUE(responder->answers.empty());
        // One newline shows that the text field kept the Return meant for it and that the earlier
        // one, sent to the line edit, did not end up here.
        EXPECT_EQ(w.notes->toPlainText(), "\n");
        // An answer reached with Tab is the one Return gives.
        std::vector<RecordedApproval> expected;
        for (const ApprovalBarRules::Button& answer : w.bar->content().buttons) {
            w.pressReturnOn(w.bar->button(QString::fromStdString(answer.label)));
            // The decision is dereferenced, so this loop suits only requests whose buttons all
            // carry one, as the three of this request do.
            expected.push_back({ApprovalID("A-1"), *answer.decision});
        }
        EXPECT_EQ(responder->answers, expected);
        // Without a count, a bar with no buttons would leave both lists empty and the comparison
        // above would still pass.
        ASSERT_EQ(expected.size(), 3u) << "Deny, Allow Always, Allow";
    }
    {
        Window w(bar(request(vmOperator, R"({})", Risk::unknown, "Operate")));
        w.pressReturnOn(nullptr);
        EXPECT_EQ(operatorAssist->begun.size(), 1u);
    }
    // A host command, a destructive call and running despite a clash take a click.
    for (const ApprovalRequest& r :
         {request(hostExec, R"({"command":"make"})", Risk::hostExec),
          request("Bash", R"({"command":"rm -rf /tmp/x"})"),
          request(hostExec, R"({"command":"make","host_command_conflict":{"with":[{"session":"B"}]}})",
                  Risk::execute)}) {
        // The third request has risk execute rather than hostExec, so there the clash alone has to
        // keep Return from answering.
        SCOPED_TRACE(r.input.canonicalString());
        responder->answers.clear();
        Window w(bar(r));
        EXPECT_EQ(w.bar->returnButton(), nullptr);
        w.pressReturnOn(nullptr);
        // Not even on an answer that has the focus.
        w.pressReturnOn(w.bar->button(QString::fromStdString(w.bar->content().buttons.back().label)));
        EXPECT_TRUE(responder->answers.empty());
    }
}

// The check must receive the text as requested: $HOME and $PWD unexpanded, and the reason with its
// leading space and final newline. In the raw string \n is a JSON escape, which parsing turns into
// the real newline expected below.
TEST_F(ApprovalBarTest, TheHostCardChecksTheLiteralCommandsReasonAndShowsTheVerdict) {
    auto view = bar(request(
        hostExec, R"({"command":"echo $HOME > $PWD/out","cwd":"/tmp","reason":" Writes the home path\n"})",
        Risk::hostExec));
    QApplication::processEvents();
    ASSERT_EQ(intelligence->calls->size(), 1u);
    // Refers into the recorded list, so it must not be used after the list is cleared or grows.
    const HeldIntelligence::Call& call = intelligence->calls->front();
    EXPECT_EQ(call.command, "echo $HOME > $PWD/out");
    EXPECT_EQ(call.reason, " Writes the home path\n");
    // The chat reference combines the request's session id with the chat title from the
    // environment.
    EXPECT_EQ(call.chat, (AFMSessionRef{SessionID("S-1"), "Fix the login form"}));
    // While the check is held there is no verdict at all, which is distinct from a verdict of not
    // checked.
    EXPECT_EQ(view->reasonAudit(), std::nullopt);
    testing::layOutAtWidth(*view, barWidth);
    testing::saveViewPNG(*view, "ApprovalBarTests/host-exec-checking");

    const HostExecReasonAudit verdict{HostExecReasonAudit::Trust::contradictory,
                                      "It writes a file, not a path."};
    intelligence->answer(verdict);
    // Answering only resumes the check; the verdict reaches the bar while events are processed, so
    // the test waits for it instead of reading at once.
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->reasonAudit().has_value(); }));
    EXPECT_EQ(view->reasonAudit(), verdict);
    auto* badge = view->card()->findChild<QLabel*>("badgeText");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), "Doesn't match command");
    testing::layOutAtWidth(*view, barWidth);
    testing::saveViewPNG(*view, "ApprovalBarTests/host-exec-contradictory");

    // Blank reasons start no check.
    intelligence->calls->clear();
    auto blank =
        bar(request(hostExec, R"({"command":"make","reason":"  \n"})", Risk::hostExec, std::nullopt, "A-2"));
    QApplication::processEvents();
    // An empty call list could also mean that nothing had run yet, which is why events are
    // processed before this check.
    EXPECT_TRUE(intelligence->calls->empty());
    EXPECT_TRUE(shows<HostExecCard>(*blank));
}

// Covers reuse of one bar for successive requests, where a check started for an earlier request
// can finish after a later one is shown.
TEST_F(ApprovalBarTest, ANewRequestGetsANewBarAndNoVerdictOfTheOldOne) {
    auto view = bar(request(hostExec, R"({"command":"make","reason":"Builds on the host"})", Risk::hostExec));
    QApplication::processEvents();
    ASSERT_EQ(intelligence->calls->size(), 1u);

    // The same request again changes nothing.
    QWidget* card = view->card();
    view->setRequest(
        request(hostExec, R"({"command":"make","reason":"Builds on the host"})", Risk::hostExec));
    // The same pointer means the card was kept, not rebuilt with equal content.
    EXPECT_EQ(view->card(), card);

    view->setRequest(request(hostExec, R"({"command":"make install","reason":"Installs"})", Risk::hostExec,
                             std::nullopt, "A-2"));
    QApplication::processEvents();
    // Both checks are now held, A-1 before A-2. Since answer() takes the oldest, the first call
    // below delivers the verdict for A-1 and the second the one for A-2.
    ASSERT_EQ(intelligence->calls->size(), 2u);
    // The first request's verdict arrives late: it is not the shown request's.
    intelligence->answer({HostExecReasonAudit::Trust::consistent, "Builds."});
    QApplication::processEvents();
    EXPECT_EQ(view->reasonAudit(), std::nullopt);
    intelligence->answer({HostExecReasonAudit::Trust::partial, "Installs too much."});
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->reasonAudit().has_value(); }));
    EXPECT_EQ(view->reasonAudit()->trust, HostExecReasonAudit::Trust::partial);

    // Another kind of request: its own header, card and buttons, and answers go to it.
    view->setRequest(request("Bash", R"({"command":"ls"})", std::nullopt, std::nullopt, "A-3"));
    // A Bash request has no reason check, so the verdict shown for A-2 has to disappear with the
    // switch itself, without waiting for events.
    EXPECT_EQ(view->reasonAudit(), std::nullopt);
    EXPECT_EQ(view->card(), nullptr);
    EXPECT_EQ(view->titleLabel()->text(), "Run: ls");
    EXPECT_NE(view->button("Allow Always"), nullptr);
    QTest::mouseClick(view->button("Allow"), Qt::LeftButton);
    EXPECT_EQ(responder->answers, (std::vector<RecordedApproval>{{ApprovalID("A-3"), Decision::allow()}}));
}

// Covers a command of 1,048,576 characters, an array where a string is expected, a lower-case tool
// name, an empty command with a numeric reason, and inputs that are a bare string or null. In each
// case the user must still be able to refuse.
TEST_F(ApprovalBarTest, BadInputStillGivesAUsableBar) {
    const std::string megabyte(1 << 20, 'x');
    for (const ApprovalRequest& r : {
             request("Bash", R"({"command":")" + megabyte + R"("})", Risk::execute, "Run a long line"),
             request(hostExec, R"({"command":")" + megabyte + R"("})", Risk::hostExec),
             request("Bash", R"({"command":["rm","-rf"]})", Risk::execute, "Run"),
             request("bash", R"({"command":"git commit -m x"})", Risk::execute, "Run"),
             request(hostExec, R"({"command":"","reason":7})", Risk::hostExec, "Run on host"),
             request(vmOperator, R"("not an object")", Risk::unknown, "Operate"),
             request("ExitPlanMode", "null", Risk::readOnly, "Plan"),
         }) {
        // Cuts the input to 40 characters, or a failure would print the whole megabyte.
        SCOPED_TRACE(r.toolName + " " + r.input.canonicalString().substr(0, 40));
        responder->answers.clear();
        // Declared outside the assertion because the macro wraps its statement in a scope of its
        // own, and the bar is needed afterwards.
        std::unique_ptr<ApprovalBar> view;
        ASSERT_NO_THROW(view = bar(r));
        // Within a window, buttons included, however long the command.
        EXPECT_LE(view->height(), 1200);
        EXPECT_LE(view->width(), barWidth);
        // The operator request words its refusal differently; the other inputs here use "Deny".
        QPushButton* deny = view->button(r.toolName == vmOperator ? "Decline" : "Deny");
        ASSERT_NE(deny, nullptr);
        QTest::mouseClick(deny, Qt::LeftButton);
        EXPECT_EQ(responder->answers.size(), 1u);
    }
}

TEST_F(ApprovalBarTest, TheDetailBoxIsAsTallAsItsTextUpToTheCap) {
    const AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    ApprovalDetailBox line("https://example.com/docs/api", palette, 220);
    testing::layOutAtWidth(line, 480);
    // Measured from the font the box really uses, so the expected height follows the platform's
    // font. With a spacing of 17, for example, the height should be 33, and 31 to 35 is accepted.
    const int lineHeight = QFontMetrics(line.textView()->document()->defaultFont()).lineSpacing();
    EXPECT_NEAR(line.height(), lineHeight + 16, 2);
    EXPECT_FALSE(line.textView()->verticalScrollBar()->isVisible());
    testing::saveViewPNG(line, "ApprovalBarTests/detail-one-line");

    // Makes 62 lines, the two braces and 60 entries, which would have to be under 4 pixels high
    // each to fit into 220. Both %1 markers in an entry are replaced by the one arg() call.
    QString json = "{\n";
    for (int i = 0; i < 60; ++i)
        json += QString("  \"key%1\": \"value %1\",\n").arg(i);
    json += "}";
    ApprovalDetailBox tall(json, palette, 220);
    testing::layOutAtWidth(tall, 480);
    EXPECT_EQ(tall.height(), 220);
    EXPECT_TRUE(tall.textView()->verticalScrollBar()->isVisible());
    testing::saveViewPNG(tall, "ApprovalBarTests/detail-capped");

    // Narrower, the same text wraps onto more lines and the box grows, up to the cap.
    const QString words = QString("src/components/forms/LoginForm.tsx ").repeated(6);
    ApprovalDetailBox wrapping(words, palette, 220);
    testing::layOutAtWidth(wrapping, 600);
    const int wide = wrapping.height();
    testing::layOutAtWidth(wrapping, 240);
    // This can hold only if the text at width 600 stays below the cap; a longer text would reach
    // 220 at both widths and show no growth.
    EXPECT_GT(wrapping.height(), wide);
    EXPECT_LE(wrapping.height(), 220);
    // The content height can be fractional and is rounded up so the last line is not cut: 84.2
    // gives 85, while 230 is held to 220.
    EXPECT_EQ(wrapping.contentHeight() > 220 ? 220 : int(std::ceil(wrapping.contentHeight())),
              wrapping.height());

    // Selectable and copyable.
    line.textView()->selectAll();
    line.textView()->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "https://example.com/docs/api");
}

// The store's responder holds the store weakly: it keeps no closed application's store alive,
// and an answer given after the store went is dropped, for the open chat and for another.
TEST(StoreApprovalResponder, AnAnswerAfterTheStoreWentIsDropped) {
    testing::ShellTestRig rig;
    rig.build();
    rig.load();
    // The first responder names no session and so answers for the open chat; the second is given
    // chat-1 explicitly. Both are made while the store exists, since they need its chat and
    // executor.
    const auto forOpenChat = makeStoreApprovalResponder(storeOwned(rig.sharedStore(), rig.store().openChat()),
                                                        rig.store().mainExecutor(), std::nullopt);
    const auto forScratchChat =
        makeStoreApprovalResponder(storeOwned(rig.sharedStore(), rig.store().openChat()),
                                   rig.store().mainExecutor(), SessionID("chat-1"));
    const std::weak_ptr<AppStore> store = rig.sharedStore();
    rig.tearDown();
    // Both responders are still alive here, so an expired pointer proves that neither of them
    // shares ownership of the store.
    EXPECT_TRUE(store.expired());
    forOpenChat->respond(ApprovalID("approval-1"), Decision::deny("no"));
    forScratchChat->respond(ApprovalID("approval-2"), Decision::deny("no"));
    // Runs whatever the two calls may have queued, so that a late use of the destroyed store would
    // show up inside this test.
    QApplication::processEvents();
}

} // namespace
} // namespace morvane
