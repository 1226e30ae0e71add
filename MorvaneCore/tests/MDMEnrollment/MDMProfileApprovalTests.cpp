/*
 * Runs installProfileViaComputerUse against scripted screens, so that each decision of an approval
 * can be checked without a real guest. A test sets the name of the screen on the surface, the
 * recognizer's table gives the text lines for that name, and the clicks, text and keys the run
 * sends go back through onInput, which may move the surface to another screen. The guest's own
 * answer comes separately through the rig's callback, since a screen that looks installed does not
 * end a run by itself. Afterwards the tests compare the recorded inputs, the engine commands, the
 * error thrown and the files under the diagnostics folder.
 */
#include <gtest/gtest.h>

#include "MDMEnrollmentTestSupport.h"
#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMProfileApproval.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::MDMScriptedSurface;

// The tests search written files, their paths and the engine commands for exactly this text, so it
// must not appear in a scripted screen or a folder name.
constexpr const char* approvalPassword = "s3cret-Guest-pw";
// The first string has to match the row text in the rig's screens and the step lines expected in
// the transcript; change them together.
const ProfileTarget approvalProfile{"Morvane MDM Enrollment", "Enrollment"};

// One approval run against scripted screens, on a clock that only its pauses move.
struct MDMApprovalRig {
    // Members are built in this order and destroyed in reverse: the bundle path needs the folder,
    // and the recorder needs the bundle. Moving the folder further down would build the others
    // from an object that does not exist yet.
    testing::TempDir folder{"mdm-approval-run"};
    MacVMBundle bundle{folder.path / "base"};
    testing::MDMScriptedEngine engine;
    testing::MDMScriptedRecognizer recognizer;
    MDMScriptedSurface surface;
    testing::MDMManualClock clock;
    // The run receives this as a plain pointer, so a test can reset it to make a run without a
    // recorder.
    std::shared_ptr<MDMDiagnosticsRecorder> recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    // Stays false unless a test changes it, so by default the guest never reports approval and the
    // run has to end in an error.
    bool complete = false;
    // Captures this rig's address, so a copied or moved rig would go on reading the old one's
    // flag. Tests replace the whole function when the answer depends on the screen.
    std::function<bool()> answer = [this] { return complete; };
    int guestChecks = 0;
    testing::ThreadLoop loop{std::chrono::seconds(60)};

    MDMApprovalRig() {
        // Boxes are fractions of the screen with the origin at the bottom left, so a larger y is
        // higher up, while click points count pixels from the top.
        const NormalizedBox rowBox{0.2, 0.7, 0.3, 0.04};
        // The centre is x = 0.8 + 0.05 = 0.85 and y = 0.1 + 0.02 = 0.12 from the bottom. On 1920 ×
        // 1200 that is 1632 across and 0.88 × 1200 = 1056 down, the point expected for Enroll.
        const NormalizedBox enrollBox{0.8, 0.1, 0.1, 0.04};
        const NormalizedBox fieldBox{0.4, 0.45, 0.2, 0.04};
        // The keys are the names that tests assign to the surface's screen. "sheet" and
        // "sheet-filled" differ only in the Password caption, whose absence is how the run tells
        // that typed text reached the field. "installed" shows the same row as "list", so the
        // settings count is what sets it apart.
        recognizer.screens = {
            {"list", {{"Device Management", {0.1, 0.9, 0.3, 0.05}}, {"Morvane MDM Enrollment", rowBox}}},
            {"detail",
             {{"Morvane MDM Enrollment", {0.1, 0.9, 0.3, 0.05}},
              {"Do you want to install this device profile?", {0.1, 0.6, 0.5, 0.04}},
              {"Cancel", {0.6, 0.1, 0.1, 0.04}},
              {"Enroll", enrollBox}}},
            {"sheet",
             {{"Profiles is trying to enroll you in a remote management service.", {0.3, 0.6, 0.5, 0.04}},
              {"Enter your password to allow this.", {0.3, 0.55, 0.4, 0.04}},
              {"Password", fieldBox}}},
            {"sheet-filled",
             {{"Profiles is trying to enroll you in a remote management service.", {0.3, 0.6, 0.5, 0.04}},
              {"Enter your password to allow this.", {0.3, 0.55, 0.4, 0.04}}}},
            {"installed",
             {{"Morvane MDM Enrollment", {0.2, 0.7, 0.3, 0.04}}, {"3 settings", {0.2, 0.65, 0.1, 0.04}}}},
            {"failed", {{"Profile Installation Failed", {0.3, 0.6, 0.4, 0.04}}}},
            {"desktop", {{"Finder", {0.0, 0.97, 0.05, 0.02}}}},
        };
    }

    // Counts before answering, so that checks answered with false are included in the limit tested
    // later.
    bool ask() {
        ++guestChecks;
        return answer();
    }

