/*
 * Keeps the working panel layout, the saved layouts and the default choice in memory and writes
 * changes through to the settings. Reads go through accessors that register with the observation
 * registrar, and changes notify it, so observers can follow each property separately. Panel edits
 * pass through modify, which changes, notifies and then persists. Settings errors during a write
 * are logged, not thrown, and the state in memory stands.
 */
#include "MorvaneAppRules/PanelLayoutStore.h"

#include <algorithm>
#include <utility>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr auto allSlots = allCases<PanelSlot>();

bool holdsKind(const std::vector<PanelInstance>& column, PanelKind kind) {
    return std::any_of(column.begin(), column.end(),
                       [kind](const PanelInstance& p) { return p.kind == kind; });
}

bool holdsID(const std::vector<PanelInstance>& column, const PanelInstanceID& id) {
    return std::any_of(column.begin(), column.end(), [&id](const PanelInstance& p) { return p.id == id; });
}

// The layout with its panels and sizes under a new identity.
PanelLayout workingCopy(const PanelLayout& layout) {
    PanelLayout copy = layout;
    // A new identity keeps the working layout separate from the saved one it came from, so editing
    // it does not change that one.
    copy.id = PanelLayoutID::random();
    copy.name = "Working";
    return copy;
}

std::vector<PanelKind> kinds(const std::vector<PanelInstance>& column) {
    std::vector<PanelKind> out;
    out.reserve(column.size());
    for (const PanelInstance& panel : column)
        out.push_back(panel.kind);
    return out;
}

} // namespace

PanelLayoutStore::PanelLayoutStore(SettingsStore& defaults) : defaults_(defaults) {
    if (auto stored = defaults_.value(savedKey)) {
        // A stored value that is not a string takes the same path as text that cannot be read: it
        // is kept aside.
        const std::string* text = std::get_if<std::string>(&*stored);
        auto reading = text ? readSavedLayouts(*text) : std::nullopt;
        if (reading) {
            saved_ = std::move(reading->layouts);
            unreadableSaved_ = std::move(reading->unreadableEntries);
        } else {
            // Held until persistSaved first replaces the stored value. Loading itself writes
            // nothing.
            savedValueToKeepAside_ = std::move(*stored);
        }
    }
    // An id that does not parse leaves no default.
    if (auto text = defaults_.stringValue(defaultIDKey)) defaultLayoutID_ = PanelLayoutID::parse(*text);

    // The last working layout wins over the default one. An unreadable working layout falls
    // through to the default, and without a matching saved layout to the empty one.
    if (auto text = defaults_.stringValue(workingKey)) {
        if (auto layout = readPanelLayout(*text)) {
            working_ = std::move(*layout);
            return;
        }
    }
    if (defaultLayoutID_) {
        auto it = std::find_if(saved_.begin(), saved_.end(),
                               [this](const PanelLayout& l) { return l.id == *defaultLayoutID_; });
        if (it != saved_.end()) {
            working_ = workingCopy(*it);
            return;
        }
    }
    working_ = PanelLayout::empty();
}

void PanelLayoutStore::access(Property p) const {
    registrar_.access(static_cast<ObservationKey>(p));
}

void PanelLayoutStore::notify(Property p) const {
    registrar_.willSet(static_cast<ObservationKey>(p));
    registrar_.didSet(static_cast<ObservationKey>(p));
}

// --- Properties ---

const PanelLayout& PanelLayoutStore::working() const {
    access(Property::working);
    return working_;
}

void PanelLayoutStore::setWorking(PanelLayout layout) {
    if (layout == working_) return;
    working_ = std::move(layout);
    notify(Property::working);
}

// Does not write to the settings. The size is stored when persistWorking next runs, as it does
// after modify, apply and clearPanels.
void PanelLayoutStore::setWorkingSize(PanelSlot slot, double size) {
    switch (slot) {
    case PanelSlot::left:
        working_.leftWidth = size;
        break;
    case PanelSlot::right:
        working_.rightWidth = size;
        break;
    case PanelSlot::bottom:
        working_.bottomHeight = size;
        break;
    }
    notify(Property::working);
}

