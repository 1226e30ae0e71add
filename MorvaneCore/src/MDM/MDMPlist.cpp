/*
 * Converts between property list bytes and an MDMPlistDictionary, leaving the format itself to
 * libplist. Parsing measures nesting on the raw bytes, lets the library build its node tree, turns
 * a binary list into XML and back, then copies the tree recursively into this program's own
 * values. Serialising runs the other way: values become nodes, with text, reals and dates checked
 * first, and the finished tree is written as XML. Both directions carry a depth count through
 * mutually recursive helpers and hold no state between calls.
 */
#include "MorvaneCore/MDM/MDMPlist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "MorvaneProtocol/Text.h"

namespace morvane {

MDMPlistError MDMPlistError::serialization(std::string message) {
    // Built before the return, because the braced list is evaluated left to right and the message
    // is moved out by its first use there.
    const std::string description = "plist serialization failed: " + message;
    return {Kind::serialization, std::move(message), description};
}

MDMPlistError MDMPlistError::notADictionary() {
    return {Kind::notADictionary, {}, "expected a top-level plist dictionary"};
}

namespace {

// Frees a node together with everything attached beneath it, so a handle should hold just a root
// or a node not yet given to a parent. The handle points to void because plist_t is itself a void
// pointer.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Deeper than any profile or protocol message; bounds the recursion below on hostile input.
constexpr int mdmPlistMaxDepth = 128;

MDMPlistObject mdmPlistFromNode(plist_t node, int depth);

// Copies a dictionary node entry by entry. The depth passed in is that of the dictionary itself;
// its values are converted one level deeper, which is where the limit is checked.
MDMPlistDictionary mdmPlistDictionaryFromNode(plist_t node, int depth) {
    MDMPlistDictionary result;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    // Without an iterator the result is an empty dictionary, not an error.
    if (!iter) return result;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // A null key is how the iterator reports that no entries are left.
        if (!key) break;
        // The key is the caller's to free, so it is copied first; the value still belongs to the
        // tree and must not be freed here. If a key turns up twice, the later value wins.
        std::string name(key);
        free(key);
        if (value) result.insert_or_assign(std::move(name), mdmPlistFromNode(value, depth + 1));
    }
    free(iter);
    return result;
}

// Copies one node into an owned value, recursing for arrays and dictionaries. The root has depth 0
// and a child is one deeper than its container, so a value at depth 128 is accepted and one at 129
// throws.
MDMPlistObject mdmPlistFromNode(plist_t node, int depth) {
    if (depth > mdmPlistMaxDepth) throw MDMPlistReadError("property list nested too deeply");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return MDMPlistObject(flag != 0);
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return MDMPlistObject(static_cast<std::int64_t>(number));
    }
    case PLIST_UID: {
        std::uint64_t number = 0;
        plist_get_uid_val(node, &number);
        return MDMPlistObject(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
        double real = 0;
        plist_get_real_val(node, &real);
        return MDMPlistObject(real);
    }
    case PLIST_STRING: {
        // By pointer and length: the copying accessor asserts (aborting the process) on a
        // binary list's string that holds a NUL.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return MDMPlistObject(text ? std::string(text, length) : std::string());
    }
    case PLIST_KEY: {
        char* text = nullptr;
        plist_get_key_val(node, &text);
        std::string result = text ? std::string(text) : std::string();
        free(text);
        return MDMPlistObject(std::move(result));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        MDMPlistData data;
        // The bytes are copied into the result before the library's buffer is freed; a null buffer
        // gives empty data.
        if (bytes) data.bytes.assign(bytes, bytes + length);
        free(bytes);
        return MDMPlistObject(std::move(data));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // Dividing by the floating-point 1e6 keeps the fraction: -2 seconds and 750000
        // microseconds give -1.25.
        return MDMPlistObject(MDMPlistDate{seconds + micros / 1e6});
    }
    case PLIST_ARRAY: {
        MDMPlistArray array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            // A missing item is skipped, so the result may be shorter than the reported size.
            if (plist_t item = plist_array_get_item(node, i))
                array.push_back(mdmPlistFromNode(item, depth + 1));
        }
        return MDMPlistObject(std::move(array));
    }
    case PLIST_DICT:
        // The depth goes on unchanged because the dictionary helper adds the level for its values
        // itself.
        return MDMPlistObject(mdmPlistDictionaryFromNode(node, depth));
    default:
        throw MDMPlistReadError("property list holds a value of no known type");
    }
}