    // The timeout is in seconds of the manual clock, so a run of 300 s does not have to wait that
    // long. Errors from the approval come out of this call, which is what the tests catch.
    void run(double timeout) {
        MDMProfileApprovalContext context{engine,
                                          MDMGuestTarget{"base-provision"},
                                          bundle,
                                          surface,
                                          recognizer,
                                          recorder.get(),
                                          [] { return std::string(approvalPassword); },
                                          clock.clock()};
        // The context is a local that refers to the rig's parts, so the coroutine has to finish
        // inside this call, before the context goes away.
        loop.run(installProfileViaComputerUse(context, approvalProfile, timeout,
                                              [this]() -> boost::asio::awaitable<bool> { co_return ask(); }));
    }

    // Dereferences the recorder, so it cannot be used once a test has reset it.
    std::string transcript() const { return testing::mdmFileText(recorder->directory() / "transcript.log"); }

    // Every file the run wrote, names and contents, for what must never be in them.
    std::string everythingWritten() const {
        std::string all;
        // Paths are collected as well as contents, so a secret used in a file name is found too.
        // Directories add just their path, as they have no text to read.
        for (const auto& entry : fs::recursive_directory_iterator(folder.path))
            all += entry.path().string() + "\n" +
                   (entry.is_regular_file() ? testing::mdmFileText(entry.path()) : "");
        return all;
    }
};

// Keeps the order within one kind of input, so clicks[1] is the second click. How clicks, text and
// keys were interleaved is lost; tests that depend on it enforce it through onInput.
template <class T> std::vector<T> approvalInputsOf(const MDMScriptedSurface& surface) {
    std::vector<T> found;
    for (const auto& input : surface.inputs)
        if (const auto* value = std::get_if<T>(&input.value)) found.push_back(*value);
    return found;
}

TEST(MDMProfileApproval, WalksRowEnrollAndPasswordUntilTheGuestApproves) {
    MDMApprovalRig rig;
    rig.surface.screen = "list";
    // Plays the guest's part, with each screen accepting just the input that should move it on.
    // The row needs a single click event with a count of 2. Enroll's first click already brings up
    // the sheet, so its second click, like the two on the field, arrives on "sheet", matches no
    // branch and changes nothing.
    rig.surface.onInput = [&](MDMScriptedSurface& s, const MacVMSurfaceInput& input) {
        if (const auto* click = std::get_if<MacVMSurfaceInput::Click>(&input.value)) {
            if (*s.screen == "list" && click->count == 2)
                s.screen = "detail";
            else if (*s.screen == "detail")
                s.screen = "sheet";
        } else if (std::holds_alternative<MacVMSurfaceInput::Text>(input.value) && *s.screen == "sheet") {
            // Return is accepted only after this change, so pressing it before typing would leave
            // the sheet up and the run would never be approved.
            s.screen = "sheet-filled";
        } else if (std::holds_alternative<MacVMSurfaceInput::Key>(input.value) &&
                   *s.screen == "sheet-filled") {
            s.screen = "installed";
        }
    };
    // The guest's own state lags behind its screen by one check.
    int checksOnInstalled = 0;
    // The screen is tested first, so checks made on earlier screens do not advance the counter.
    // The first check on "installed" answers false and the second true, which forces the run to
    // ask again instead of trusting what it reads.
    rig.answer = [&] { return *rig.surface.screen == "installed" && ++checksOnInstalled >= 2; };
    rig.run(300);

    const auto clicks = approvalInputsOf<MacVMSurfaceInput::Click>(rig.surface);
    // The row's centre (0.35, 0.72) of 1920 × 1200, twice-clicked; Enroll's, clicked twice; the
    // field's, clicked twice.
    ASSERT_EQ(clicks.size(), 5u);
    // The row gets one event with a count of 2, whereas Enroll and the field get two events each,
    // so the total is 1 + 2 + 2 = 5.
    EXPECT_EQ(std::tuple(clicks[0].x, clicks[0].y, clicks[0].count), std::tuple(672, 336, 2));
    EXPECT_EQ(std::tuple(clicks[1].x, clicks[1].y, clicks[1].count), std::tuple(1632, 1056, 1));
    EXPECT_EQ(std::tuple(clicks[2].x, clicks[2].y), std::tuple(1632, 1056));
    EXPECT_EQ(std::tuple(clicks[3].x, clicks[3].y, clicks[4].x, clicks[4].y), std::tuple(960, 636, 960, 636));
    const auto texts = approvalInputsOf<MacVMSurfaceInput::Text>(rig.surface);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, approvalPassword);
    const auto keys = approvalInputsOf<MacVMSurfaceInput::Key>(rig.surface);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].chord, "return");

    const std::string transcript = rig.transcript();
    // Checks that each line is present, not the order they come in; the streamed step names the
    // missing one.
    for (const char* step :
         {"step double-click enrollment row at (672, 336)", "step click Enroll/Install at (1632, 1056)",
          "step answer \"mdm-enroll\" sheet (attempt 1): focus+click field at (960, 636)",
          "step \"mdm-enroll\" attempt 1: password landed in field=true",
          "step Morvane MDM Enrollment: shown as installed — re-asking the guest",
          "step Morvane MDM Enrollment: confirmed complete by guest state (screen read as installed)",
          "state=open-enrollment-profile acted", "state=install acted", "state=authenticate-mdm-enroll acted",
          "state=complete-installed"})
        EXPECT_NE(transcript.find(step), std::string::npos) << step;
    // Covers the transcript, the captures and any report, because the steps describe the typing
    // and could easily quote what was typed.
    EXPECT_EQ(rig.everythingWritten().find(approvalPassword), std::string::npos);
    for (const auto& command : rig.engine.commands)
        EXPECT_EQ(command.find(approvalPassword), std::string::npos);
}

