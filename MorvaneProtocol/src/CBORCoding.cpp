/*
 * Gives CodingFormat its CBOR side: it builds and merges maps, converts to and from JSON, and
 * reads typed C++ values out of a CBORValue. CBORDecoder::parse turns bytes into one value tree,
 * and the read functions then take nodes of such a tree apart. A node of the wrong type raises
 * typeMismatch, while a number that does not fit its target raises dataCorrupted. Pointers handed
 * out by the readers and by member need the value passed in to stay alive.
 */
#include "MorvaneProtocol/CBORCoding.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace morvane {

using CF = CodingFormat<CBORValue>;

namespace {

[[noreturn]] void cannotDecode(std::string_view type, const CBORValue& v) {
    throw CodingError(CodingError::Kind::typeMismatch,
                      "Cannot decode " + std::string(type) + " from " + v.description());
}

// Both powers of two are exact as doubles, whereas the integer maxima 2^63 - 1 and 2^64 - 1 are
// not, so the range checks use a strict < against these bounds.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// Infinities count as whole so that the integer readers can report them as overflow; NaN does not,
// and ends as a type mismatch.
bool integral(double d) {
    return std::isfinite(d) ? std::trunc(d) == d : std::isinf(d);
}

} // namespace

CBORValue CF::bytes(const std::vector<std::uint8_t>& b) {
    return CBORValue::byteItems(b);
}

// obj must be a map, since the pointer is used unchecked. Keys match byte for byte; a matching
// pair keeps its position and gets the new value, otherwise a pair is appended.
void CF::set(CBORValue& obj, std::string_view key, CBORValue value) {
    CBORMap* pairs = obj.mutableMap();
    for (auto& [k, e] : *pairs)
        if (const std::string* t = k.textValue(); t && *t == key) {
            e = std::move(value);
            return;
        }
    pairs->emplace_back(CBORValue(std::string(key)), std::move(value));
}

// Nothing happens unless both values are maps. Going through set lets inner win where a text key
// is in both; pairs of inner with other keys are dropped.
void CF::mergeInto(CBORValue& obj, CBORValue inner) {
    CBORMap* source = inner.mutableMap();
    if (!obj.mapValue() || !source) return;
    for (auto& [k, e] : *source)
        if (const std::string* t = k.textValue()) set(obj, *t, std::move(e));
}

CBORValue CF::fromJSON(const JSONValue& v) {
    switch (v.type()) {
    case JSONValue::Type::null:
        return CBORValue();
    case JSONValue::Type::boolean:
        return CBORValue(*v.boolValue());
    case JSONValue::Type::number: {
        // The magnitude limit also keeps the cast in range and exact: 5.0 becomes the integer 5,
        // while 0.5, 1e15, NaN and the infinities stay doubles.
        const double x = *v.numberValue();
        // Whole numbers below 10^15 go as integers, everything else as a double.
        if (std::isfinite(x) && std::round(x) == x && std::fabs(x) < 1e15)
            return CBORValue::integer(static_cast<std::int64_t>(x));
        return CBORValue(x);
    }
    case JSONValue::Type::string:
        return CBORValue(*v.stringValue());
    case JSONValue::Type::array: {
        CBORArray items;
        items.reserve(v.arrayValue()->size());
        for (const auto& e : *v.arrayValue())
            items.push_back(fromJSON(e));
        return CBORValue(std::move(items));
    }
    case JSONValue::Type::object: {
        CBORMap pairs;
        pairs.reserve(v.objectValue()->size());
        for (const auto& [k, e] : *v.objectValue())
            pairs.emplace_back(CBORValue(k), fromJSON(e));
        return CBORValue(std::move(pairs));
    }
    }
    return CBORValue();
}

// Recurses through arrays and maps. Undefined becomes null; a byte string, or a map with a key
// that is not text, throws dataCorrupted however deep it sits.
JSONValue CF::toJSON(const CBORValue& v) {
    auto unsupported = [] { throw CodingError(CodingError::Kind::dataCorrupted, "Unsupported JSON value"); };
    switch (v.type()) {
    case CBORValue::Type::null:
    case CBORValue::Type::undefined:
        return JSONValue();
    case CBORValue::Type::boolean:
        return JSONValue(*v.boolValue());
    case CBORValue::Type::unsigned_:
    case CBORValue::Type::negative:
    case CBORValue::Type::float_:
        return JSONValue(*readDouble(v));
    case CBORValue::Type::text:
        return JSONValue(*v.textValue());
    case CBORValue::Type::array: {
        JSONArray items;
        items.reserve(v.arrayValue()->size());
        for (const auto& e : *v.arrayValue())
            items.push_back(toJSON(e));
        return JSONValue(std::move(items));
    }
    case CBORValue::Type::map: {
        JSONObject members;
        for (const auto& [k, e] : *v.mapValue()) {
            const std::string* key = k.textValue();
            if (!key) unsupported();
            members.appendUnsorted(*key, toJSON(e));
        }
        members.finishAppending();
        return JSONValue(std::move(members));
    }
    case CBORValue::Type::bytes:
        break;
    }
    unsupported();
    return JSONValue();
}

