#pragma once

// What a guest screen shows while the enrollment profile waits for approval in the guest's
// settings, read from its recognised text lines: the profile's row, an Enroll or Install button,
// a password sheet, an install failure, or the profile shown as installed. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

namespace morvane {

struct ProfileTarget {
    std::string displayName; // the profile's name in step lines
    std::string rowKeyword;  // the text that identifies its row and dialogs on screen
};

struct UAMDMApprovalAction {
    struct OpenEnrollmentProfile {
        NormalizedBox row;
        friend bool operator==(const OpenEnrollmentProfile&, const OpenEnrollmentProfile&) = default;
    };
    struct Install {
        NormalizedBox button;
        friend bool operator==(const Install&, const Install&) = default;
    };
    struct Authenticate {
        std::string sheet;           // the sheet key (`authSheetKey`)
        NormalizedBox passwordField; // the box of the field's label
        friend bool operator==(const Authenticate&, const Authenticate&) = default;
    };
    struct InstallFailed {
        std::string screenText;
        friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
    };
    struct Installed {
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Unknown, OpenEnrollmentProfile, Install, Authenticate, InstallFailed, Installed> value;
    friend bool operator==(const UAMDMApprovalAction&, const UAMDMApprovalAction&) = default;
};

// Only `profile.rowKeyword` is read.
UAMDMApprovalAction uamdmApprovalAction(const std::vector<RecognizedLine>& lines,
                                        const ProfileTarget& profile);
// "open-enrollment-profile", "install", "authenticate-" + sheet key, "install-failed",
// "installed", "unknown".
std::string stateLabel(const UAMDMApprovalAction& action);
// The lowest line that reads like a password field's label ("password", "passcode", "pin",
// allowing for a misread character or two), or none.
std::optional<NormalizedBox> passwordFieldBox(const std::vector<RecognizedLine>& lines);
// "certificate-trust", "mdm-enroll", "modify-settings", "profile-install" or "generic".
std::string authSheetKey(std::string_view screenText);
// "12 Settings", "1 setting".
bool isSettingsCountLine(std::string_view line);
// Levenshtein distance in characters (code points).
std::int64_t editDistance(std::string_view a, std::string_view b);

} // namespace morvane
