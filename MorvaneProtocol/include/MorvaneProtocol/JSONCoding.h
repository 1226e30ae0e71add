#pragma once

// The JSON side of record coding: CodingFormat<JSONValue>, and the short forms that code a
// record to and from JSON text.

#include <string>
#include <string_view>

#include "MorvaneProtocol/Coding.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

template <> struct CodingFormat<JSONValue> {
    using V = JSONValue;

    static V null() { return V(); }
    static V boolean(bool b) { return V(b); }
    static V int64(std::int64_t i) { return V(i); }
    static V uint64(std::uint64_t u) { return V(u); }
    static V real(double d) { return V(d); }
    static V text(std::string s) { return V(std::move(s)); }
    static V bytes(const std::vector<std::uint8_t>& b);
    static V date(Date d, const CodingOptions& options);
    static V array(std::vector<V> items) { return V(JSONArray(std::move(items))); }
    static V object() { return V(JSONObject()); }
    static void set(V& obj, std::string_view key, V value) {
        obj.mutableObject()->set(std::string(key), std::move(value));
    }
    static void mergeInto(V& obj, V inner);
    static V fromJSON(const JSONValue& v) { return v; }

    static bool isNull(const V& v) { return v.isNull(); }
    static bool isObject(const V& v) { return v.objectValue() != nullptr; }
    static bool isNumber(const V& v) { return v.type() == JSONValue::Type::number; }
    static std::optional<bool> readBool(const V& v) { return v.boolValue(); }
    static std::optional<std::int64_t> readInt64(const V& v) { return v.intValue(); }
    static std::optional<std::uint64_t> readUInt64(const V& v) { return v.uint64Value(); }
    static std::optional<double> readDouble(const V& v) { return v.numberValue(); }
    static const std::string* readText(const V& v) { return v.stringValue(); }
    static std::vector<std::uint8_t> readBytes(const V& v);
    // Absent for a date outside Date's text range; raises CodingError for a value of another
    // kind or a text that is no date.
    static std::optional<Date> readDate(const V& v, const CodingOptions& options);
    static const std::vector<V>* readArray(const V& v) { return v.arrayValue(); }
    static const V* member(const V& v, std::string_view key) {
        const JSONObject* o = v.objectValue();
        return o ? o->find(key) : nullptr;
    }
    template <class Fn> static void forEachMember(const V& v, Fn&& fn) {
        for (const auto& [k, e] : *v.objectValue())
            fn(k, e);
    }
    static JSONValue toJSON(const V& v) { return v; }
    static const char* typeName(const V& v);
};

template <class T> JSONValue toJSON(const T& value, CodingOptions options = {}) {
    return Encoder<JSONValue>(options).encode(value);
}

template <class T> T fromJSON(const JSONValue& json, CodingOptions options = {}) {
    return Decoder<JSONValue>(options).template decode<T>(json);
}

// Canonical (sorted, compact) JSON text of a record. Raises JSONError for non-finite numbers.
template <class T> std::string toJSONText(const T& value, CodingOptions options = {}) {
    return toJSON(value, options).encodedData();
}

// Parses text and decodes a record; raises JSONError for bad text, CodingError for a bad record.
// Records nest outside values a little deeper than outside input may, so the text may too.
template <class T> T fromJSONText(std::string_view text, CodingOptions options = {}) {
    return fromJSON<T>(JSONValue::parse(text, JSONValue::maxRecordDepth), options);
}

// Writes a record straight to compact JSON text, without building a JSONValue tree first:
// the form for JSON-lines streams (transcripts), where every event is written once and speed
// matters. Keys come in declaration order (a union's "type" first) rather than sorted, and
// integers are written as their exact digits; otherwise the rules are those of toJSON, and the
// text decodes with fromJSONText. Raises JSONError for a non-finite number and for nesting past
// JSONValue::maxRecordDepth, as toJSONText does.
class JSONLineWriter {
public:
    explicit JSONLineWriter(CodingOptions options = {}) : options_(options) {}