const std::vector<PanelLayout>& PanelLayoutStore::saved() const {
    access(Property::saved);
    return saved_;
}

const std::optional<PanelLayoutID>& PanelLayoutStore::defaultLayoutID() const {
    access(Property::defaultLayoutID);
    return defaultLayoutID_;
}

bool PanelLayoutStore::vmMonitorDismissed() const {
    access(Property::vmMonitorDismissed);
    return vmMonitorDismissed_;
}

void PanelLayoutStore::setVMMonitorDismissed(bool dismissed) {
    if (dismissed == vmMonitorDismissed_) return;
    vmMonitorDismissed_ = dismissed;
    notify(Property::vmMonitorDismissed);
}

const std::optional<PanelInstanceID>& PanelLayoutStore::autoVMMonitorID() const {
    access(Property::autoVMMonitorID);
    return autoVMMonitorID_;
}

void PanelLayoutStore::setAutoVMMonitorID(std::optional<PanelInstanceID> id) {
    if (id == autoVMMonitorID_) return;
    autoVMMonitorID_ = std::move(id);
    notify(Property::autoVMMonitorID);
}

bool PanelLayoutStore::hasVMMonitor() const {
    // Reading through working() registers the access, so an observer of this answer is told when
    // the panels change.
    const PanelLayout& layout = working();
    return std::any_of(allSlots.begin(), allSlots.end(),
                       [&](PanelSlot slot) { return holdsKind(layout.column(slot), PanelKind::vmMonitor); });
}

// --- Panels ---

template <class Change> void PanelLayoutStore::modify(Change&& change) {
    // One call makes one notification and one write, however many columns the change touches.
    change(working_);
    notify(Property::working);
    persistWorking();
}

void PanelLayoutStore::add(PanelKind kind, PanelSlot slot) {
    modify([&](PanelLayout& layout) { layout.column(slot).push_back(PanelInstance::make(kind)); });
}

void PanelLayoutStore::drop(PanelDrag drag, PanelSlot slot, std::optional<std::ptrdiff_t> index) {
    // One write for the whole move: taking the panel out and putting it in are one change of
    // the stored layout.
    modify([&](PanelLayout& layout) {
        // Used as it is for a drag without an id, and for one whose panel is no longer in the
        // layout.
        PanelInstance moving = PanelInstance::make(drag.kind);
        if (drag.instanceID) {
            const PanelInstanceID& id = *drag.instanceID;
            for (PanelSlot from : allSlots) {
                auto& column = layout.column(from);
                auto it = std::find_if(column.begin(), column.end(),
                                       [&](const PanelInstance& p) { return p.id == id; });
                // The stored panel replaces the fresh one, so a moved panel keeps its id, and its
                // own kind wins over the one in the drag.
                if (it != column.end()) moving = *it;
            }
            for (PanelSlot from : allSlots)
                std::erase_if(layout.column(from), [&](const PanelInstance& p) { return p.id == id; });
        }
        // The index applies to the column after the panel was taken out. Moving A to index 2 of
        // [A, B, C] first leaves [B, C], then gives [B, C, A]. Larger indexes are clamped to the
        // end and negative ones to the front; no index appends.
        auto& target = layout.column(slot);
        const auto length = static_cast<std::ptrdiff_t>(target.size());
        const std::ptrdiff_t position = index ? std::clamp<std::ptrdiff_t>(*index, 0, length) : length;
        target.insert(target.begin() + position, std::move(moving));
    });
}

