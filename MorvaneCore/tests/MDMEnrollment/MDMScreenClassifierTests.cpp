/*
 * Checks the pure functions that turn recognized text lines into the next approval step, without a
 * display, a clock or a recognizer. uamdmApprovalAction takes the lines with their boxes and picks
 * one action, carrying the box to click or the failure text. Helpers that find a password field,
 * name a sheet, label a state, spot a settings count and measure misreadings are tested directly
 * as well. Most cases sit in tables, where the inputs that look alike but must be told apart
 * matter as much as the plain ones.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/MDMEnrollment/MDMScreenClassifier.h"

namespace morvane {
namespace {

const ProfileTarget classifierProfile{"Morvane MDM Enrollment", "Enrollment"};

// The default position suits lines whose place does not matter. Cases that check a click target
// write out their own box instead, so that a box taken from the wrong line shows up as a mismatch.
RecognizedLine classifierLine(std::string text, double y = 0.5, double x = 0.4) {
    return {std::move(text), NormalizedBox{x, y, 0.1, 0.02}};
}

// Several cases hold the profile row together with something that must outrank it: a failure, an
// installed caption or an Enroll button. They fix the order in which the classifier decides, so a
// change to that order shows up here first.
TEST(MDMScreenClassifier, ReadsEachApprovalScreen) {
    using A = UAMDMApprovalAction;
    struct Case {
        const char* name;
        std::vector<RecognizedLine> lines;
        UAMDMApprovalAction expected;
    };
    // The three boxes differ only in y, which is enough to tell which line an action took its box
    // from.
    const NormalizedBox row{0.4, 0.7, 0.1, 0.02};
    const NormalizedBox lowInstall{0.4, 0.1, 0.1, 0.02};
    const NormalizedBox field{0.4, 0.3, 0.1, 0.02};
    // Expected failure texts show how the message is made: the lines are trimmed and joined by
    // single spaces in the order given, so the row's name comes before "Failed to install".
    const std::vector<Case> cases = {
        {"nothing", {}, {A::Unknown{}}},
        {"unrelated text", {classifierLine("Wi-Fi"), classifierLine("Bluetooth")}, {A::Unknown{}}},
        {"profile row listed",
         {classifierLine("Device Management", 0.9), {"Morvane MDM Enrollment", row}},
         {A::OpenEnrollmentProfile{row}}},
        // A failure wins over the row that is still listed.
        {"failure beside the row",
         {classifierLine("Morvane MDM Enrollment"), classifierLine("Failed to install")},
         {A::InstallFailed{"Morvane MDM Enrollment Failed to install"}}},
        {"certificate not verified",
         {classifierLine("  The certificate could not be verified ")},
         {A::InstallFailed{"The certificate could not be verified"}}},
        {"installed caption",
         {classifierLine("Morvane MDM Enrollment"), classifierLine("Installed")},
         {A::Installed{}}},
        {"settings count",
         {classifierLine("Morvane MDM Enrollment"), classifierLine("12 Settings")},
         {A::Installed{}}},
        {"installed sentence", {classifierLine("Enrollment: This profile is installed.")}, {A::Installed{}}},
        // "Not Installed" keeps a count line from meaning installed; the row is opened instead.
        {"not installed with a count",
         {{"Morvane MDM Enrollment", row}, classifierLine("Not Installed"), classifierLine("2 settings")},
         {A::OpenEnrollmentProfile{row}}},
        {"installed without the row", {classifierLine("Installed")}, {A::Unknown{}}},
        {"enroll button",
         {classifierLine("Morvane Device Management", 0.8),
          classifierLine("Cancel", 0.1, 0.2),
          {"Enroll", lowInstall}},
         {A::Install{lowInstall}}},
        {"trimmed install caption",
         {classifierLine("Morvane MDM Enrollment", 0.8), {" Install ", lowInstall}},
         {A::Install{lowInstall}}},
        // A lower-case caption is body text, not the button.
        {"lower-case install is no button",
         {{"Morvane MDM Enrollment", row}, classifierLine("install", 0.2)},
         {A::OpenEnrollmentProfile{row}}},
        {"ellipsis captions",
         {classifierLine("Do you want to install this device profile?", 0.8), {"Install\u2026", lowInstall}},
         {A::Install{lowInstall}}},
        {"dotted caption",
         {classifierLine("Device Management", 0.9),
          classifierLine("Morvane", 0.8),
          {"Install...", lowInstall}},
         {A::Install{lowInstall}}},
        {"password sheet",
         {classifierLine("Profiles is trying to enroll you in a remote management service.", 0.6),
          classifierLine("Enter your password to allow this.", 0.5),
          {"Password", field}},
         {A::Authenticate{"mdm-enroll", field}}},
        // A sheet without a field label is not answered: nothing could be typed into it.
        {"password sheet without a field",
         {classifierLine("Enter your password to allow this.")},
         {A::Unknown{}}},
    };
    // The case name is streamed because the loop makes every failure point at the same source
    // line.
    for (const auto& c : cases)
        EXPECT_EQ(uamdmApprovalAction(c.lines, classifierProfile), c.expected) << c.name;
}

TEST(MDMScreenClassifier, PressesTheLowestButtonAndTheFirstOfEqualHeight) {
    const NormalizedBox high{0.1, 0.6, 0.1, 0.02};
    const NormalizedBox low{0.7, 0.2, 0.1, 0.02};
    const NormalizedBox lowToo{0.2, 0.2, 0.1, 0.02};
    using A = UAMDMApprovalAction;
    // y counts from the bottom, so the box at 0.2 lies below the one at 0.6 and wins although it
    // is listed second.
    EXPECT_EQ(
        uamdmApprovalAction({classifierLine("Morvane MDM Enrollment"), {"Install", high}, {"Install", low}},
                            classifierProfile),
        (A{A::Install{low}}));
    // Both boxes have y = 0.2. The Install line comes first in the input, so input order alone
    // would pick the other box.
    EXPECT_EQ(
        uamdmApprovalAction({classifierLine("Morvane MDM Enrollment"), {"Install", low}, {"Enroll", lowToo}},
                            classifierProfile),
        (A{A::Install{lowToo}}))
        << "of equal heights the first collected wins, and Enroll captions are collected first";
}

TEST(MDMScreenClassifier, FindsPasswordFieldLabelsAllowingMisreads) {
    struct Case {
        const char* text;
        bool found;
    };
    // Captions are trimmed and compared as a whole, ignoring case. "Pasword" and "Passwort" are
    // each one edit from "password". "pun" would be one edit from "pin", but "pun code" is six
    // away and is rejected.
    const std::vector<Case> cases = {
        {"Password", true},
        {"Passwort", true},
        {"password:", true},
        {"PIN", true},
        {"  Passcode ", true},
        {"Pasword", true},
        {"Passwords and security", false}, // longer than 14 characters
        {"pun code", false},
        {"User Name", false},
        {"", false},
        {"pn", true}, // one misread character of "pin"
    };
    for (const auto& c : cases)
        EXPECT_EQ(passwordFieldBox({classifierLine(c.text)}).has_value(), c.found) << '"' << c.text << '"';

    const NormalizedBox upper{0.3, 0.6, 0.2, 0.03};
    const NormalizedBox lower{0.3, 0.4, 0.2, 0.03};
    // With two matching labels the lower one is taken. The Cancel line is lower still, at 0.1, but
    // it is not a password label and must not be picked.
    EXPECT_EQ(passwordFieldBox({{"Password", upper}, {"Password", lower}, classifierLine("Cancel", 0.1)}),
              lower);
}

TEST(MDMScreenClassifier, NamesSheetsAndStates) {
    struct Case {
        const char* text;
        const char* key;
    };
    // The second text mentions both the certificate and remote management and must still give
    // "certificate-trust", so that check has to come before the one for enrollment. Text that
    // matches none of the known sheets falls through to "generic".
    const std::vector<Case> cases = {
        {"You are making changes to your System Certificate Trust Settings", "certificate-trust"},
        {"System Certificate ... remote management", "certificate-trust"},
        {"Profiles is trying to enroll you in a remote management service", "mdm-enroll"},
        {"System Settings is trying to modify your system settings", "modify-settings"},
        {"Profiles is trying to install a new configuration profile", "profile-install"},
        {"Enter your password", "generic"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authSheetKey(c.text), c.key) << c.text;

    using A = UAMDMApprovalAction;
    // The sheet's key is appended to the label, so different sheets can be told apart in the
    // transcript's state lines. The other labels do not depend on what the action carries, which
    // is why default boxes are enough here.
    EXPECT_EQ(stateLabel({A::Authenticate{"mdm-enroll", {}}}), "authenticate-mdm-enroll");
    EXPECT_EQ(stateLabel({A::OpenEnrollmentProfile{}}), "open-enrollment-profile");
    EXPECT_EQ(stateLabel({A::Install{}}), "install");
    EXPECT_EQ(stateLabel({A::InstallFailed{"x"}}), "install-failed");
    EXPECT_EQ(stateLabel({A::Installed{}}), "installed");
    EXPECT_EQ(stateLabel({A::Unknown{}}), "unknown");
}

TEST(MDMScreenClassifier, CountsSettingsAndEditDistances) {
    // Singular and plural both count, in either case and with spaces around them.
    for (const char* line : {"12 Settings", "1 setting", "  3 settings  "})
        EXPECT_TRUE(isSettingsCountLine(line)) << line;
    // The line must be a number in digits followed by the word and nothing else, otherwise
    // ordinary text about settings would make a listed profile look installed.
    for (const char* line : {"Settings", "two settings", "3 settings available", "3x settings", ""})
        EXPECT_FALSE(isSettingsCountLine(line)) << line;

    // Against an empty string the distance is the length of the other one, since each character
    // has to be inserted or deleted.
    EXPECT_EQ(editDistance("", "abc"), 3);
    EXPECT_EQ(editDistance("abcd", ""), 4);
    // Three edits: k becomes s, e becomes i, and g is added at the end.
    EXPECT_EQ(editDistance("kitten", "sitting"), 3);
    EXPECT_EQ(editDistance("password", "passwort"), 1);
    // Counted in characters, not bytes.
    EXPECT_EQ(editDistance("Install\u2026", "Install."), 1);
}

} // namespace
} // namespace morvane