    template <class T> void write(const T& v, std::string& out) const { write(v, out, 0); }

private:
    // `depth`: the containers already open around v.
    template <class T> void write(const T& v, std::string& out, std::size_t depth) const;
    template <class T> void writeFields(const T& v, std::string& out, bool& first, std::size_t depth) const;
    static void enter(std::size_t depth);
    static void key(std::string_view k, std::string& out, bool& first) {
        if (!first) out.push_back(',');
        first = false;
        jsontext::quote(out, k);
        out.push_back(':');
    }
    static void writeDouble(double d, std::string& out);
    static void writeInt64(std::int64_t i, std::string& out);
    static void writeUInt64(std::uint64_t u, std::string& out);
    static void writeJSON(const JSONValue& v, std::string& out, std::size_t depth);
    void writeDate(Date d, std::string& out) const;

    CodingOptions options_;
};

template <class T> void JSONLineWriter::write(const T& v, std::string& out, std::size_t depth) const {
    using namespace coding_detail;
    if constexpr (HasCustomCoding<T>::value) {
        writeJSON(Encoder<JSONValue>(options_).encode(v), out, depth);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        jsontext::quote(out, v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        writeInt64(static_cast<std::int64_t>(v), out);
    } else if constexpr (std::is_integral_v<T>) {
        writeUInt64(static_cast<std::uint64_t>(v), out);
    } else if constexpr (std::is_floating_point_v<T>) {
        writeDouble(static_cast<double>(v), out);
    } else if constexpr (std::is_same_v<T, Date>) {
        writeDate(v, out);
    } else if constexpr (std::is_same_v<T, JSONValue>) {
        writeJSON(v, out, depth);
    } else if constexpr (isIdentifier<T>) {
        jsontext::quote(out, v.rawValue());
    } else if constexpr (CodedEnum<T>) {
        jsontext::quote(out, rawValue(v));
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            write(*v, out, depth);
        else
            out.append("null");
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        writeJSON(Encoder<JSONValue>(options_).encode(v), out, depth);
    } else if constexpr (IsVector<T>::value) {
        enter(depth);
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            write(v[i], out, depth + 1);
        }
        out.push_back(']');
    } else if constexpr (IsStringMap<T>::value) {
        enter(depth);
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            key(k, out, first);
            write(e, out, depth + 1);
        }
        out.push_back('}');
    } else if constexpr (isTaggedUnion<T>) {
        enter(depth);
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                out.append("{\"type\":");
                jsontext::quote(out, C::typeName);
                bool first = false;
                writeFields(c.payload, out, first, depth + 1);
                out.push_back('}');
            },
            v.value);
    } else if constexpr (isDescribedRecord<T>) {
        enter(depth);
        out.push_back('{');
        bool first = true;
        writeFields(v, out, first, depth + 1);
        out.push_back('}');
    } else {
        static_assert(sizeof(T) == 0, "no coding for this type");
    }
}

// `depth`: the containers open around the fields, their own object included.
template <class T>
void JSONLineWriter::writeFields(const T& v, std::string& out, bool& first, std::size_t depth) const {
    using namespace coding_detail;
    if constexpr (HasCustomCoding<T>::value) {
        JSONValue inner = Encoder<JSONValue>(options_).encode(v);
        if (const JSONObject* members = inner.objectValue())
            for (const auto& [k, e] : *members) {
                key(k, out, first);
                writeJSON(e, out, depth);
            }
    } else {
        boost::mp11::mp_for_each<Members<T>>([&](auto D) {
            const auto& m = v.*D.pointer;
            using M = std::remove_cvref_t<decltype(m)>;
            constexpr std::string_view field = D.name;
            const std::string_view k = keyFor<T>(field);
            if constexpr (IsOptional<M>::value) {
                if (!m) return;
            } else if constexpr (std::is_same_v<M, bool>) {
                if (!m && ruleFor<T>(k) == FieldRule::flag) return;
            }
            key(k, out, first);
            write(m, out, depth);
        });
    }
}

template <class T> std::string toJSONLine(const T& value, CodingOptions options = {}) {
    std::string out;
    out.reserve(256);
    JSONLineWriter(options).write(value, out);
    return out;
}

} // namespace morvane
