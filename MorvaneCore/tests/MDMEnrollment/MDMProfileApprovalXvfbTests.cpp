/*
 * Runs the same approval end to end on a virtual X display, where a fake settings window stands in
 * for the guest's screen. The surface captures that display, Tesseract reads the capture, and the
 * resulting clicks and keystrokes go back to the window, which moves to its next screen and
 * records its name. One test goes from the list to an installed profile, and the other starts at
 * the Enroll button and meets a failure alert. The window has to be showing its first screen
 * before the approval starts, so each test waits for that.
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

// Given both to the window, as the password it accepts, and to the approval, as the one it types.
// The capitals need Shift, so a surface that loses modifiers would type something the window turns
// down.
constexpr const char* xvfbApprovalPassword = "Gu3stPassWord9";

// The whole approval against the fake settings window: real captures, real recognition, real
// XTest input, the monotonic clock.
TEST(MDMProfileApprovalXvfb, ApprovesTheProfileInTheSettingsWindow) {
    testing::TempDir folder("mdm-approval-x");
    const MacVMBundle bundle{folder.path / "base"};
    // Declared before the window and the surface, which connect to its display, so that it is
    // destroyed after them.
    testing::MDMXvfb xvfb(1280, 800, folder.path / "xvfb.log");
    ASSERT_TRUE(xvfb.ok());
    testing::MDMFakeSettingsWindow window(xvfb.display(), folder.path, xvfbApprovalPassword);
    // A capture taken before the window has drawn itself would hold no text, and the run would
    // treat it as an unknown screen.
    ASSERT_TRUE(window.waitForScreen("list"));
    testing::MDMXSurface surface(xvfb.display());
    const auto recognizer = makeTesseractTextRecognizer();
    testing::MDMScriptedEngine engine;
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    ASSERT_TRUE(recorder);
    testing::ThreadLoop loop(std::chrono::seconds(400));

    // No clock is passed here, so pauses and the 300 s limit pass in real time.
    MDMProfileApprovalContext context{
        engine, MDMGuestTarget{"base-provision"}, bundle, surface, *recognizer, recorder.get(), [] {
            return std::string(xvfbApprovalPassword);
        }};
    // The answer follows the screen the window has recorded, so the run can succeed only after the
    // window itself has reached "installed".
    loop.run(installProfileViaComputerUse(
        context, ProfileTarget{"Morvane MDM Enrollment", "Enrollment"}, 300,
        [&]() -> boost::asio::awaitable<bool> { co_return window.screen() == "installed"; }));

    EXPECT_EQ(window.screen(), "installed") << "the window took the password typed through the surface";
    const std::string transcript = testing::mdmFileText(recorder->directory() / "transcript.log");
    // The steps stop at the opening bracket, because the coordinates come from real recognition
    // and may shift by some pixels.
    for (const char* step : {"step double-click enrollment row at (", "step click Enroll/Install at (",
                             "step answer \"mdm-enroll\" sheet (attempt 1): focus+click field at (",
                             "password landed in field=true", "confirmed complete by guest state"})
        EXPECT_NE(transcript.find(step), std::string::npos) << step << "\n" << transcript;
    EXPECT_TRUE(fs::exists(recorder->directory() / "frame-001.jpg"));
    // This report belongs to runs that fail, so a successful one must not leave it, although its
    // numbered frames stay.
    EXPECT_FALSE(fs::exists(recorder->directory() / "approval.json"));
    for (const auto& entry : fs::recursive_directory_iterator(folder.path)) {
        // This file holds the password by design, so searching it would fail the test for the
        // wrong reason.
        if (entry.path().filename() == "fake-settings-password") continue; // the window's own copy
        // The path is checked for directories too, before the contents of regular files are read.
        EXPECT_EQ(entry.path().string().find(xvfbApprovalPassword), std::string::npos);
        if (entry.is_regular_file()) {
            EXPECT_EQ(testing::mdmFileText(entry.path()).find(xvfbApprovalPassword), std::string::npos)
                << entry.path();
        }
    }
    for (const auto& command : engine.commands)
        EXPECT_EQ(command.find(xvfbApprovalPassword), std::string::npos);
}

TEST(MDMProfileApprovalXvfb, StopsAtTheInstallFailureAlert) {
    testing::TempDir folder("mdm-approval-x");
    const MacVMBundle bundle{folder.path / "base"};
    testing::MDMXvfb xvfb(1280, 800, folder.path / "xvfb.log");
    ASSERT_TRUE(xvfb.ok());
    // Starting on "detail" leaves out the row, so Enroll is the first thing to press. With the
    // last argument true, the window ends on its failure alert.
    testing::MDMFakeSettingsWindow window(xvfb.display(), folder.path, xvfbApprovalPassword, "detail", true);
    ASSERT_TRUE(window.waitForScreen("detail"));
    testing::MDMXSurface surface(xvfb.display());
    const auto recognizer = makeTesseractTextRecognizer();
    testing::MDMScriptedEngine engine;
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    testing::ThreadLoop loop(std::chrono::seconds(400));
    MDMProfileApprovalContext context{
        engine, MDMGuestTarget{"base-provision"}, bundle, surface, *recognizer, recorder.get(), [] {
            return std::string(xvfbApprovalPassword);
        }};
    try {
        // The guest never approves, so the run can end early only by reading the alert off the
        // screen.
        loop.run(installProfileViaComputerUse(context, ProfileTarget{"Morvane MDM Enrollment", "Enrollment"},
                                              300,
                                              []() -> boost::asio::awaitable<bool> { co_return false; }));
        FAIL() << "the failure alert went unnoticed";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::profileInstallRejected);
        // Searches for the phrase instead of comparing the whole text, since real recognition may
        // return other lines from the window along with it.
        EXPECT_NE(error.text().find("Profile Installation Failed"), std::string::npos) << error.text();
    }
    // The window draws its alert before it records which screen it shows.
    EXPECT_TRUE(window.waitForScreen("failed")) << window.screen();
    EXPECT_TRUE(fs::exists(recorder->directory() / "approval-final.jpg"));
    // The report must carry both the reason the run gave up and the text it read, so that the
    // failure can be understood without opening the picture.
    const std::string json = testing::mdmFileText(recorder->directory() / "approval.json");
    EXPECT_NE(json.find("\"reason\" : \"macOS showed an install-failure alert\""), std::string::npos);
    EXPECT_NE(json.find("Profile Installation Failed"), std::string::npos);
}

} // namespace
} // namespace morvane
