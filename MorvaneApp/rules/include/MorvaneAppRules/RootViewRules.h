#pragma once

// What the main window decides: which view fills the detail column, the window's title, the
// palette's Control form, the error toast's look and the texts of the rename alerts and the
// delete confirmations. Free of Qt; the root view only draws what these answer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class OpenChat;

namespace RootViewRules {

// The detail column's views, in their order of precedence.
enum class DetailContent { chat, waitingCard, projectPage, remoteProjectPage, dashboard };

struct DetailSelection {
    bool sessionOpen = false;         // the store's openSessionID is set
    bool waitingDispatchOpen = false; // the store's openPendingSpanfield is set
    bool projectOpen = false;         // the store's openProjectID is set
    bool projectIsLocal = false;      // … and names a project of this computer
    bool projectIsRemote = false;     // … and names a known project of another computer
};
DetailContent detailContent(const DetailSelection& selection);
DetailSelection detailSelection(const AppStoreState& state);

// The window's title: the name of the open chat's project (from its record, else from its
// row), else of the open project; "Morvane" when there is none or it has no summary.
inline constexpr std::string_view defaultWindowTitle = "Morvane";
struct TitleInputs {
    std::optional<SessionID> openSessionID;
    std::optional<ProjectID> openSessionProjectID; // of the loaded record of the open chat
    const std::vector<SessionSummary>* summaries = nullptr;
    std::optional<ProjectID> openProjectID;
    std::function<std::optional<std::string>(const ProjectID&)> projectName;
};
std::string windowTitle(const TitleInputs& inputs);
std::string windowTitle(const AppStoreState& state);

// Whether the palette takes its Control form: the context project is a Control project.
bool paletteControlled(const AppStoreState& state, const OpenChat& openChat);

// The error toast: green for a benign message, red otherwise, both at 85 % opacity with white
// text; it clears itself after six seconds unless another message took its place.
inline constexpr std::chrono::seconds toastLifetime{6};
inline constexpr double toastOpacity = 0.85;
struct RGB {
    double red = 0, green = 0, blue = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};
RGB toastFill(bool benign);
std::string_view toastToolTip(bool opensChat);
// A click opens the responsible chat when there is one; the message is cleared either way.
struct ToastClick {
    std::optional<SessionID> open;
    friend bool operator==(const ToastClick&, const ToastClick&) = default;
};
ToastClick toastClick(const std::optional<SessionID>& responsible);
// Whether the wait that began with `waitedFor` may clear what the store shows now.
bool toastExpiryClears(const std::optional<std::string>& shown, const std::string& waitedFor);

// The rename alerts.
inline constexpr std::string_view renameProjectTitle = "Rename project";
inline constexpr std::string_view renameSessionTitle = "Rename chat";
inline constexpr std::string_view renameFieldLabel = "Name";
inline constexpr std::string_view renameButton = "Rename";
inline constexpr std::string_view cancelButton = "Cancel";
// A name of white space and line breaks only renames nothing.
bool nameIsBlank(std::string_view name);

// The delete confirmations: "Delete “name”?" (an empty name while nothing is set).
std::string deleteTitle(std::string_view name);
inline constexpr std::string_view deleteProjectButton = "Delete Project";
inline constexpr std::string_view deleteSessionButton = "Delete Chat";
inline constexpr std::string_view deleteSessionMessage = "Removes the chat with its worktree and branch.";
// A Control project's repository lives in the application's control folder, so deleting it
// deletes its files; any other project's repository is left alone.
std::string_view deleteProjectMessage(bool controlled);
std::string_view deleteProjectMessage(const std::optional<Project>& project);

} // namespace RootViewRules
} // namespace morvane
