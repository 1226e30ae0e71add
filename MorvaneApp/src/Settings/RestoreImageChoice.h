#pragma once

// Which macOS release the macOS base image is installed from: a short built-in catalogue, the
// lookup of a stored choice, and the repair the Virtual Machines pane runs each time it comes on
// screen so that the download address the engine reads always follows the chosen entry. Free of
// widgets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class UserDefaults;

struct IPSWChoice {
    std::string id;    // stored under "morvane.macvm.restoreImageChoice"
    std::string label; // shown in the picker
    std::string url;   // the restore image's download address; empty when the entry names none
    friend bool operator==(const IPSWChoice&, const IPSWChoice&) = default;
};

namespace RestoreImageChoice {

inline constexpr std::string_view defaultChoiceID = "macos27-devbeta";
// Where the developer-beta image is downloaded from; the variable, when it holds an https
// address, replaces the built-in one (a mirror, or a stand-in in tests).
inline constexpr std::string_view developerBetaURLVariable = "MORVANE_MACOS27_DEVBETA_RESTORE_URL";
inline constexpr std::string_view defaultDeveloperBetaURL =
    "https://updates.cdn-apple.com/2026SummerSeed/fullrestores/UniversalMac_27.0_26A5388g_Restore.ipsw";

// The entries in picker order; built once.
const std::vector<IPSWChoice>& catalog();
// The first entry whose id is exactly `id` (letter case counts).
std::optional<IPSWChoice> choice(std::string_view id);
// The address stored for a choice: the entry's, or empty for an id the catalogue does not know.
std::string urlFor(std::string_view id);

// The user picked `id` in the picker: the address follows it. Raises when the store could not
// keep the address.
void choose(UserDefaults& defaults, const std::string& id);
// Removes the older settings that would override the choice (a prebuilt base, a local restore
// image), puts back the default for a choice the catalogue does not know, and rewrites the
// address from the catalogue.
void reconcile(UserDefaults& defaults);

} // namespace RestoreImageChoice

} // namespace morvane