// The id is taken by value because autoCloseVMMonitor passes the contents of autoVMMonitorID_,
// which is reset below before the id is used for the last time.
void PanelLayoutStore::remove(PanelInstanceID id) {
    // Has to be asked before the panel is erased, since its kind is read from the layout.
    const bool closesVMMonitor = std::any_of(allSlots.begin(), allSlots.end(), [&](PanelSlot slot) {
        const auto& column = working_.column(slot);
        return std::any_of(column.begin(), column.end(), [&](const PanelInstance& p) {
            return p.id == id && p.kind == PanelKind::vmMonitor;
        });
    });
    // While this is set, autoRevealVMMonitor adds nothing.
    if (closesVMMonitor) setVMMonitorDismissed(true);
    if (autoVMMonitorID_ == id) setAutoVMMonitorID(std::nullopt);
    modify([&](PanelLayout& layout) {
        for (PanelSlot slot : allSlots)
            std::erase_if(layout.column(slot), [&](const PanelInstance& p) { return p.id == id; });
    });
}

void PanelLayoutStore::apply(const PanelLayout& layout) {
    setWorking(workingCopy(layout));
    persistWorking();
}

void PanelLayoutStore::clearPanels() {
    // Besides dropping the panels, this puts the sizes back to those of the empty layout: 280, 280
    // and 240.
    setWorking(PanelLayout::empty());
    persistWorking();
}

// --- Saved layouts ---

void PanelLayoutStore::saveWorking(std::string_view name) {
    const std::string trimmed = text::trimmed(name);
    if (trimmed.empty()) return;
    // Names match without regard to case: saving as "Review" replaces a layout called "review",
    // which then takes the new spelling.
    const std::string folded = text::lowercased(trimmed);
    auto it = std::find_if(saved_.begin(), saved_.end(),
                           [&](const PanelLayout& l) { return text::lowercased(l.name) == folded; });
    PanelLayout copy = working_;
    copy.name = trimmed;
    if (it != saved_.end()) {
        // Keeping the id lets a default choice that points at this layout stay valid.
        copy.id = it->id;
        *it = std::move(copy);
    } else {
        copy.id = PanelLayoutID::random();
        saved_.push_back(std::move(copy));
    }
    notify(Property::saved);
    persistSaved();
}

void PanelLayoutStore::renameSaved(PanelLayoutID id, std::string_view name) {
    std::string trimmed = text::trimmed(name);
    // A blank name, or an id not among the saved layouts, leaves everything as it was.
    if (trimmed.empty()) return;
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const PanelLayout& l) { return l.id == id; });
    if (it == saved_.end()) return;
    it->name = std::move(trimmed);
    notify(Property::saved);
    persistSaved();
}

// The id is a copy, so it survives the erase even when the caller passed the id held by the layout
// being deleted.
void PanelLayoutStore::deleteSaved(PanelLayoutID id) {
    std::erase_if(saved_, [&](const PanelLayout& l) { return l.id == id; });
    notify(Property::saved);
    // The default goes along with its layout; otherwise the stored default would name a layout
    // that no longer exists.
    if (defaultLayoutID_ == id) {
        defaultLayoutID_.reset();
        notify(Property::defaultLayoutID);
        persistDefault();
    }
    persistSaved();
}

void PanelLayoutStore::setDefault(std::optional<PanelLayoutID> id) {
    if (id != defaultLayoutID_) {
        defaultLayoutID_ = std::move(id);
        notify(Property::defaultLayoutID);
    }
    // Runs even when the choice is unchanged, so choosing it again repeats a write that failed
    // before.
    persistDefault();
}

// Compares the kinds in each column, in order, and ignores ids, names and sizes. Ids could not
// serve, since workingCopy gives the layout a new one. Files above Editor does not match Editor
// above Files.
bool PanelLayoutStore::matchesWorking(const PanelLayout& layout) const {
    const PanelLayout& current = working();
    return std::all_of(allSlots.begin(), allSlots.end(), [&](PanelSlot slot) {
        return kinds(layout.column(slot)) == kinds(current.column(slot));
    });
}

// --- Revealing panels ---

