#pragma once

// The rules of the accessibility operations that do not need an accessibility bus: request
// fields, the bounded walk that turns a tree of elements into nodes, how an element's facts
// become the keys of its node, and the texts the host reads. The agent's AT-SPI layer supplies
// the elements (ConnectionHandler's AX operations); the tests supply trees of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace morvane::vmagent::AX {

inline constexpr int defaultDepth = 12;
inline constexpr int minDepth = 1;
inline constexpr int maxDepth = 25;
inline constexpr int nodeBudget = 800;
inline constexpr int childrenPerElement = 48;
inline constexpr std::size_t valueCharacters = 250;
// Every call on the accessibility bus gives up after this long.
inline constexpr int messagingTimeoutMillis = 1500;

inline constexpr std::string_view dumpOp = "ax_dump";
inline constexpr std::string_view elementAtOp = "ax_element_at";
inline constexpr std::string_view actionOp = "ax_action";
inline constexpr std::string_view setValueOp = "ax_set_value";
inline constexpr std::string_view focusOp = "ax_focus";
// Whether `op` is one of the five accessibility operations.
bool isAccessibilityOp(std::string_view op);

// What stands in for the accessibility permission of other guests: the AT-SPI bus of the
// graphical session could not be reached.
inline constexpr std::string_view busUnreachableMessage =
    "the AT-SPI accessibility bus is not reachable from the agent — check that at-spi2-core runs "
    "in the guest's graphical session";
inline constexpr std::string_view noFrontmostMessage = "no frontmost application to dump";
inline constexpr std::string_view elementAtFieldsMessage = "ax_element_at requires x and y";
inline constexpr std::string_view setValueFieldMessage = "ax_set_value requires a string \"value\"";
inline constexpr std::string_view notSettableMessage =
    "this element's AXValue is not settable — focus it (ax_focus) and type instead";
inline constexpr std::string_view actionUnconfirmedNote =
    "the app did not confirm within the AX timeout — the action possibly succeeded; re-dump to verify";
// The action performed when a request names none: the element's first AT-SPI action.
inline constexpr std::string_view defaultAction = "AXPress";

// The outcome of one call on an element, as the error texts name it.
enum class Result {
    success,
    staleElement,
    timedOut,
    attributeUnsupported,
    actionUnsupported,
    notImplemented,
    noValue,
    refused,
    failed,
};
// The text of `result` inside an error reply; `detail` (what the bus said) for `failed`.
std::string describe(Result result, std::string_view detail = {});

// A JSON number with an exact integer value that fits 64 bits; nothing for anything else.
std::optional<std::int64_t> integerField(const boost::json::object& request, std::string_view key);
// "maxDepth" or the default, clamped into the depth bounds.
int dumpDepth(const boost::json::object& request);
// element ref "R" is unknown or stale — ..., R the request's "ref" string or "?".
std::string staleRefMessage(const boost::json::object& request);
// At most `valueCharacters` user-perceived characters of UTF-8 `text`, followed by "…" when it
// was cut. A combining mark, a joiner and what it joins, an emoji modifier and the second of a
// pair of regional indicators stay with the character before them.
std::string shortenedValue(std::string_view text);
// The shortest decimal text that reads back as `value` ("3" for 3.0, "0.5").
std::string numberText(double value);

struct Frame {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// What could be read of one element; an absent fact leaves its key out of the node.
struct Facts {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::optional<std::string> title;
    std::optional<std::string> value; // already shortened
    std::optional<bool> enabled;
    std::optional<bool> focused;
    std::optional<Frame> frame;
    std::vector<std::string> actions;
};

// Adds the keys of `facts` to `node` in the node's order: "role", "subrole", "title" (when not
// empty), "value" (when not empty), "enabled" (only when false), "focused" (only when true),
// "frame", "actions" (when not empty).
void addFacts(boost::json::object& node, const Facts& facts);

// The node of `element` at `depth` and its descendants down to `maxDepth`, pre-order and depth
// first, each node taking one unit of the shared `budget`. `Source` provides
//   std::string registerElement(const Element&)       // the new ref
//   Facts facts(const Element&)
//   std::optional<int> childCount(const Element&)      // nothing when it cannot be read
//   std::optional<Element> childAt(const Element&, int) // nothing when that child cannot be read
// A child that cannot be read counts among the omitted ones.
template <class Source, class Element>
boost::json::object buildNode(Source& source, const Element& element, int depth, int maxDepth, int& budget) {
    --budget;
    boost::json::object node;
    node["ref"] = source.registerElement(element);
    addFacts(node, source.facts(element));
    if (depth >= maxDepth || budget < 1) return node;
    const std::optional<int> count = source.childCount(element);
    if (!count || *count <= 0) return node;
    boost::json::array children;
    const int walked = *count < childrenPerElement ? *count : childrenPerElement;
    for (int index = 0; index < walked && budget >= 1; ++index)
        if (const auto child = source.childAt(element, index))
            children.push_back(buildNode(source, *child, depth + 1, maxDepth, budget));
    const auto built = static_cast<int>(children.size());
    if (built > 0) node["children"] = std::move(children);
    if (built < *count) node["childrenOmitted"] = *count - built;
    return node;
}

} // namespace morvane::vmagent::AX
