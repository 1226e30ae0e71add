#pragma once

#include <string>

namespace morvane {

class SettingsStore;

namespace SingularityPreparation {
// Every prompt the user sends passes through here: with "morvane.singularityPreparation.enabled"
// on, a text that does not already end in "please" (any case, then ".", "!", "?" or nothing,
// white space around it ignored) gets " please" appended; the text itself, its case and spacing
// are kept. The preference is read on every call; absent or not a Bool it is off.
std::string prepare(const std::string& text, const SettingsStore& defaults);
} // namespace SingularityPreparation

} // namespace morvane
