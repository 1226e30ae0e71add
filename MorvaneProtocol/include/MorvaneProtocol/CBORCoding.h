#pragma once

// The CBOR side of record coding: CodingFormat<CBORValue>, and the coder that turns a record
// into the bytes of one CBOR item and back. The output is deterministic: a record's map is
// written sorted by its encoded keys, whatever order its fields were stored in. Dates are always
// a double of seconds since 2001-01-01 UTC and byte buffers an array of unsigned integers, one
// per byte; the coder has no options.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/Coding.h"

namespace morvane {

template <> struct CodingFormat<CBORValue> {
    using V = CBORValue;

    static V null() { return V(); }
    static V boolean(bool b) { return V(b); }
    static V int64(std::int64_t i) { return V::integer(i); }
    static V uint64(std::uint64_t u) { return V(V::Unsigned{u}); }
    static V real(double d) { return V(d); }
    static V text(std::string s) { return V(std::move(s)); }
    static V bytes(const std::vector<std::uint8_t>& b);
    static V date(Date d, const CodingOptions&) { return V(d.secondsSinceReferenceDate()); }
    static V array(std::vector<V> items) { return V(CBORArray(std::move(items))); }
    static V object() { return V(CBORMap()); }
    // Storing a key again replaces its value and keeps its first position.
    static void set(V& obj, std::string_view key, V value);
    static void mergeInto(V& obj, V inner);
    static V fromJSON(const JSONValue& v);

    // undefined stands for an absent value wherever null does.
    static bool isNull(const V& v) { return v.type() == V::Type::null || v.type() == V::Type::undefined; }
    static bool isObject(const V& v) { return v.mapValue() != nullptr; }
    static bool isNumber(const V& v) { return v.unsignedValue() || v.negativeValue() || v.floatValue(); }
    // The readers raise CodingError for a value of another kind, naming it.
    static std::optional<bool> readBool(const V& v);
    static std::optional<std::int64_t> readInt64(const V& v);
    static std::optional<std::uint64_t> readUInt64(const V& v);
    static std::optional<double> readDouble(const V& v);
    static const std::string* readText(const V& v);
    static std::vector<std::uint8_t> readBytes(const V& v);
    // Absent for a date outside Date's text range.
    static std::optional<Date> readDate(const V& v, const CodingOptions& options);
    static const std::vector<V>* readArray(const V& v);
    // The value of the last pair whose text key is canonically equal to key; other keys are
    // never matched.
    static const V* member(const V& v, std::string_view key);
    // Each text key once, with the value of its last pair; pairs with other keys are skipped.
    template <class Fn> static void forEachMember(const V& v, Fn&& fn) {
        const CBORMap& pairs = *v.mapValue();
        const std::vector<bool> last = lastOfEachTextKey(pairs);
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (last[i]) fn(*pairs[i].first.textValue(), pairs[i].second);
    }
    static JSONValue toJSON(const V& v);
    static std::string typeName(const V& v) { return v.description(); }

private:
    // True at the last pair of each text key (bytewise), false elsewhere and at other keys.
    static std::vector<bool> lastOfEachTextKey(const CBORMap& pairs);
};

// The tree of one record, and the record read back from a tree.
template <class T> CBORValue toCBOR(const T& value) {
    return Encoder<CBORValue>().encode(value);
}

template <class T> T fromCBOR(const CBORValue& value) {
    return Decoder<CBORValue>().template decode<T>(value);
}

class CBOREncoder {
public:
    // The bytes of one CBOR item. Raises only what the record's own coding raises.
    template <class T> std::vector<std::uint8_t> encode(const T& value) const {
        std::vector<std::uint8_t> out;
        toCBOR(value).write(out);
        return out;
    }
};

class CBORDecoder {
public:
    CBORDecoder() = default;
    // A decoder that refuses (tooManyItems) input of more than `maxItems` items in all.
    explicit CBORDecoder(std::uint64_t maxItems) : maxItems_(maxItems) {}

    // Raises CBORParseError for input that is not exactly one supported CBOR item (trailingBytes
    // when bytes follow it), CodingError when the item is not a T.
    template <class T> T decode(std::span<const std::uint8_t> data) const {
        return fromCBOR<T>(parse(data, maxItems_));
    }

    // The one item that data holds, all of it used.
    static CBORValue parse(std::span<const std::uint8_t> data,
                           std::uint64_t maxItems = CBORValue::unlimitedItems);

private:
    std::uint64_t maxItems_ = CBORValue::unlimitedItems;
};

// The CBOR coding of a record that many units code (the messages of every connection, in tests
// above all) is compiled once, in the record's own source: a unit that seals one message would
// otherwise instantiate the coding of every case of it again. The first macro goes here, the
// second in that source.
#define MORVANE_EXTERN_CBOR_CODING(T)                                                                        \
    extern template CBORValue Encoder<CBORValue>::encode<T>(const T&) const;                                 \
    extern template T Decoder<CBORValue>::decode<T>(const CBORValue&) const
#define MORVANE_DEFINE_CBOR_CODING(T)                                                                        \
    template CBORValue Encoder<CBORValue>::encode<T>(const T&) const;                                        \
    template T Decoder<CBORValue>::decode<T>(const CBORValue&) const

struct ClientMsg;
struct HostMsg;
MORVANE_EXTERN_CBOR_CODING(ClientMsg);
MORVANE_EXTERN_CBOR_CODING(HostMsg);

} // namespace morvane
