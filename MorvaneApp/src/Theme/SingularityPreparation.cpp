/*
 * Adds a closing "please" to a text when the setting is on and the text doesn't already end with
 * one.
 */
#include "Theme/SingularityPreparation.h"

#include <array>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"
#include "Theme/ThemePreferences.h"

namespace morvane::SingularityPreparation {

namespace {
bool endsWith(std::string_view text, std::string_view ending) {
    // The size check must come first: a longer ending would wrap the subtraction and make substr
    // throw.
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

bool alreadyPolite(const std::string& text) {
    // Trimming and lower case serve the comparison only, so "Go, PLEASE! " matches and is returned
    // untouched.
    const std::string t = text::lowercased(text::trimmed(text));
    static constexpr std::array<std::string_view, 4> endings{"please", "please.", "please!", "please?"};
    for (std::string_view ending : endings)
        if (endsWith(t, ending)) return true;
    return false;
}
} // namespace

std::string prepare(const std::string& text, const SettingsStore& defaults) {
    // A setting with no value counts as off.
    if (!defaults.boolValue(ThemeKeys::singularityPreparation).value_or(false)) return text;
    if (alreadyPolite(text)) return text;
    return text + " please";
}

} // namespace morvane::SingularityPreparation
