/*
 * Picks what the root window shows from the app state: the detail page, the window title, the
 * toast's look and life, and the wording of delete questions. Page and title are each made in two
 * steps: the state is first boiled down to a small value, and a second function decides from what
 * it is handed, so the decision needs no store. An open session comes before an open project in
 * both.
 */
#include "MorvaneAppRules/RootViewRules.h"

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::RootViewRules {

// The order of the tests is the rank: an open session hides a waiting dispatch, which hides a
// project. A project that is open but neither local nor remote falls through to the dashboard.
DetailContent detailContent(const DetailSelection& s) {
    if (s.sessionOpen) return DetailContent::chat;
    if (s.waitingDispatchOpen) return DetailContent::waitingCard;
    if (s.projectOpen && s.projectIsLocal) return DetailContent::projectPage;
    if (s.projectOpen && s.projectIsRemote) return DetailContent::remoteProjectPage;
    return DetailContent::dashboard;
}

DetailSelection detailSelection(const AppStoreState& state) {
    DetailSelection s;
    s.sessionOpen = state.openSessionID().has_value();
    s.waitingDispatchOpen = state.openPendingSpanfield().has_value();
    if (const std::optional<ProjectID>& id = state.openProjectID()) {
        s.projectOpen = true;
        s.projectIsLocal = resolvedProject(state, *id).has_value();
        // A project found locally is not looked up as a summary, so at most one of the two flags
        // is set.
        if (!s.projectIsLocal) {
            const std::optional<ProjectSummary> summary = projectSummary(state, *id);
            s.projectIsRemote = summary && summary->hostID.has_value();
        }
    }
    return s;
}

std::string windowTitle(const TitleInputs& in) {
    std::optional<ProjectID> project;
    // An open session decides alone: when its project cannot be found the title is the default
    // one, even if a project is open.
    if (in.openSessionID) {
        if (in.openSessionProjectID) {
            project = in.openSessionProjectID;
        } else if (in.summaries) {
            for (const SessionSummary& row : *in.summaries)
                if (row.id == *in.openSessionID) {
                    project = row.projectID;
                    break;
                }
        }
    } else {
        project = in.openProjectID;
    }
    if (!project || !in.projectName) return std::string(defaultWindowTitle);
    return in.projectName(*project).value_or(std::string(defaultWindowTitle));
}

std::string windowTitle(const AppStoreState& state) {
    TitleInputs in;
    in.openSessionID = state.openSessionID();
    if (in.openSessionID) {
        const std::optional<Session>& open = state.openSession();
        // The loaded session is asked first; until it is there, its summary row tells the project.
        // The pointer set here and the state caught by reference below serve only the call at the
        // end.
        if (open)
            in.openSessionProjectID = open->projectID;
        else
            in.summaries = &state.summaries();
    }
    in.openProjectID = state.openProjectID();
    in.projectName = [&state](const ProjectID& id) -> std::optional<std::string> {
        const std::optional<ProjectSummary> summary = projectSummary(state, id);
        if (!summary) return std::nullopt;
        return summary->name;
    };
    return windowTitle(in);
}

bool paletteControlled(const AppStoreState& state, const OpenChat& openChat) {
    const std::optional<ProjectID> context = openChat.contextProjectID();
    if (!context) return false;
    const std::optional<ProjectSummary> summary = projectSummary(state, *context);
    return summary && summary->isMorvaneControlled;
}

RGB toastFill(bool benign) {
    return benign ? RGB{0.20, 0.78, 0.35} : RGB{1.0, 0.23, 0.19};
}

std::string_view toastToolTip(bool opensChat) {
    return opensChat ? "Click to open the responsible chat" : "Click to dismiss";
}

ToastClick toastClick(const std::optional<SessionID>& responsible) {
    return ToastClick{responsible};
}

bool toastExpiryClears(const std::optional<std::string>& shown, const std::string& waitedFor) {
    // A wait started for toast A must not clear a toast B that has replaced it. Toasts are told
    // apart by their text only.
    return shown && *shown == waitedFor;
}

bool nameIsBlank(std::string_view name) {
    return text::trimmed(name).empty();
}

std::string deleteTitle(std::string_view name) {
    return "Delete \u201C" + std::string(name) + "\u201D?";
}

std::string_view deleteProjectMessage(bool controlled) {
    return controlled ? "Removes the project and all its chats, worktrees, and branches. Because this is a "
                        "Morvane Control project, its files are permanently deleted from disk."
                      : "Removes the project and all its chats, worktrees, and branches. Your repository "
                        "itself is not affected.";
}

std::string_view deleteProjectMessage(const std::optional<Project>& project) {
    // No project reads as one that is not controlled.
    return deleteProjectMessage(project && ProjectCloner::isControlled(project->rootPath));
}

} // namespace morvane::RootViewRules
