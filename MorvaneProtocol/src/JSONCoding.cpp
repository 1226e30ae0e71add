/*
 * Converts byte strings and dates to and from JSON, with the date form chosen by the coding
 * options. One half works on JSONValue trees, while JSONLineWriter appends text straight to a
 * string. Their date switches follow the same cases and the same rounding, and have to stay in
 * step so that both routes write a date alike. Wrong types throw CodingError on reading, and
 * values with no JSON form throw JSONError in the line writer.
 */
#include "MorvaneProtocol/JSONCoding.h"

#include <charconv>
#include <cmath>

#include "MorvaneProtocol/Base64.h"

namespace morvane {

using JF = CodingFormat<JSONValue>;

JSONValue JF::bytes(const std::vector<std::uint8_t>& b) {
    return JSONValue(base64::encode(b));
}

JSONValue JF::date(Date d, const CodingOptions& options) {
    switch (options.dates) {
    case DateCoding::secondsSinceReferenceDate:
        return JSONValue(d.secondsSinceReferenceDate());
    case DateCoding::secondsSince1970:
        return JSONValue(d.secondsSince1970());
    case DateCoding::millisecondsSince1970:
        // floor rounds toward the past, also before 1970: -0.0015 s is -1.5 ms and becomes -2,
        // where a cast would give -1.
        return JSONValue(std::floor(d.secondsSince1970() * 1000.0));
    case DateCoding::iso8601:
        return JSONValue(d.iso8601(false));
    case DateCoding::iso8601FractionalSeconds:
        return JSONValue(d.iso8601(true));
    }
    return JSONValue();
}

void JF::mergeInto(JSONValue& obj, JSONValue inner) {
    JSONObject* target = obj.mutableObject();
    JSONObject* source = inner.mutableObject();
    // If either side is not an object, obj is left as it was and no error is raised. On a shared
    // key the value from inner wins, since set replaces.
    if (!target || !source) return;
    for (const auto& [k, v] : *source)
        target->set(k, v);
}

std::vector<std::uint8_t> JF::readBytes(const JSONValue& v) {
    const std::string* s = v.stringValue();
    if (!s)
        throw CodingError(CodingError::Kind::typeMismatch,
                          std::string("Expected to decode Data but found ") + typeName(v) + " instead.");
    auto bytes = base64::decode(*s);
    if (!bytes) throw CodingError(CodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

std::optional<Date> JF::readDate(const JSONValue& v, const CodingOptions& options) {
    auto number = [&]() -> double {
        auto d = v.numberValue();
        if (!d)
            throw CodingError(CodingError::Kind::typeMismatch,
                              std::string("Expected to decode Double but found ") + typeName(v) +
                                  " instead.");
        return *d;
    };
    auto inRange = [](Date d) -> std::optional<Date> {
        if (!d.hasTextForm()) return std::nullopt;
        return d;
    };
    switch (options.dates) {
    case DateCoding::secondsSinceReferenceDate:
        return inRange(Date::fromReferenceSeconds(number()));
    case DateCoding::secondsSince1970:
        return Date::fromOutsideUnixSeconds(number());
    case DateCoding::millisecondsSince1970:
        return Date::fromOutsideUnixSeconds(number() / 1000.0);
    case DateCoding::iso8601:
    case DateCoding::iso8601FractionalSeconds: {
        const std::string* s = v.stringValue();
        if (!s)
            throw CodingError(CodingError::Kind::typeMismatch,
                              std::string("Expected to decode String but found ") + typeName(v) +
                                  " instead.");
        bool outOfRange = false;
        auto d = Date::parseISO8601(*s, &outOfRange);
        // Text that fails to parse throws just when it is malformed. A date that parseISO8601
        // reports as out of range comes back as nullopt instead, so callers can tell the two
        // apart.
        if (!d && !outOfRange)
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Expected date string to be ISO8601-formatted.");
        return d;
    }
    }
    return std::nullopt;
}

const char* JF::typeName(const JSONValue& v) {
    switch (v.type()) {
    case JSONValue::Type::null:
        return "null";
    case JSONValue::Type::boolean:
        return "a boolean";
    case JSONValue::Type::number:
        return "a number";
    case JSONValue::Type::string:
        return "a string";
    case JSONValue::Type::array:
        return "an array";
    case JSONValue::Type::object:
        return "a dictionary";
    }
    return "a value";
}

} // namespace morvane

namespace morvane {

void JSONLineWriter::writeDouble(double d, std::string& out) {
    // The empty second field means no kept digits, so the number is written from the double: 3.0
    // comes out as 3.
    if (!jsontext::number(out, JSONValue::Number{d, {}}))
        throw JSONError("A number that is not finite has no JSON form.");
}

// Written from the integer, not through a double, which would round 9007199254740993 to
// 9007199254740992.
void JSONLineWriter::writeInt64(std::int64_t i, std::string& out) {
    char buf[24];
    // to_chars adds no terminator, hence the append up to r.ptr. The longest value has 20
    // characters and fits in 24.
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void JSONLineWriter::writeUInt64(std::uint64_t u, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, r.ptr);
}

void JSONLineWriter::enter(std::size_t depth) {
    // depth counts the containers already open, so the outermost enters at 0 and a depth equal to
    // maxRecordDepth is refused, as in JSONValue's own writer.
    if (depth >= JSONValue::maxRecordDepth) throw JSONError("JSON value nests too deep to write");
}

void JSONLineWriter::writeJSON(const JSONValue& v, std::string& out, std::size_t depth) {
    // On failure out may already hold the beginning of the value, so its text is not complete JSON
    // once this throws.
    if (!v.appendCanonical(out, depth))
        throw JSONError(
            "A JSON value with a number that is not finite, or nested too deep, has no JSON form.");
}

void JSONLineWriter::writeDate(Date d, std::string& out) const {
    switch (options_.dates) {
    case DateCoding::secondsSinceReferenceDate:
        return writeDouble(d.secondsSinceReferenceDate(), out);
    case DateCoding::secondsSince1970:
        return writeDouble(d.secondsSince1970(), out);
    case DateCoding::millisecondsSince1970:
        return writeDouble(std::floor(d.secondsSince1970() * 1000.0), out);
    case DateCoding::iso8601:
        return jsontext::quote(out, d.iso8601(false));
    case DateCoding::iso8601FractionalSeconds:
        return jsontext::quote(out, d.iso8601(true));
    }
}

} // namespace morvane
