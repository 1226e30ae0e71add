/*
 * Maps credentials, image-check tags, update results and busy flags to finished texts and yes/no
 * answers. The functions keep no state, so a caller has to ask again after its inputs change. The
 * update report is built from two parts: a prefix chosen by the image tag, then a summary of the
 * container results. The button rules read only the service switch and the busy flags passed in.
 */
#include "Settings/ControlSettingsWording.h"

#include <algorithm>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane::ControlSettingsWording {

MeshCredentialDelete claudeSignIn() {
    return {CredentialKind::claudeOAuth(), "Claude sign-in"};
}

MeshCredentialDelete anthropicAPIKey() {
    return {CredentialKind::anthropicAPIKey(), "Anthropic API key"};
}

MeshCredentialDelete codexSignIn() {
    return {CredentialKind::codexAuth(), "Codex sign-in"};
}

MeshCredentialDelete openAIAPIKey() {
    return {CredentialKind::openAIAPIKey(), "OpenAI API key"};
}

// With the Codex sign-in pending this gives "Delete the Codex sign-in from every device in your
// mesh?", so a label has to read well after "Delete the".
std::string meshDeleteTitle(const std::optional<MeshCredentialDelete>& pending) {
    return "Delete the " + (pending ? pending->label : std::string("credential")) +
           " from every device in your mesh?";
}

std::string_view meshDeleteMessage() {
    return "This computer, your other computers, cloud runners, and phones all drop it. A tombstone keeps "
           "any "
           "offline device from bringing it back; signing in again (or saving a new key) re-enables the "
           "provider everywhere.";
}

bool usesAPIKey(std::string_view mode) {
    return mode == apiKeyMode;
}

// An empty draft gives false, because any_of finds nothing in it. Nothing is trimmed here: " k "
// counts as savable with its spaces still on.
bool keyDraftSavable(std::string_view draft) {
    return std::any_of(draft.begin(), draft.end(), [](char c) {
        return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
    });
}

std::string updateSummary(const std::vector<AgentCLIUpdateResult>& results) {
    if (results.empty())
        return "No running control container to update. Start a control chat (or use Force re-creation to "
               "rebuild the base image), then try again.";
    std::string text;
    for (const AgentCLIUpdateResult& result : results) {
        // The blank line goes before every entry but the first, so the text neither starts nor
        // ends with one. A success "a" with detail "ok" and a failure "b" without detail give "✓
        // a", "ok", an empty line, "✗ b".
        if (!text.empty()) text += "\n\n";
        text += result.success ? "\u2713 " : "\u2717 ";
        text += result.container;
        if (!result.detail.empty()) text += "\n" + result.detail;
    }
    return text;
}

std::string updateAlertPrefix(const ImageUpdateStatus& status, bool autoCheckImageUpdates) {
    const std::string_view tag = status.tag();
    if (tag == "upToDate") return "Base image: up to date.\n\n";
    if (tag == "updateAvailable")
        return autoCheckImageUpdates
                   ? "Base image: a newer version is available \u2014 the next sandbox to start picks it up "
                     "automatically, or apply it now with Update now / Force re-creation.\n\n"
                   : "Base image: a newer version is available \u2014 apply it with Update now / Force "
                     "re-creation.\n\n";
    if (tag == "notInstalled") return "Base image: not downloaded yet.\n\n";
    if (tag == "unknown") return "Base image: couldn't check (offline or registry unreachable).\n\n";
    // Tags not listed above, such as "checking", add nothing, so the report then starts with the
    // summary.
    return {};
}

std::string updateAlertMessage(const ImageUpdateStatus& status, const SettingsStore& settings,
                               const std::vector<AgentCLIUpdateResult>& results) {
    return updateAlertPrefix(status, ContainerServiceSettings::autoCheckImageUpdates(settings)) +
           updateSummary(results);
}

std::optional<ImageStatusRow> imageStatusRow(const ImageUpdateStatus& status) {
    const std::string_view tag = status.tag();
    if (tag == "checking")
        return ImageStatusRow{"Checking for image updates\u2026", "arrow.triangle.2.circlepath"};
    if (tag == "upToDate") return ImageStatusRow{"Sandbox image is up to date", "checkmark.circle"};
    if (tag == "notInstalled") return ImageStatusRow{"Sandbox image not downloaded yet", "arrow.down.circle"};
    if (tag == "updateAvailable")
        return ImageStatusRow{"A newer sandbox image is available", "shippingbox", true};
    // "unknown" gets no row here, although updateAlertPrefix() does have a sentence for it.
    return std::nullopt;
}

bool checkEnabled(bool serviceOn, const MaintenanceBusy& busy) {
    return serviceOn && !busy.checkingUpdates;
}

bool reclaimEnabled(bool serviceOn, const MaintenanceBusy& busy) {
    return serviceOn && !busy.reclaiming;
}

// Restarting and recreating block each other: with either flag set, both buttons are off. Checking
// and reclaiming block only themselves.
bool restartEnabled(bool serviceOn, const MaintenanceBusy& busy) {
    return serviceOn && !busy.restarting && !busy.recreating;
}

bool recreateEnabled(bool serviceOn, const MaintenanceBusy& busy) {
    return serviceOn && !busy.recreating && !busy.restarting;
}

bool updateNowEnabled(const MaintenanceBusy& busy) {
    return !busy.recreating && !busy.restarting;
}

} // namespace morvane::ControlSettingsWording
