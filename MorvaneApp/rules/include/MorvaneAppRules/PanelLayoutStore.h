#pragma once

// The owner of the chat workspace's panel arrangement: the working layout the workspace shows,
// the layouts the user saved under a name, the default among them, and the state that shows
// the VM Monitor panel by itself. Every change goes through here and is written through to the
// user's defaults at once, so the arrangement survives a restart:
//   "morvane.panels.working"   text: the working layout's JSON object
//   "morvane.panels.saved"     text: a JSON array of the saved layouts, in the order first saved
//   "morvane.panels.defaultID" text: the default layout's id; absent when there is none
// A value of another type reads as absent.
//
// One operation writes each key it changes once (a settings file syncs and renames on every
// write). A write that fails leaves the layouts as they are in memory, logs one line and
// reports nothing; so does a value that has no JSON form, which leaves its key as it was.
//
// The saved list is read entry by entry: an entry that is no readable layout is kept as
// written and goes back after the readable ones whenever the list is written, and a stored
// value that is no JSON array text is copied to "morvane.panels.saved.unreadable" before the
// list is first written over. One bad layout never empties the list.
//
// Observed properties (working, saved, defaultLayoutID, autoVMMonitorID, vmMonitorDismissed)
// notify their readers on change: a whole new value only when it differs from the current
// one, an edit in place always. Main thread only, like the views that call it; nothing here
// waits or throws.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class PanelLayoutStore {
public:
    static constexpr std::string_view workingKey = "morvane.panels.working";
    static constexpr std::string_view savedKey = "morvane.panels.saved";
    static constexpr std::string_view defaultIDKey = "morvane.panels.defaultID";
    static constexpr std::string_view savedUnreadableKey = "morvane.panels.saved.unreadable";

    // Loads the stored state and writes nothing: the stored working layout; else, with a
    // default id that names a saved layout, a new "Working" layout with that layout's panels
    // and sizes; else PanelLayout::empty(). A default id that names no saved layout is kept.
    explicit PanelLayoutStore(SettingsStore& defaults);
    PanelLayoutStore(const PanelLayoutStore&) = delete;
    PanelLayoutStore& operator=(const PanelLayoutStore&) = delete;

    const PanelLayout& working() const;
    // Assigns the whole working layout without writing it (persistWorking() writes).
    void setWorking(PanelLayout layout);
    // One step of a resize drag: the width of the left or right column, or the height of the
    // bottom row, changed in place without writing; persistWorking() when the drag ends.
    void setWorkingSize(PanelSlot slot, double size);

    const std::vector<PanelLayout>& saved() const;
    const std::optional<PanelLayoutID>& defaultLayoutID() const;

    // Set when a VM Monitor panel is closed; while set, autoRevealVMMonitor() adds nothing. The
    // root view clears it whenever the open chat changes.
    bool vmMonitorDismissed() const;
    void setVMMonitorDismissed(bool dismissed);
    // The VM Monitor panel autoRevealVMMonitor() added, until it is removed.
    const std::optional<PanelInstanceID>& autoVMMonitorID() const;
    // Whether any region of the working layout holds a VM Monitor.
    bool hasVMMonitor() const;

    // Appends a new panel of the kind at the end of the region; kinds may repeat.
    void add(PanelKind kind, PanelSlot slot);
    // Moves the dragged panel (the last region holding its id wins, its own kind kept) or, when
    // no region holds it or the drag has no id, a new panel of the drag's kind, into the region
    // at `index` among the panels left there (clamped; none: the end). Widths stay.
    void drop(PanelDrag drag, PanelSlot slot, std::optional<std::ptrdiff_t> index = std::nullopt);
    // Closes the panel wherever it is; closing a VM Monitor sets vmMonitorDismissed. The working
    // layout is written even when no panel had the id.
    void remove(PanelInstanceID id);
    // A new "Working" layout with a fresh id and the given layout's panels (ids kept) and sizes.
    void apply(const PanelLayout& layout);
    // PanelLayout::empty() becomes the working layout; written even when it already was.
    void clearPanels();

    // The working layout saved under the trimmed name: over the first saved layout whose name
    // matches with letter case ignored (its id kept, the name as typed now), else appended with
    // a fresh id. A blank name does nothing. The working layout itself stays as it is.
    void saveWorking(std::string_view name);
    // Renames the saved layout to the trimmed name; a blank name or an unknown id does nothing.
    void renameSaved(PanelLayoutID id, std::string_view name);
    // Removes the saved layout, and the default with it when it was the default; the list is
    // written even when no layout had the id. The working layout stays.
    void deleteSaved(PanelLayoutID id);
    void setDefault(std::optional<PanelLayoutID> id);
    // Whether each region of the layout holds the same kinds in the same order as the working
    // layout's; ids, names and sizes aside.
    bool matchesWorking(const PanelLayout& layout) const;

    // Makes sure an Editor shows: nothing when the left or right column has one; else the first
    // one of the bottom row moves to the end of the right column; else a new one goes to the
    // side opposite the given file explorer (the right side when there is none, or it is in the
    // bottom row or nowhere).
    void revealEditor(std::optional<PanelInstanceID> explorer);
    // At the user's request: clears vmMonitorDismissed and appends a VM Monitor to the right
    // column when none shows.
    void revealVMMonitor();
    // Appends a VM Monitor to the right column and remembers it, unless one shows or the user
    // dismissed one.
    void autoRevealVMMonitor();
    // Clears vmMonitorDismissed and removes the VM Monitor autoRevealVMMonitor() added, wherever
    // it is now (which sets the flag again).
    void autoCloseVMMonitor();

    void persistWorking();

    // Ids and drags are taken by value: a caller may well pass one that lives in the store
    // (`remove(*autoVMMonitorID())`, `deleteSaved(saved()[0].id)`), which the operation changes.

private:
    enum class Property : ObservationKey {
        working,
        saved,
        defaultLayoutID,
        autoVMMonitorID,
        vmMonitorDismissed
    };
    static constexpr std::size_t propertyCount = 5;

    void access(Property p) const;
    void notify(Property p) const;
    // Edits the working layout's regions in place, notifies, and writes once.
    template <class Change> void modify(Change&& change);
    void persistSaved();
    void persistDefault();
    // Writes and reports whether the value was kept; a failure is logged.
    bool write(std::string_view key, SettingsStore::Value value);
    bool removeKey(std::string_view key);
    void setAutoVMMonitorID(std::optional<PanelInstanceID> id);

    SettingsStore& defaults_;
    ObservationRegistrar registrar_{propertyCount};
    PanelLayout working_;
    std::vector<PanelLayout> saved_;
    // The stored entries of the saved list that read as no layout, as they were written.
    std::vector<std::string> unreadableSaved_;
    // The stored saved-list value that is no JSON array text, until it is copied aside.
    std::optional<SettingsStore::Value> savedValueToKeepAside_;
    std::optional<PanelLayoutID> defaultLayoutID_;
    std::optional<PanelInstanceID> autoVMMonitorID_;
    bool vmMonitorDismissed_ = false;
};

} // namespace morvane
