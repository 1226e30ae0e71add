#include "Settings/RestoreImageChoice.h"

#include <cstdlib>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Widgets/SettingsControls.h"

namespace morvane::RestoreImageChoice {

namespace {

std::string resolvedDeveloperBetaURL() {
    if (const char* fromEnvironment = std::getenv(std::string(developerBetaURLVariable).c_str())) {
        const std::string_view text(fromEnvironment);
        if (text.starts_with("https://") && text.find_first_of(" \t\r\n") == std::string_view::npos)
            return std::string(text);
    }
    return std::string(defaultDeveloperBetaURL);
}

} // namespace

const std::vector<IPSWChoice>& catalog() {
    static const std::vector<IPSWChoice> entries{
        {std::string(defaultChoiceID), "macOS 27 Developer Beta", resolvedDeveloperBetaURL()},
        {"macos27-publicbeta", "macOS 27 Public Beta", ""},
    };
    return entries;
}

std::optional<IPSWChoice> choice(std::string_view id) {
    for (const IPSWChoice& entry : catalog())
        if (entry.id == id) return entry;
    return std::nullopt;
}

std::string urlFor(std::string_view id) {
    const std::optional<IPSWChoice> entry = choice(id);
    return entry ? entry->url : std::string();
}

void choose(UserDefaults& defaults, const std::string& id) {
    defaults.set(MacVMSettings::restoreImageURLKey, urlFor(id));
}

void reconcile(UserDefaults& defaults) {
    SettingsStore& store = defaults.store();
    for (const std::string_view key :
         {MacVMSettings::basePrebuiltPathKey, MacVMSettings::restoreImagePathKey}) {
        if (!store.value(key)) continue;
        try {
            defaults.remove(key);
        } catch (...) {
            // The engine goes on preferring the old image, as it did before; the next showing
            // tries again.
            logDroppedError(LogCategory::settings, "Could not remove an overriding restore image setting",
                            std::current_exception());
        }
    }
    std::string chosen =
        store.stringValue(MacVMSettings::restoreImageChoiceKey).value_or(std::string(defaultChoiceID));
    if (!choice(chosen)) {
        chosen = std::string(defaultChoiceID);
        writeSetting(defaults, std::string(MacVMSettings::restoreImageChoiceKey), chosen);
    }
    const std::string url = urlFor(chosen);
    if (store.stringValue(MacVMSettings::restoreImageURLKey) != url)
        writeSetting(defaults, std::string(MacVMSettings::restoreImageURLKey), url);
}

} // namespace morvane::RestoreImageChoice
