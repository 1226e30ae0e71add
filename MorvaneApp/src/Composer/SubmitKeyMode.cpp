// Placeholder bodies until the input field lands.
#include "Composer/SubmitKeyMode.h"

namespace morvane {
SubmitKeyMode submitKeyModeFromStored(const std::optional<std::string>& raw) {
    return raw && *raw == "returnSends" ? SubmitKeyMode::returnSends : SubmitKeyMode::modifierSends;
}
std::string_view rawValue(SubmitKeyMode mode) {
    return mode == SubmitKeyMode::returnSends ? "returnSends" : "modifierSends";
}
std::string_view submitKeyHelp(SubmitKeyMode) {
    return "";
}
std::string_view submitKeyLabel(SubmitKeyMode) {
    return "";
}
} // namespace morvane
