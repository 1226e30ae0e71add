#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane {

class JSONValue;

// Members of a JSON object, kept sorted by the UTF-8 bytes of their keys. The sorted order is
// what the canonical text needs, makes equality and hashing independent of arrival order, and
// a flat vector costs far fewer allocations than a node-based map on the event hot path.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using const_iterator = std::vector<Member>::const_iterator;

    JSONObject() = default;
    JSONObject(std::initializer_list<Member> members);

    // Inserts or replaces the member under key.
    void set(std::string key, JSONValue value);
    const JSONValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);

    // Defined below JSONValue: the vector's members need its element type complete.
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    void reserve(std::size_t n);

    // For builders that append in any order and then settle once: sorts, and keeps the last
    // of repeated keys.
    void appendUnsorted(std::string key, JSONValue value);
    void finishAppending();

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    std::vector<Member> members_;
};

using JSONArray = std::vector<JSONValue>;

// The error raised by parsing and by encodedData(). `unsupported` carries the data-corrupted
// description "Unsupported JSON value".
class JSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A dynamic JSON value. Numbers are doubles, as agents and vendors treat them, with one
// addition: an integer literal of 1e15 or more in magnitude (a 20-digit identifier, say) keeps
// its decimal text, so it passes through parsing and rendering unaltered at any size, whether
// or not a double holds it exactly. Numbers made by code from a double keep the canonical rule.
class JSONValue {
public:
    enum class Type { null, boolean, number, string, array, object };

    struct Number {
        double value = 0;
        // Decimal digits (with a leading '-') of a parsed integer literal of 1e15 or more, or of
        // a 64-bit integer a double cannot represent exactly; empty for every other number.
        std::string exactInteger;
    };

    JSONValue() = default;
    JSONValue(std::nullptr_t) {}
    JSONValue(bool b) : storage_(b) {}
    JSONValue(double d) : storage_(Number{d, {}}) {}
    JSONValue(int i) : storage_(Number{double(i), {}}) {}
    JSONValue(std::int64_t i);
    JSONValue(std::uint64_t u);
    JSONValue(const char* s) : storage_(std::string(s)) {}
    JSONValue(std::string s) : storage_(std::move(s)) {}
    JSONValue(std::string_view s) : storage_(std::string(s)) {}
    JSONValue(JSONArray a) : storage_(std::move(a)) {}
    JSONValue(JSONObject o) : storage_(std::move(o)) {}
    JSONValue(Number n) : storage_(std::move(n)) {}

    static JSONValue array(std::initializer_list<JSONValue> items) { return JSONValue(JSONArray(items)); }
    static JSONValue object(std::initializer_list<JSONObject::Member> members) {
        return JSONValue(JSONObject(members));
    }

    // Outside input (an agent's line, a request body) nests at most maxDepth levels.
    static constexpr std::size_t maxDepth = 512;
    // Our records carry outside values a few levels below their top (an event holds an agent's
    // line two levels down, as its kind's "native"). Writing, and parsing our own stored texts,
    // allow that many levels more, so whatever parsed from outside can be wrapped, written and
    // read back; the slack is generous so that a record may grow a level without a fault.
    static constexpr std::size_t recordEnvelopeDepth = 8;
    static constexpr std::size_t maxRecordDepth = maxDepth + recordEnvelopeDepth;

    // Strict RFC 8259 JSON; any value at the top level. Raises JSONError on invalid text, on a
    // number beyond the largest finite double ("Unsupported JSON value") and past a nesting
    // depth of depthBound: maxDepth for outside input, maxRecordDepth for texts we wrote.
    static JSONValue parse(std::string_view text, std::size_t depthBound = maxDepth);

    Type type() const { return static_cast<Type>(storage_.index()); }
    bool isNull() const { return type() == Type::null; }

    // Readers never convert between cases.
    const JSONValue* operator[](std::string_view key) const;
    const JSONValue* operator[](std::int64_t index) const;
    const JSONValue* operator[](int index) const { return (*this)[std::int64_t(index)]; }
    const JSONObject* objectValue() const { return std::get_if<JSONObject>(&storage_); }
    const JSONArray* arrayValue() const { return std::get_if<JSONArray>(&storage_); }
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    std::optional<bool> boolValue() const;
    std::optional<double> numberValue() const;
    const Number* numberStorage() const { return std::get_if<Number>(&storage_); }
    // Whole numbers only, within the signed (or unsigned) 64-bit range; exact for integers
    // that kept their text.
    std::optional<std::int64_t> intValue() const;
    std::optional<std::uint64_t> uint64Value() const;

    JSONObject* mutableObject() { return std::get_if<JSONObject>(&storage_); }
    JSONArray* mutableArray() { return std::get_if<JSONArray>(&storage_); }

    // Compact text with sorted keys, an unescaped solidus and integral values below 1e15
    // without a fraction; "null" when the value holds a non-finite number or nests past
    // maxRecordDepth.
    std::string canonicalString() const;
    // The canonical text; raises JSONError where canonicalString() would give "null".
    std::string encodedData() const;
    // Indented by two spaces, " : " between key and value; for display only.
    std::string prettyString() const;
    // The same, cut after about maxBytes (at a character boundary) and ended with a line "…":
    // indentation grows with depth, so a deep value's full pretty form can be hundreds of times
    // its own size.
    std::string prettyString(std::size_t maxBytes) const;

    // Appends the canonical text; returns false (leaving out's tail unspecified) when the value
    // holds a non-finite number or nests past maxRecordDepth. `enclosing` counts the containers
    // a streaming writer has already opened around this value.
    bool appendCanonical(std::string& out, std::size_t enclosing = 0) const;

    friend bool operator==(const JSONValue& a, const JSONValue& b);
    std::size_t hash() const;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, JSONArray, JSONObject> storage_;
};

inline std::size_t JSONObject::size() const {
    return members_.size();
}
inline bool JSONObject::empty() const {
    return members_.empty();
}
inline JSONObject::const_iterator JSONObject::begin() const {
    return members_.begin();
}
inline JSONObject::const_iterator JSONObject::end() const {
    return members_.end();
}
inline void JSONObject::reserve(std::size_t n) {
    members_.reserve(n);
}

// The canonical writer's pieces, for writers that stream records straight to text.
namespace jsontext {
// A JSON string literal: quotes and backslashes escaped, control characters as \b \f \n \r \t
// or \u00XX, the solidus and everything else as its UTF-8 bytes.
void quote(std::string& out, std::string_view s);
// The canonical form of a number; false (nothing written) for a non-finite one.
bool number(std::string& out, const JSONValue::Number& n);
} // namespace jsontext

} // namespace morvane

template <> struct std::hash<morvane::JSONValue> {
    std::size_t operator()(const morvane::JSONValue& v) const noexcept { return v.hash(); }
};
