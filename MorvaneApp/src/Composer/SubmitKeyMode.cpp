/*
 * Maps the submit-key setting to a mode and the mode to its stored text, its help and label, and
 * the decision whether a Return press sends.
 */
#include "Composer/SubmitKeyMode.h"

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

SubmitKeyMode submitKeyModeFromStored(const std::optional<std::string>& raw) {
    return raw && *raw == "returnSends" ? SubmitKeyMode::returnSends : SubmitKeyMode::modifierSends;
}

SubmitKeyMode storedSubmitKeyMode(const SettingsStore& settings) {
    return submitKeyModeFromStored(settings.stringValue(submitKeySettingKey));
}

std::string_view rawValue(SubmitKeyMode mode) {
    // The returnSends spelling must match the one submitKeyModeFromStored compares with, or a
    // saved choice would read back as modifierSends.
    return mode == SubmitKeyMode::returnSends ? "returnSends" : "modifierSends";
}

std::string_view submitKeyHelp(SubmitKeyMode mode) {
    return mode == SubmitKeyMode::returnSends
               ? "Press Return to send. Shift+Return adds a new line."
               : "Press Ctrl+Return to send. Return and Shift+Return add a new line.";
}

std::string_view submitKeyLabel(SubmitKeyMode mode) {
    return mode == SubmitKeyMode::returnSends ? "Return" : "Ctrl + Return";
}

bool returnKeySubmits(SubmitKeyMode mode, bool shift, bool control) {
    // Shift plays no part in this mode: Ctrl+Shift+Return sends, Shift+Return does not.
    if (mode == SubmitKeyMode::modifierSends) return control;
    // Shift alone is the new-line chord; with Ctrl it sends (flagged for the host).
    return !shift || control;
}

} // namespace morvane