// The caption still being readable after typing counts as text that went nowhere. Pressing Return
// then would submit an empty password, so the run has to retry and finally time out without
// sending any key.
TEST(MDMProfileApproval, NeverSubmitsAPasswordThatDidNotLand) {
    MDMApprovalRig rig;
    rig.surface.screen = "sheet"; // typing never takes the field's caption away
    EXPECT_THROW(rig.run(120), MDMOrchestrationError);
    EXPECT_TRUE(approvalInputsOf<MacVMSurfaceInput::Key>(rig.surface).empty());
    // The 120 s would leave room for more tries, so it is the limit per sheet that stops the
    // typing at five.
    EXPECT_EQ(approvalInputsOf<MacVMSurfaceInput::Text>(rig.surface).size(), 5u) << "five attempts per sheet";
    const std::string transcript = rig.transcript();
    EXPECT_NE(transcript.find(
                  "step \"mdm-enroll\": keystrokes did not reach the field — the sheet is likely not key. "
                  "Retrying rather than submitting empty."),
              std::string::npos);
    EXPECT_EQ(rig.everythingWritten().find(approvalPassword), std::string::npos);
}

// Uses the same stuck sheet to check what a timed-out run leaves behind: the error kind, its exact
// text and the diagnostic files.
TEST(MDMProfileApproval, GivesUpWithTheSheetsItAnswered) {
    MDMApprovalRig rig;
    rig.surface.screen = "sheet";
    try {
        rig.run(120);
        FAIL() << "a run that never got approved succeeded";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::enrollmentNotApproved);
        // The sheet is named by its key, followed by a multiplication sign and the number of
        // attempts, here the five that the limit allows.
        EXPECT_EQ(error.text(),
                  "expected Device Management approval state was not reached (password sheets answered: "
                  "mdm-enroll\u00D75); diagnostic: " +
                      rig.recorder->directory().string());
    }
    EXPECT_TRUE(fs::exists(rig.recorder->directory() / "approval.json"));
    EXPECT_TRUE(fs::exists(rig.recorder->directory() / "approval-final.jpg"));
    // Attempts on one sheet are at least 6 s apart, and the guest is asked at most every 3 s.
    EXPECT_LE(rig.guestChecks, 120 / 3 + 1);
}

// A timeout of zero has to fail before the first capture, even though the screen set here is one
// the run could act on. The report must still be written, with its screenshot left out and its
// text list empty.
TEST(MDMProfileApproval, WithNoTimeCapturesNothing) {
    MDMApprovalRig rig;
    // Without a recorder the run has no directory to ask it for, so the error and approval.json
    // must fall back to the bundle's own diagnostics directory.
    rig.recorder.reset();
    rig.surface.screen = "list";
    try {
        rig.run(0);
        FAIL();
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.text(),
                  "expected Device Management approval state was not reached (password sheets answered: "
                  "none); diagnostic: " +
                      mdmDiagnosticsDirectory(rig.bundle).string());
    }
    EXPECT_EQ(rig.surface.captures, 0);
    const std::string json = testing::mdmFileText(mdmDiagnosticsDirectory(rig.bundle) / "approval.json");
    EXPECT_EQ(json.find("screenshotFile"), std::string::npos);
    EXPECT_NE(json.find("\"recognizedText\" : []"), std::string::npos);
}

