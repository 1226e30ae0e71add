#pragma once

// What the Control pane shows and which of its controls may be used, decided without a display:
// the credentials it can delete everywhere, the texts of the image check and of the update
// report, and the rules that keep two container operations from running at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"

namespace morvane {

class SettingsStore;

namespace ControlSettingsWording {

// The value of either auth-mode setting that selects the user's own API key.
inline constexpr std::string_view apiKeyMode = "apiKey";

// A credential that waits for the confirmation of its deletion on every device.
struct MeshCredentialDelete {
    CredentialKind kind;
    std::string label; // the words the confirmation's title shows
    bool operator==(const MeshCredentialDelete&) const = default;
};
MeshCredentialDelete claudeSignIn();
MeshCredentialDelete anthropicAPIKey();
MeshCredentialDelete codexSignIn();
MeshCredentialDelete openAIAPIKey();

// "Delete the <label> from every device in your mesh?", "credential" standing in for none.
std::string meshDeleteTitle(const std::optional<MeshCredentialDelete>& pending);
std::string_view meshDeleteMessage();

// Whether an auth mode shows the API-key rows: only the exact stored text "apiKey".
bool usesAPIKey(std::string_view mode);
// A typed key is worth saving once it is not blank.
bool keyDraftSavable(std::string_view draft);

// One line per container whose agent tools were updated, or the advice for when none runs.
std::string updateSummary(const std::vector<AgentCLIUpdateResult>& results);
// What the update report says of the base image, before the summary.
std::string updateAlertPrefix(const ImageUpdateStatus& status, bool autoCheckImageUpdates);
// The whole report, reading the automatic-update setting as it is now.
std::string updateAlertMessage(const ImageUpdateStatus& status, const SettingsStore& settings,
                               const std::vector<AgentCLIUpdateResult>& results);

// The line the Maintenance section shows for the image check, none for `idle` and `unknown`.
struct ImageStatusRow {
    std::string text;
    std::string symbol;
    bool offersUpdate = false; // "Update now" beside it
    bool operator==(const ImageStatusRow&) const = default;
};
std::optional<ImageStatusRow> imageStatusRow(const ImageUpdateStatus& status);

// The container operations under way, and which buttons they leave usable.
struct MaintenanceBusy {
    bool checkingUpdates = false;
    bool reclaiming = false;
    bool restarting = false;
    bool recreating = false;
};
bool checkEnabled(bool serviceOn, const MaintenanceBusy& busy);
bool reclaimEnabled(bool serviceOn, const MaintenanceBusy& busy);
bool restartEnabled(bool serviceOn, const MaintenanceBusy& busy);
bool recreateEnabled(bool serviceOn, const MaintenanceBusy& busy);
// Not gated by the container service: an image already known to be newer can be applied.
bool updateNowEnabled(const MaintenanceBusy& busy);

} // namespace ControlSettingsWording

} // namespace morvane
