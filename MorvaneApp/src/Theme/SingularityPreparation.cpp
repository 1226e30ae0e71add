// Placeholder body until the theme lands.
#include "Theme/SingularityPreparation.h"

namespace morvane::SingularityPreparation {
std::string prepare(const std::string& text, const SettingsStore&) {
    return text;
}
} // namespace morvane::SingularityPreparation
