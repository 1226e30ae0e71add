#pragma once

// The main window's transient state that the sidebar's rows, headers and menus share with the
// root view: the sidebar's mode and search text, which project or chat a rename alert, a
// delete confirmation or the conversion sheet is open for, which groups are collapsed or
// expanded, and the measured height of one chat row. Menus only set these fields; the root
// view presents what they open and clears them. It lives as long as the window and is never
// stored.
//
// Every field is observed: a whole new value notifies its readers only when it differs from
// the current one, an edit in place (`modify…`) always. Main thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AFMActivityMonitor;
// One token, for the field macros below.
using AFMActivityMonitorPointer = AFMActivityMonitor*;

// The sidebar's top modes, in the switcher's order.
enum class SidebarMode { recents, intelligence, control };

class RootViewState {
public:
    // A chat row's sidebar width from which its menu offers "Delete" among the quick actions.
    static constexpr double narrowSidebarThreshold = 360;
    // A project move without progress for longer than this shows as stalled.
    static constexpr double moveStallSeconds = 45;
    // Chats still listed in a collapsed project.
    static constexpr std::size_t collapsedSessionLimit = 3;
    // The sidebar column's fixed width.
    static constexpr double sidebarFixedWidth = 306;

    RootViewState() = default;
    RootViewState(const RootViewState&) = delete;
    RootViewState& operator=(const RootViewState&) = delete;

    // `activityMonitor` is the window's summary of model work, not owned: none in a window that has
    // no model queues. `startupLoading` holds while the window's start-up task loads what the last
    // run left: the rows that brings are nobody's doing, so they come and go without a transition.
#define MORVANE_ROOT_VIEW_STATE_FIELDS(X)                                                                    \
    X(showingAddProject, ShowingAddProject, bool, false)                                                     \
    X(sidebarMode, SidebarMode, SidebarMode, SidebarMode::recents)                                           \
    X(searchText, SearchText, std::string, {})                                                               \
    X(sessionCardHeight, SessionCardHeight, double, 44)                                                      \
    X(renamingProject, RenamingProject, std::optional<Project>, {})                                          \
    X(renameProjectDraft, RenameProjectDraft, std::string, {})                                               \
    X(deletingProject, DeletingProject, std::optional<Project>, {})                                          \
    X(renamingSession, RenamingSession, std::optional<SessionSummary>, {})                                   \
    X(renameSessionDraft, RenameSessionDraft, std::string, {})                                               \
    X(deletingSession, DeletingSession, std::optional<SessionSummary>, {})                                   \
    X(convertingProject, ConvertingProject, std::optional<Project>, {})                                      \
    X(sidebarWidth, SidebarWidth, double, 0)                                                                 \
    X(expandedArchive, ExpandedArchive, std::set<ProjectID>, {})                                             \
    X(archivedProjectsExpanded, ArchivedProjectsExpanded, bool, false)                                       \
    X(collapsedProjects, CollapsedProjects, std::set<ProjectID>, {})                                         \
    X(promotingProjects, PromotingProjects, std::set<ProjectID>, {})                                         \
    X(activityMonitor, ActivityMonitor, AFMActivityMonitorPointer, nullptr)                                  \
    X(startupLoading, StartupLoading, bool, false)

#define MORVANE_ROOT_VIEW_STATE_ACCESSORS(name, Name, Type, initial)                                         \
    const Type& name() const {                                                                               \
        access(Property::name);                                                                              \
        return name##_;                                                                                      \
    }                                                                                                        \
    void set##Name(Type value) {                                                                             \
        if (valueEquals(value, name##_)) return;                                                             \
        registrar_.willSet(static_cast<ObservationKey>(Property::name));                                     \
        name##_ = std::move(value);                                                                          \
        registrar_.didSet(static_cast<ObservationKey>(Property::name));                                      \
    }                                                                                                        \
    void modify##Name(const std::function<void(Type&)>& change) {                                            \
        registrar_.willSet(static_cast<ObservationKey>(Property::name));                                     \
        change(name##_);                                                                                     \
        registrar_.didSet(static_cast<ObservationKey>(Property::name));                                      \
    }
    MORVANE_ROOT_VIEW_STATE_FIELDS(MORVANE_ROOT_VIEW_STATE_ACCESSORS)
#undef MORVANE_ROOT_VIEW_STATE_ACCESSORS

    // Sets the sidebar mode; the same mode again changes nothing (and so does not animate).
    // Reports whether the mode changed.
    bool selectMode(SidebarMode mode) {
        if (mode == sidebarMode_) return false;
        setSidebarMode(mode);
        return true;
    }

private:
#define MORVANE_ROOT_VIEW_STATE_KEY(name, Name, Type, initial) name,
    enum class Property : ObservationKey {
        MORVANE_ROOT_VIEW_STATE_FIELDS(MORVANE_ROOT_VIEW_STATE_KEY) count
    };
#undef MORVANE_ROOT_VIEW_STATE_KEY

    void access(Property p) const { registrar_.access(static_cast<ObservationKey>(p)); }

    ObservationRegistrar registrar_{static_cast<std::size_t>(Property::count)};
#define MORVANE_ROOT_VIEW_STATE_STORAGE(name, Name, Type, initial) Type name##_ = initial;
    MORVANE_ROOT_VIEW_STATE_FIELDS(MORVANE_ROOT_VIEW_STATE_STORAGE)
#undef MORVANE_ROOT_VIEW_STATE_STORAGE
};

} // namespace morvane
