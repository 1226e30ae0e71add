#pragma once

// The arrangement of the chat workspace's panels as plain values: the kinds of panel, the three
// regions, one placed panel, a whole layout and what a dragged panel carries, with the one JSON
// form that the user's defaults and the drag payload share.
//
// The JSON is compact, its keys in the order of the fields below (not sorted), so a value that
// was read writes back as the same text. Reading never throws: a missing key, a value of the
// wrong type, an id that is no UUID or a kind that is none of the six makes the whole object
// unreadable, and with it any layout or list that holds it. Unknown keys are ignored and not
// written again. Sizes are kept as they were stored, however absurd; the views clamp what they
// draw.

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// In `allCases<PanelKind>()` order, which the rails and the panels menu list.
MORVANE_ENUM(PanelKind, fileExplorer, editor, terminal, vmMonitor, subagents, tolmViewer)
// Regions, in the order in which the store walks them.
MORVANE_ENUM(PanelSlot, left, right, bottom)

// What every view that labels a panel shows: "Files", "Editor", …
std::string_view title(PanelKind kind);
// The symbol name of the kind's image ("folder", "terminal", …).
std::string_view systemImage(PanelKind kind);

// A UUID held as its canonical text: 36 characters, upper-case hexadecimal in groups of 8, 4,
// 4, 4 and 12. Made fresh or parsed, so a held id is always one; the default value is empty and
// only a placeholder for a value about to be read.
template <class Derived> class PanelUUID {
public:
    PanelUUID() = default;

    static Derived random();
    // Either letter case reads; the id keeps the upper-case form.
    static std::optional<Derived> parse(std::string_view text);

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    friend bool operator==(const Derived& a, const Derived& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const Derived& a, const Derived& b) { return a.text_ <=> b.text_; }

private:
    std::string text_;
};

// The identity of one placed panel: it survives moves, saving and applying, so views may key
// per-panel state by it.
class PanelInstanceID : public PanelUUID<PanelInstanceID> {};
// The identity of a layout: saved layouts are found by it.
class PanelLayoutID : public PanelUUID<PanelLayoutID> {};

struct PanelInstance {
    PanelInstanceID id;
    PanelKind kind = PanelKind::fileExplorer;

    // A new panel with a fresh id.
    static PanelInstance make(PanelKind kind) { return {PanelInstanceID::random(), kind}; }
};
BOOST_DESCRIBE_STRUCT(PanelInstance, (), (id, kind))

struct PanelLayout {
    PanelLayoutID id;
    std::string name;
    std::vector<PanelInstance> left;
    std::vector<PanelInstance> right;
    std::vector<PanelInstance> bottom;
    double leftWidth = 280;
    double rightWidth = 280;
    double bottomHeight = 240;

    // "Just chat": no panels, columns 280 wide, the bottom row 240 high. Its id is drawn once
    // per process, at the first use, so it differs from one run to the next.
    static const PanelLayout& empty();

    std::vector<PanelInstance>& column(PanelSlot slot);
    const std::vector<PanelInstance>& column(PanelSlot slot) const;
};
BOOST_DESCRIBE_STRUCT(PanelLayout, (), (id, name, left, right, bottom, leftWidth, rightWidth, bottomHeight))

// A dragged panel: a placed one (its instance id) or a new one of `kind` (no instance id).
struct PanelDrag {
    std::optional<PanelInstanceID> instanceID;
    PanelKind kind = PanelKind::fileExplorer;

    static PanelDrag of(const PanelInstance& panel) { return {panel.id, panel.kind}; }
};
BOOST_DESCRIBE_STRUCT(PanelDrag, (), (instanceID, kind))

// --- JSON form ---

// Nothing when the value has no JSON form: a size that is not finite, a name that is not UTF-8,
// an id that was never set.
std::optional<std::string> jsonText(const PanelInstance& panel);
std::optional<std::string> jsonText(const PanelLayout& layout);
std::optional<std::string> jsonText(const PanelDrag& drag);

std::optional<PanelInstance> readPanelInstance(std::string_view json);
std::optional<PanelLayout> readPanelLayout(std::string_view json);
// "instanceID" may be missing or null; "kind" is required.
std::optional<PanelDrag> readPanelDrag(std::string_view json);

// The saved layouts, read entry by entry so that one entry that does not read costs only
// itself: the entries that are no readable layout are kept as their own text, verbatim, to be
// written back after the readable ones.
struct SavedLayoutsReading {
    std::vector<PanelLayout> layouts;
    std::vector<std::string> unreadableEntries;
};
// Nothing when the text is no JSON array.
std::optional<SavedLayoutsReading> readSavedLayouts(std::string_view json);
// The layouts in order, then the kept entries as they were; nothing when a layout has no JSON
// form.
std::optional<std::string> savedLayoutsJSON(const std::vector<PanelLayout>& layouts,
                                            const std::vector<std::string>& unreadableEntries);

// --- Dragging ---

// The content type a dragged panel travels under, declared by the application and conforming
// to no other; its data is the drag's JSON object.
inline constexpr std::string_view panelDragType = "com.morvane.panel";
// A drop's data is read only up to this size; a larger one is refused whole.
inline constexpr std::size_t maxPanelDropBytes = 64 * 1024;

// The drags a drop brings: one for our own single object, each element of an array of them (a
// drop of several items); none for data past maxPanelDropBytes, text that is no JSON, or any
// item that does not read.
std::vector<PanelDrag> readPanelDrop(std::string_view data);

} // namespace morvane

template <> struct std::hash<morvane::PanelInstanceID> {
    std::size_t operator()(const morvane::PanelInstanceID& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
template <> struct std::hash<morvane::PanelInstance> {
    std::size_t operator()(const morvane::PanelInstance& panel) const noexcept {
        const std::size_t id = std::hash<morvane::PanelInstanceID>{}(panel.id);
        const std::size_t kind = std::hash<std::string_view>{}(morvane::rawValue(panel.kind));
        return id ^ (kind + 0x9E3779B97F4A7C15ull + (id << 6) + (id >> 2));
    }
};
template <> struct std::hash<morvane::PanelLayoutID> {
    std::size_t operator()(const morvane::PanelLayoutID& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