std::optional<bool> CF::readBool(const CBORValue& v) {
    if (const bool* b = v.boolValue()) return *b;
    cannotDecode("Bool", v);
}

std::optional<std::int64_t> CF::readInt64(const CBORValue& v) {
    auto overflow = [] { throw CodingError(CodingError::Kind::dataCorrupted, "Int64 overflow"); };
    if (const auto* u = v.unsignedValue()) {
        if (u->n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) overflow();
        return static_cast<std::int64_t>(u->n);
    }
    if (const auto* n = v.negativeValue()) {
        if (n->n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) overflow();
        // A CBOR negative stores n for the value -1 - n. After the check above n is at most 2^63 -
        // 1, which gives exactly the smallest int64, so the subtraction cannot overflow.
        return -1 - static_cast<std::int64_t>(n->n);
    }
    if (const double* d = v.floatValue(); d && integral(*d)) {
        // Converting an out-of-range double is undefined, so the check must come before the cast.
        // -2^63 passes and 2^63 does not.
        if (!(*d >= -twoTo63 && *d < twoTo63)) overflow();
        return static_cast<std::int64_t>(*d);
    }
    cannotDecode("Int64", v);
}

std::optional<std::uint64_t> CF::readUInt64(const CBORValue& v) {
    if (const auto* u = v.unsignedValue()) return u->n;
    // Floats below zero fall through to the type mismatch, as CBOR negatives do; -0.0 is not below
    // zero and reads as 0.
    if (const double* d = v.floatValue(); d && integral(*d) && !(*d < 0)) {
        if (!(*d < twoTo64)) throw CodingError(CodingError::Kind::dataCorrupted, "UInt64 overflow");
        return static_cast<std::uint64_t>(*d);
    }
    cannotDecode("UInt64", v);
}

std::optional<double> CF::readDouble(const CBORValue& v) {
    if (const auto* u = v.unsignedValue()) return static_cast<double>(u->n);
    if (const auto* n = v.negativeValue()) return -1.0 - static_cast<double>(n->n);
    if (const double* d = v.floatValue()) return *d;
    cannotDecode("Double", v);
}

const std::string* CF::readText(const CBORValue& v) {
    if (const std::string* s = v.textValue()) return s;
    cannotDecode("String", v);
}

const std::vector<CBORValue>* CF::readArray(const CBORValue& v) {
    if (const CBORArray* a = v.arrayValue()) return a;
    throw CodingError(CodingError::Kind::typeMismatch, "Expected unkeyed container, got " + v.description());
}

// A bad element stops the read and has its position added to the error path: [1, 300] fails with
// dataCorrupted under "Index 1".
std::vector<std::uint8_t> CF::readBytes(const CBORValue& v) {
    // An array the parser held as bytes is made of bytes already, none of them to check.
    if (const CBORBytes* bytes = v.byteItemsValue()) return *bytes;
    const CBORArray& items = *readArray(v);
    std::vector<std::uint8_t> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        try {
            const std::uint64_t byte = *readUInt64(items[i]);
            if (byte > 0xFF)
                throw CodingError(CodingError::Kind::dataCorrupted,
                                  "Number does not fit in an unsigned integer.");
            out.push_back(static_cast<std::uint8_t>(byte));
        } catch (CodingError& e) {
            e.prependPath("Index " + std::to_string(i));
            throw;
        }
    }
    return out;
}

std::optional<Date> CF::readDate(const CBORValue& v, const CodingOptions&) {
    const Date d = Date::fromReferenceSeconds(*readDouble(v));
    if (!d.hasTextForm()) return std::nullopt;
    return d;
}

// v must be a map. The scan runs to the end instead of stopping at a match, so the last pair wins
// when a key repeats.
const CBORValue* CF::member(const CBORValue& v, std::string_view key) {
    const CBORValue* found = nullptr;
    for (const auto& [k, e] : *v.mapValue())
        if (const std::string* t = k.textValue(); t && coding_detail::textEquals(*t, key)) found = &e;
    return found;
}

// Walking backwards makes the first sight of a text key its last occurrence, which is the one
// marked. Keys a, b, a give false, true, true; keys that are not text stay false.
std::vector<bool> CF::lastOfEachTextKey(const CBORMap& pairs) {
    std::vector<bool> last(pairs.size(), false);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = pairs.size(); i-- > 0;)
        if (const std::string* t = pairs[i].first.textValue(); t && seen.insert(*t).second) last[i] = true;
    return last;
}

// parseItem stops after one item and advances pos, so a position short of the input size means
// leftover bytes, which are refused.
CBORValue CBORDecoder::parse(std::span<const std::uint8_t> data, std::uint64_t maxItems) {
    std::int64_t pos = 0;
    CBORValue value = CBORValue::parseItem(data, pos, maxItems);
    if (static_cast<std::size_t>(pos) != data.size())
        throw CBORParseError(CBORParseError::Kind::trailingBytes);
    return value;
}

} // namespace morvane
