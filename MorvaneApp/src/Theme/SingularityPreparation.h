#pragma once

#include <string>

namespace morvane {

class SettingsStore;

namespace SingularityPreparation {
// Every prompt the user sends passes through here: with "morvane.singularityPreparation.enabled"
// on, a text that does not already end in "please" gets " please" appended.
std::string prepare(const std::string& text, const SettingsStore& defaults);
} // namespace SingularityPreparation

} // namespace morvane
