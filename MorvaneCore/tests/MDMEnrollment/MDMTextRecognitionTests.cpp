#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>

#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/MDMEnrollment/MDMScreenClassifier.h"
#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

using testing::MDMFakeSettingsWindow;

std::size_t processThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(MDMTextRecognition, MeasuresCapturesAndFindsClickPoints) {
    const auto jpeg = testing::mdmEncodeJPEG(std::vector<std::uint8_t>(64 * 32 * 3, 200), 64, 32);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(imageSize(*jpeg), (PixelSize{64, 32}));
    EXPECT_FALSE(imageSize(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(imageSize({}));

    struct Case {
        NormalizedBox box;
        std::int64_t width, height;
        Point expected;
    };
    const std::vector<Case> cases = {
        {{0.0, 0.0, 1.0, 1.0}, 1920, 1200, {960, 600}},
        // The origin is at the bottom: a box near y = 1 is at the top of the screen.
        {{0.1, 0.9, 0.2, 0.1}, 1000, 1000, {200, 50}},
        // Halves round away from zero.
        {{0.25, 0.25, 0.5, 0.5}, 101, 101, {51, 51}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clickPoint(c.box, c.width, c.height), c.expected);
}

TEST(MDMTextRecognition, FindsNothingInNoise) {
    const auto recognizer = makeTesseractTextRecognizer();
    testing::ThreadLoop loop(std::chrono::seconds(120));
    EXPECT_TRUE(loop.run(recognizer->recognizeTextLines({0xFF, 0xD8, 0x00})).empty());
    const auto white = testing::mdmEncodeJPEG(std::vector<std::uint8_t>(320 * 200 * 3, 255), 320, 200);
    EXPECT_TRUE(loop.run(recognizer->recognizeTextLines(*white)).empty());
}

// Each screen of the fake settings window, as the approval reads it: what it shows, and that the
// point it would click lands on the widget a person would use.
TEST(MDMTextRecognition, ReadsTheSettingsScreensWellEnoughToAct) {
    testing::TempDir folder("mdm-ocr");
    testing::MDMXvfb xvfb(1280, 800, folder.path / "xvfb.log");
    ASSERT_TRUE(xvfb.ok());
    testing::MDMXSurface surface(xvfb.display());
    const auto recognizer = makeTesseractTextRecognizer();
    testing::ThreadLoop loop(std::chrono::seconds(120));
    const ProfileTarget profile{"Morvane MDM Enrollment", "Enrollment"};

    struct Case {
        const char* screen;
        const char* label;
        const char* widget; // where the click point must land; none for screens without an action
    };
    const std::vector<Case> cases = {
        {"list", "open-enrollment-profile", "row"},
        {"detail", "install", "enroll"},
        {"password", "authenticate-mdm-enroll", "field"},
        {"installed", "installed", nullptr},
        {"failed", "install-failed", nullptr},
    };
    // The first recognition starts the recogniser's own thread; every later one stays on it. A
    // team of helper threads, spinning while they wait on one another, outnumbered the cores of a
    // busy machine and turned a second's recognition into minutes.
    ASSERT_TRUE(loop.run(recognizer->recognizeTextLines({0xFF, 0xD8, 0x00})).empty());
    const std::size_t threads = processThreadCount();
    for (const auto& c : cases) {
        MDMFakeSettingsWindow window(xvfb.display(), folder.path, "pw", c.screen);
        ASSERT_TRUE(window.waitForScreen(c.screen)) << c.screen;
        const auto jpeg = surface.captureNow();
        ASSERT_TRUE(jpeg);
        const auto lines = loop.run(recognizer->recognizeTextLines(*jpeg));
        std::string read;
        for (const auto& line : lines) {
            read += line.text + " | ";
            EXPECT_GE(line.box.x, 0.0);
            EXPECT_LE(line.box.x + line.box.width, 1.0 + 1e-9);
            EXPECT_GE(line.box.y, 0.0);
            EXPECT_LE(line.box.y + line.box.height, 1.0 + 1e-9);
        }
        const auto action = uamdmApprovalAction(lines, profile);
        EXPECT_EQ(stateLabel(action), c.label) << c.screen << ": " << read;
        if (!c.widget) continue;
        std::optional<NormalizedBox> box;
        if (const auto* row = std::get_if<UAMDMApprovalAction::OpenEnrollmentProfile>(&action.value))
            box = row->row;
        if (const auto* button = std::get_if<UAMDMApprovalAction::Install>(&action.value))
            box = button->button;
        if (const auto* sheet = std::get_if<UAMDMApprovalAction::Authenticate>(&action.value))
            box = sheet->passwordField;
        ASSERT_TRUE(box) << c.screen;
        const Point at = clickPoint(*box, 1280, 800);
        const auto widgets = window.widgets();
        ASSERT_TRUE(widgets.contains(c.widget)) << c.screen;
        EXPECT_TRUE(widgets.at(c.widget).contains(at.x, at.y))
            << c.screen << ": (" << at.x << ", " << at.y << ") misses " << c.widget;
    }
    EXPECT_EQ(processThreadCount(), threads) << "recognition started threads of its own";
}

} // namespace
} // namespace morvane