// The library's reader and its clean-up recurse once per nested container without a bound, so
// a body of a few megabytes nested deeply enough overflows the stack. The nesting is measured
// here first, without recursion, and a list nested past the bound is never handed to it.
bool mdmPlistXMLWithinDepth(std::string_view text, int maxDepth) {
    // Number of array and dict elements open at the current position; the outermost container
    // counts as 1.
    int depth = 0;
    // Returns the position just past the terminator, or the end of the text if there is none, so
    // an unterminated construct ends the scan.
    const auto skipTo = [&](std::size_t from, std::string_view end) {
        const auto at = text.find(end, from);
        return at == std::string_view::npos ? text.size() : at + end.size();
    };
    // The character after the name must end it, so that "<dictionary>" is not counted as a dict.
    const auto isTagEnd = [](char c) {
        return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    const auto namesContainer = [&](std::size_t at) {
        for (const std::string_view name : {std::string_view("array"), std::string_view("dict")}) {
            if (text.compare(at, name.size(), name) == 0 && at + name.size() < text.size() &&
                isTagEnd(text[at + name.size()]))
                return true;
        }
        return false;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA are tested before the general "<!" case, which stops at the first ">"
        // and would then count tags that are mere text inside them.
        if (text.compare(i, 4, "<!--") == 0) {
            i = skipTo(i + 4, "-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i = skipTo(i + 9, "]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            i = skipTo(i + 2, "?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            i = skipTo(i + 2, ">");
        } else if (text.compare(i, 2, "</") == 0) {
            // The count stops at zero; otherwise stray closing tags would drive it negative and
            // let that many extra levels through afterwards.
            if (namesContainer(i + 2) && depth > 0) --depth;
            i = skipTo(i + 2, ">");
        } else {
            const bool container = namesContainer(i + 1);
            const auto end = skipTo(i + 1, ">");
            // An element such as "<dict/>" opens no level. There the end is 7, just past the ">",
            // and the character at 5 is the slash.
            const bool selfClosing = end >= 2 && end <= text.size() && text[end - 2] == '/';
            if (container && !selfClosing && ++depth > maxDepth) return false;
            i = end;
        }
    }
    return true;
}

// The same for the binary form, over its object table: the height of the object graph from the
// top object, a cycle counting as too deep.
bool mdmPlistBinaryWithinDepth(const std::vector<std::uint8_t>& bytes, int maxDepth) {
    // The 8 bytes are the header and the 32 the trailer, which holds the field sizes and the
    // position of the offset table.
    if (bytes.size() < 8 + 32) return true; // too short to be read at all; the reader refuses it
    const std::size_t trailer = bytes.size() - 32;
    // Reads a big-endian integer of 1 to 8 bytes, so 01 02 gives 258. The position is compared
    // with the size before the subtraction, which would otherwise wrap around.
    const auto readUInt = [&](std::size_t at, std::size_t size, std::uint64_t& value) {
        if (size == 0 || size > 8 || at > bytes.size() || bytes.size() - at < size) return false;
        value = 0;
        for (std::size_t k = 0; k < size; ++k)
            value = (value << 8) | bytes[at + k];
        return true;
    };
    const std::size_t offsetSize = bytes[trailer + 6];
    const std::size_t refSize = bytes[trailer + 7];
    std::uint64_t objectCount = 0, topObject = 0, tableOffset = 0;
    if (!readUInt(trailer + 8, 8, objectCount) || !readUInt(trailer + 16, 8, topObject) ||
        !readUInt(trailer + 24, 8, tableOffset))
        return false;
    // Dividing the space before the trailer by the entry size avoids a product that could
    // overflow. It also ties the object count to the input's size, which bounds the two per-object
    // vectors allocated below.
    if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || topObject >= objectCount ||
        tableOffset > trailer || objectCount > (trailer - tableOffset) / offsetSize)
        return false;
    // Children of a container object: the references it holds.
    const auto children = [&](std::uint64_t object, std::vector<std::uint64_t>& refs) {
        refs.clear();
        std::uint64_t offset = 0;
        // The object number must already be below the object count, as is checked for the top
        // object and for each reference collected; this keeps the table position within bounds.
        if (!readUInt(tableOffset + object * offsetSize, offsetSize, offset) || offset >= trailer)
            return false;
        const std::uint8_t marker = bytes[offset];
        const int type = marker >> 4;
        // Arrays, sets and dictionaries hold references. Other types return with an empty list and
        // so count as leaves of height 0.
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        std::uint64_t count = marker & 0x0F;
        std::size_t at = offset + 1;
        // A low nibble of 15 means that the count follows as an integer object. For DF 10 14 the
        // size is 1 byte and the count 20, so the references start three bytes after the marker.
        if (count == 0x0F) {
            if (at >= trailer || (bytes[at] >> 4) != 0x1) return false;
            const std::size_t size = std::size_t{1} << (bytes[at] & 0x0F);
            if (!readUInt(at + 1, size, count)) return false;
            at += 1 + size;
        }
        // A dictionary stores a key reference and a value reference for each entry. A count large
        // enough to wrap when doubled exceeds the trailer position and is refused by the next
        // test.
        const std::uint64_t refCount = type == 0xD ? count * 2 : count;
        if (count > trailer || refCount > (trailer - std::min<std::size_t>(at, trailer)) / refSize)
            return false;
        for (std::uint64_t k = 0; k < refCount; ++k) {
            std::uint64_t ref = 0;
            if (!readUInt(at + k * refSize, refSize, ref) || ref >= objectCount) return false;
            refs.push_back(ref);
        }
        return true;
    };
    // Iterative post-order: height[o] = 1 + the tallest child; gray objects are on the path.
    enum : std::uint8_t { white, gray, black };
    std::vector<std::uint8_t> state(objectCount, white);
    std::vector<int> height(objectCount, 0);
    // One object on the current path, with its references and the index of the next one to visit.
    // This stack replaces recursion, so deep input uses heap memory instead of the call stack.
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> refs;
        std::size_t next = 0;
    };
    std::vector<Frame> path;
    path.push_back({topObject, {}, 0});
    if (!children(topObject, path.back().refs)) return false;
    state[topObject] = gray;
    while (!path.empty()) {
        auto& frame = path.back();
        if (frame.next < frame.refs.size()) {
            const auto child = frame.refs[frame.next++];
            // Meeting an object that is still on the path means that it contains itself, directly
            // or through others.
            if (state[child] == gray) return false;
            // A finished object is not walked again; its stored height is reused, so the work
            // stays proportional to the objects and references in the file.
            if (state[child] == black) {
                height[frame.object] = std::max(height[frame.object], height[child] + 1);
                continue;
            }
            // Checked before descending, so the path never holds more than maxDepth + 1 objects.
            // With a limit of 2, an array in an array may hold a string, but a container there may
            // not hold anything.
            if (static_cast<int>(path.size()) > maxDepth) return false;
            Frame next{child, {}, 0};
            if (!children(child, next.refs)) return false;
            state[child] = gray;
            path.push_back(std::move(next));
            continue;
        }
        state[frame.object] = black;
        // Copied out because the pop destroys the frame that the reference points to.
        const auto done = frame.object;
        path.pop_back();
        if (!path.empty())
            height[path.back().object] = std::max(height[path.back().object], height[done] + 1);
    }
    // Still needed after the path check: reusing a finished object's height can make the total
    // exceed the limit without the path ever growing that long.
    return height[topObject] <= maxDepth;
}

