/*
 * Turns panel layouts, single panels and drags into JSON and back, and names the panel kinds.
 * Failures of coding are caught here and come out as an empty optional or an empty list, so
 * callers need no exception handling for them. Saved layouts are read entry by entry: those that
 * cannot be decoded are handed back as raw text, which savedLayoutsJSON can write out again
 * unchanged.
 */
#include "MorvaneAppRules/PanelLayout.h"

#include <cmath>
#include <exception>

#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONTextSpans.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// Ids are coded here rather than as identifiers: an identifier reads any text, and a stored id
// that is no UUID must make its object unreadable.
template <class ID> struct UUIDCoding {
    template <class V> static V encode(const Encoder<V>&, const ID& id) {
        // The JSONError is what encoded() catches, so a panel or layout with an unset id yields no
        // JSON text instead of an empty id.
        if (id.empty()) throw JSONError("A panel id that was never set has no JSON form.");
        return CodingFormat<V>::text(id.text());
    }
    template <class V> static ID decode(const Decoder<V>&, const V& v) {
        const std::string* text = CodingFormat<V>::readText(v);
        if (!text)
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode UUID but found " +
                                                                   std::string(CodingFormat<V>::typeName(v)) +
                                                                   " instead.");
        auto id = ID::parse(*text);
        if (!id)
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Attempted to decode UUID from invalid UUID string.");
        return *id;
    }
};

} // namespace

// A specialisation must be declared before anything instantiates the template for that type, so
// these stay ahead of the coder include and the code that uses it.
template <> struct CustomCoding<PanelInstanceID> : UUIDCoding<PanelInstanceID> {};
template <> struct CustomCoding<PanelLayoutID> : UUIDCoding<PanelLayoutID> {};

} // namespace morvane

// The coders see the specialisations above.
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

std::string_view title(PanelKind kind) {
    switch (kind) {
    case PanelKind::fileExplorer:
        return "Files";
    case PanelKind::editor:
        return "Editor";
    case PanelKind::terminal:
        return "Terminal";
    case PanelKind::vmMonitor:
        return "VM Monitor";
    case PanelKind::subagents:
        return "Subagents";
    case PanelKind::tolmViewer:
        return "Tolm Viewer";
    }
    // Reached just for a value outside the enumeration. Leaving out a default lets the compiler
    // warn when a new kind has no case.
    return {};
}

std::string_view systemImage(PanelKind kind) {
    switch (kind) {
    case PanelKind::fileExplorer:
        return "folder";
    case PanelKind::editor:
        return "square.and.pencil";
    case PanelKind::terminal:
        return "terminal";
    case PanelKind::vmMonitor:
        return "display";
    case PanelKind::subagents:
        return "person.2";
    case PanelKind::tolmViewer:
        return "waveform";
    }
    return {};
}

template <class Derived> Derived PanelUUID<Derived>::random() {
    Derived id;
    static_cast<PanelUUID&>(id).text_ = makeUUIDString();
    return id;
}

template <class Derived> std::optional<Derived> PanelUUID<Derived>::parse(std::string_view text) {
    auto canonical = parseUUIDString(text);
    if (!canonical) return std::nullopt;
    Derived id;
    // The id keeps the text parseUUIDString returned, not the caller's spelling.
    static_cast<PanelUUID&>(id).text_ = std::move(*canonical);
    return id;
}

// The member templates are defined in this source file, so each id type needs its instantiation
// here to link elsewhere.
template class PanelUUID<PanelInstanceID>;
template class PanelUUID<PanelLayoutID>;

const PanelLayout& PanelLayout::empty() {
    // Created on the first call and then shared, so its random id stays the same for the rest of
    // the run and differs in the next.
    static const PanelLayout layout{PanelLayoutID::random(), "Just chat", {}, {}, {}, 280, 280, 240};
    return layout;
}

std::vector<PanelInstance>& PanelLayout::column(PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return left;
    case PanelSlot::right:
        return right;
    case PanelSlot::bottom:
        break;
    }
    return bottom;
}

const std::vector<PanelInstance>& PanelLayout::column(PanelSlot slot) const {
    // The cast is sound because the other overload just picks a member and changes nothing, and
    // the result goes out as const again.
    return const_cast<PanelLayout&>(*this).column(slot);
}