TEST(MDMProfileApproval, ReportsABlankDisplayAndAFailedPasswordLookup) {
    MDMApprovalRig blank;
    // No screen means that captures bring no text at all. That gets its own message, because a
    // blank display calls for a different remedy than a screen the classifier does not know.
    blank.surface.screen = std::nullopt;
    try {
        blank.run(30);
        FAIL();
    } catch (const MDMOrchestrationError& error) {
        // Compares just the beginning, as the text goes on with a directory path that differs from
        // run to run.
        EXPECT_TRUE(error.text().starts_with(
            "every approval capture recognized no text — the guest framebuffer appears "
            "blank to the host surface rather than showing an unrecognized screen; "
            "diagnostic: "))
            << error.text();
    }
    EXPECT_NE(blank.transcript().find("state=no-capture capture=nil text: <nothing recognized>"),
              std::string::npos);

    MDMApprovalRig locked;
    locked.surface.screen = "list";
    // Built by hand because the rig's own run supplies a password lookup that works.
    MDMProfileApprovalContext context{locked.engine,
                                      MDMGuestTarget{"g"},
                                      locked.bundle,
                                      locked.surface,
                                      locked.recognizer,
                                      locked.recorder.get(),
                                      []() -> std::string { throw std::runtime_error("keychain locked"); },
                                      locked.clock.clock()};
    // The guest callback would approve at once, so the exception shows that the password is
    // fetched before the guest's answer could end the run. No capture may have been taken by then
    // either.
    EXPECT_THROW(locked.loop.run(installProfileViaComputerUse(
                     context, approvalProfile, 60, []() -> boost::asio::awaitable<bool> { co_return true; })),
                 std::runtime_error);
    EXPECT_EQ(locked.surface.captures, 0);
}

// A failure alert ends the run at once with its own error kind, instead of using up the 300 s and
// reporting a missing approval. The guest's MDM state is still noted in the transcript before the
// error leaves.
TEST(MDMProfileApproval, StopsAtAnInstallFailureOnScreen) {
    MDMApprovalRig rig;
    rig.surface.screen = "failed";
    try {
        rig.run(300);
        FAIL();
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::profileInstallRejected);
        EXPECT_EQ(error.text(), "stdout: Profile Installation Failed");
    }
    const std::string transcript = rig.transcript();
    EXPECT_NE(transcript.find("step Morvane MDM Enrollment: macOS reported an install failure on screen"),
              std::string::npos);
    EXPECT_NE(transcript.find("step [install-failed] guest MDM state:"), std::string::npos);
    EXPECT_NE(transcript.find("step approval failed: macOS showed an install-failure alert"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(rig.recorder->directory() / "approval.json"));
}

TEST(MDMProfileApproval, OpensPaneCandidatesInTurnUntilAnApprovalScreenShows) {
    MDMApprovalRig rig;
    rig.surface.screen = "desktop";
    std::vector<double> openedAt;
    rig.engine.rules = {{"open 'x-apple", std::nullopt}}; // failing to open is passed over
    // 70 s holds four openings spaced 20 s apart; a fifth would be due at 80 s.
    EXPECT_THROW(rig.run(70), MDMOrchestrationError);
    std::vector<std::string> opened;
    for (const auto& command : rig.engine.commands)
        if (command.starts_with("open ")) opened.push_back(command);
    // There are three candidates taken in rotation, so the fourth opening is the first pane again.
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "open 'x-apple.systempreferences:com.apple.Profiles-Settings.extension'",
                          "open 'x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension'",
                          "open 'x-apple.systempreferences:com.apple.preferences.configurationprofiles'",
                          "open 'x-apple.systempreferences:com.apple.Profiles-Settings.extension'",
                      }))
        << "at 0, 20, 40 and 60 s";

    // Once the row was seen, an unreadable screen opens nothing more.
    MDMApprovalRig seen;
    seen.surface.screen = "list";
    // The first input is the double-click on the row, so the run has already seen an approval
    // screen when the text turns unreadable. Opening a pane at that point could take the user
    // interface away from a step in progress.
    seen.surface.onInput = [](MDMScriptedSurface& s, const MacVMSurfaceInput&) { s.screen = "desktop"; };
    EXPECT_THROW(seen.run(70), MDMOrchestrationError);
    for (const auto& command : seen.engine.commands)
        EXPECT_FALSE(command.starts_with("open ")) << command;
}

TEST(MDMProfileApproval, LimitsClicksOnRowsAndButtons) {
    MDMApprovalRig rig;
    rig.surface.screen = "list"; // the row never opens
    EXPECT_THROW(rig.run(120), MDMOrchestrationError);
    // Each try at the row is one event with a count of 2, so four events are four tries. Enroll
    // below also gets four tries, but each sends two events, which makes eight.
    EXPECT_EQ(approvalInputsOf<MacVMSurfaceInput::Click>(rig.surface).size(), 4u);

    MDMApprovalRig button;
    button.surface.screen = "detail"; // Enroll does nothing
    EXPECT_THROW(button.run(120), MDMOrchestrationError);
    EXPECT_EQ(approvalInputsOf<MacVMSurfaceInput::Click>(button.surface).size(), 8u)
        << "4 presses of two clicks";
}

} // namespace
} // namespace morvane