// XML 1.0 has no way to carry most control characters, even escaped.
bool mdmPlistIsXMLText(const std::string& text) {
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters. NUL is refused here too, which is why callers can hand over c_str() without
    // losing text.
    for (const unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return text::isValidUTF8(text);
}

plist_t mdmPlistNodeFrom(const MDMPlistObject& object, int depth);

// Builds a dictionary node that the caller must free or attach to a parent. Until release the
// handle owns it, so an exception from a nested value frees the part already built.
plist_t mdmPlistDictionaryNode(const MDMPlistDictionary& dictionary, int depth) {
    PlistHandle node(plist_new_dict());
    for (const auto& [key, value] : dictionary) {
        if (!mdmPlistIsXMLText(key))
            throw MDMPlistError::serialization("a dictionary key is not valid XML text");
        // The dictionary takes ownership of the new child node, so it gets no handle of its own.
        plist_dict_set_item(node.get(), key.c_str(), mdmPlistNodeFrom(value, depth + 1));
    }
    return node.release();
}

// Builds the node for one value by visiting the alternative it holds. The depth limit is tested
// before any node is created, and a refused value anywhere inside abandons the whole tree.
plist_t mdmPlistNodeFrom(const MDMPlistObject& object, int depth) {
    if (depth > mdmPlistMaxDepth) throw MDMPlistError::serialization("property list nested too deeply");
    struct Visitor {
        int depth;
        plist_t operator()(const std::string& text) const {
            if (!mdmPlistIsXMLText(text))
                throw MDMPlistError::serialization("a string is not valid XML text");
            return plist_new_string(text.c_str());
        }
        plist_t operator()(const MDMPlistData& data) const {
            return plist_new_data(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
        }
        plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
        plist_t operator()(std::int64_t number) const {
            return plist_new_uint(static_cast<std::uint64_t>(number));
        }
        plist_t operator()(double real) const {
            if (!std::isfinite(real)) throw MDMPlistError::serialization("a real number is not finite");
            return plist_new_real(real);
        }
        plist_t operator()(const MDMPlistDate& date) const {
            // Rounding down, not towards zero, keeps the fraction from being negative: -1.25
            // becomes -2 seconds and 750000 microseconds, which the reading side adds back to
            // -1.25.
            const double whole = std::floor(date.secondsSinceReferenceDate);
            // Tested before the cast, since converting a double outside the 32-bit range is
            // undefined. NaN needs the explicit finiteness test because it passes both
            // comparisons.
            if (!std::isfinite(whole) || whole < std::numeric_limits<std::int32_t>::min() ||
                whole > std::numeric_limits<std::int32_t>::max())
                throw MDMPlistError::serialization("a date is out of range");
            const auto micros = static_cast<std::int32_t>((date.secondsSinceReferenceDate - whole) * 1e6);
            return plist_new_date(static_cast<std::int32_t>(whole), micros);
        }
        plist_t operator()(const MDMPlistArray& array) const {
            PlistHandle node(plist_new_array());
            // Items are one level deeper than the array, whereas the dictionary case below passes
            // its own depth and leaves the increment to the helper.
            for (const auto& item : array)
                plist_array_append_item(node.get(), mdmPlistNodeFrom(item, depth + 1));
            return node.release();
        }
        plist_t operator()(const MDMPlistDictionary& dictionary) const {
            return mdmPlistDictionaryNode(dictionary, depth);
        }
    };
    return std::visit(Visitor{depth}, object.value);
}

} // namespace

namespace MDMPlist {

MDMPlistDictionary parse(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) throw MDMPlistReadError("not a property list: no bytes");
    // The library takes a 32-bit length, so a larger size would be cut short by the cast below.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw MDMPlistReadError("property list too large");
    // The same six leading bytes choose both the depth check and the later pass through XML;
    // anything else is scanned as XML text.
    const bool binary = bytes.size() >= 6 && std::equal(bytes.begin(), bytes.begin() + 6, "bplist");
    const bool withinDepth =
        binary ? mdmPlistBinaryWithinDepth(bytes, mdmPlistMaxDepth)
               : mdmPlistXMLWithinDepth({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                        mdmPlistMaxDepth);
    if (!withinDepth) throw MDMPlistReadError("property list nested too deeply or malformed");
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                      &raw);
    // Takes ownership before any further test, so each throw below frees the tree. It stays null
    // if the library could not read the bytes.
    PlistHandle root(raw);
    if (!root) throw MDMPlistReadError("not a property list in XML or binary form");
    // A binary list may carry a NUL inside a key, on which the library's key accessor asserts
    // and so aborts the process. Read through its XML form instead, which cannot carry one.
    if (binary) {
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root.get(), &xml, &length);
        if (!xml) throw MDMPlistReadError("binary property list that has no XML form");
        plist_t normalised = nullptr;
        plist_from_xml(xml, length, &normalised);
        plist_to_xml_free(xml);
        // Frees the tree read from the binary form and takes over the one read from XML.
        root.reset(normalised);
        if (!root) throw MDMPlistReadError("binary property list that has no XML form");
    }
    // Well-formed input with another type at the top raises MDMPlistError, not the
    // MDMPlistReadError used for unreadable input, so callers can tell the two apart.
    if (plist_get_node_type(root.get()) != PLIST_DICT) throw MDMPlistError::notADictionary();
    return mdmPlistDictionaryFromNode(root.get(), 0);
}

std::vector<std::uint8_t> serialize(const MDMPlistDictionary& dictionary) {
    PlistHandle root(mdmPlistDictionaryNode(dictionary, 0));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) throw MDMPlistError::serialization("the XML writer produced nothing");
    // Copied by length, so the result has no terminating NUL, and the library's buffer can then be
    // released with its own function.
    std::vector<std::uint8_t> result(xml, xml + length);
    plist_to_xml_free(xml);
    return result;
}

} // namespace MDMPlist

} // namespace morvane