namespace {

template <class T> std::optional<std::string> encoded(const T& value) {
    try {
        return toJSONLine(value);
    } catch (const JSONError&) {
        return std::nullopt;
    }
}

// JSON has no form for NaN or infinity, so one such size makes the whole layout unencodable.
bool encodable(const PanelLayout& layout) {
    // A text that is not UTF-8 would be written, and then fail the strict reading next time.
    return text::isValidUTF8(layout.name) && std::isfinite(layout.leftWidth) &&
           std::isfinite(layout.rightWidth) && std::isfinite(layout.bottomHeight);
}

template <class T> std::optional<T> decoded(const JSONValue& json) {
    try {
        return fromJSON<T>(json);
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

template <class T> std::optional<T> decodedText(std::string_view text) {
    try {
        return fromJSONText<T>(text);
    } catch (const JSONError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

// Our own stored texts may nest as deep as records do; a drop is outside input.
std::optional<JSONValue> parsed(std::string_view text, std::size_t depthBound = JSONValue::maxRecordDepth) {
    try {
        return JSONValue::parse(text, depthBound);
    } catch (const JSONError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> jsonText(const PanelInstance& panel) {
    return encoded(panel);
}

std::optional<std::string> jsonText(const PanelLayout& layout) {
    if (!encodable(layout)) return std::nullopt;
    return encoded(layout);
}

std::optional<std::string> jsonText(const PanelDrag& drag) {
    return encoded(drag);
}

std::optional<PanelInstance> readPanelInstance(std::string_view json) {
    return decodedText<PanelInstance>(json);
}

std::optional<PanelLayout> readPanelLayout(std::string_view json) {
    return decodedText<PanelLayout>(json);
}

std::optional<PanelDrag> readPanelDrag(std::string_view json) {
    return decodedText<PanelDrag>(json);
}

std::optional<SavedLayoutsReading> readSavedLayouts(std::string_view json) {
    auto value = parsed(json);
    // Text that is no JSON array gives nullopt, while "[]" gives an empty reading.
    // PanelLayoutStore relies on the difference to decide whether the stored value must be kept
    // aside.
    if (!value || !value->arrayValue()) return std::nullopt;
    const JSONArray& items = *value->arrayValue();
    // Parsed items and raw texts are paired by index. If the second of three entries does not
    // decode, layouts gets the first and third, and unreadableEntries gets the second's text as it
    // stood.
    const std::vector<std::string_view> texts = jsonArrayElementTexts(json);
    SavedLayoutsReading out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto layout = decoded<PanelLayout>(items[i]))
            out.layouts.push_back(std::move(*layout));
        else
            out.unreadableEntries.emplace_back(texts[i]);
    }
    return out;
}

// Writes the readable layouts first and the unreadable entries after them, so an unreadable entry
// that stood between two layouts moves to the end.
std::optional<std::string> savedLayoutsJSON(const std::vector<PanelLayout>& layouts,
                                            const std::vector<std::string>& unreadableEntries) {
    std::string out = "[";
    for (const PanelLayout& layout : layouts) {
        auto text = jsonText(layout);
        // One layout without a JSON form fails the whole list, because writing the others would
        // drop it from storage.
        if (!text) return std::nullopt;
        // A length above 1 means something already follows the opening bracket, so a comma is due.
        // This also holds when there are no layouts and an unreadable entry comes first.
        if (out.size() > 1) out += ',';
        out += *text;
    }
    for (const std::string& entry : unreadableEntries) {
        if (out.size() > 1) out += ',';
        out += entry;
    }
    out += ']';
    return out;
}

std::vector<PanelDrag> readPanelDrop(std::string_view data) {
    // The size is checked before parsing, so an oversized drop costs no parse.
    if (data.size() > maxPanelDropBytes) return {};
    auto value = parsed(data, JSONValue::maxDepth);
    if (!value) return {};
    // A drop may be one drag object or an array of them; both come out as a list.
    if (value->objectValue()) {
        auto drag = decoded<PanelDrag>(*value);
        if (!drag) return {};
        return {std::move(*drag)};
    }
    const JSONArray* items = value->arrayValue();
    if (!items) return {};
    std::vector<PanelDrag> out;
    for (const JSONValue& item : *items) {
        auto drag = decoded<PanelDrag>(item);
        // One undecodable item rejects the whole drop, including the drags read before it.
        if (!drag) return {};
        out.push_back(std::move(*drag));
    }
    return out;
}

} // namespace morvane