void PanelLayoutStore::revealEditor(std::optional<PanelInstanceID> explorer) {
    // An editor in a side column is enough. One in the bottom row is moved to the right column
    // instead of a second being added.
    if (holdsKind(working_.left, PanelKind::editor) || holdsKind(working_.right, PanelKind::editor)) return;
    auto inBottom = std::find_if(working_.bottom.begin(), working_.bottom.end(),
                                 [](const PanelInstance& p) { return p.kind == PanelKind::editor; });
    if (inBottom != working_.bottom.end()) {
        // The drag holds its own copy of the id, so it does not depend on the iterator, which drop
        // invalidates when it erases the panel.
        drop(PanelDrag{inBottom->id, PanelKind::editor}, PanelSlot::right);
        return;
    }
    PanelSlot side = PanelSlot::right;
    // The editor goes opposite the explorer: left when the explorer is in the right column, and
    // right when it is on the left, in the bottom row, unknown or not given.
    if (explorer && !holdsID(working_.left, *explorer) && holdsID(working_.right, *explorer))
        side = PanelSlot::left;
    add(PanelKind::editor, side);
}

void PanelLayoutStore::revealVMMonitor() {
    setVMMonitorDismissed(false);
    if (hasVMMonitor()) return;
    // autoVMMonitorID_ is not set here, so autoCloseVMMonitor leaves a monitor opened this way
    // alone.
    modify([](PanelLayout& layout) { layout.right.push_back(PanelInstance::make(PanelKind::vmMonitor)); });
}

void PanelLayoutStore::autoRevealVMMonitor() {
    if (vmMonitorDismissed_ || hasVMMonitor()) return;
    PanelInstance monitor = PanelInstance::make(PanelKind::vmMonitor);
    // Copied before the panel is moved into the layout, because it is needed afterwards to mark
    // the panel as opened automatically.
    const PanelInstanceID id = monitor.id;
    modify([&](PanelLayout& layout) { layout.right.push_back(std::move(monitor)); });
    setAutoVMMonitorID(id);
}

void PanelLayoutStore::autoCloseVMMonitor() {
    setVMMonitorDismissed(false);
    if (autoVMMonitorID_) remove(*autoVMMonitorID_);
}

// --- Writing through ---

void PanelLayoutStore::persistWorking() {
    auto text = jsonText(working_);
    if (!text) {
        logError(LogCategory::settings,
                 "The working panel layout has no JSON form; morvane.panels.working is left as it was");
        return;
    }
    write(workingKey, std::move(*text));
}

void PanelLayoutStore::persistSaved() {
    // Encoding comes before any write, so a layout without a JSON form leaves both stored keys
    // untouched.
    auto text = savedLayoutsJSON(saved_, unreadableSaved_);
    if (!text) {
        logError(LogCategory::settings,
                 "A saved panel layout has no JSON form; morvane.panels.saved is left as it was");
        return;
    }
    // What could not be read stays somewhere a person can find it before it is written over.
    if (savedValueToKeepAside_) {
        // If the copy cannot be stored, the original is not overwritten. The value stays in
        // memory, and the next persistSaved tries again.
        if (!write(savedUnreadableKey, *savedValueToKeepAside_)) return;
        savedValueToKeepAside_.reset();
    }
    write(savedKey, std::move(*text));
}

void PanelLayoutStore::persistDefault() {
    if (!defaultLayoutID_) {
        removeKey(defaultIDKey);
        return;
    }
    write(defaultIDKey, defaultLayoutID_->text());
}

// Catches whatever the settings store throws. The result matters to persistSaved, which must not
// go on after a failed copy.
bool PanelLayoutStore::write(std::string_view key, SettingsStore::Value value) {
    try {
        defaults_.set(key, std::move(value));
        return true;
    } catch (...) {
        logDroppedError(LogCategory::settings, "Could not write " + std::string(key));
        return false;
    }
}

bool PanelLayoutStore::removeKey(std::string_view key) {
    try {
        defaults_.remove(key);
        return true;
    } catch (...) {
        logDroppedError(LogCategory::settings, "Could not remove " + std::string(key));
        return false;
    }
}

} // namespace morvane
