#pragma once

// Record coding by description. A record is a plain struct described once with
// BOOST_DESCRIBE_STRUCT; these templates give it its JSON form (and, through the same
// CodingFormat seam, its CBOR form) with the project-wide rules:
//   - a non-optional field is always written and required when reading (null fails too);
//   - an optional field is left out when absent and reads absent when missing or null;
//   - keys a record does not know are ignored;
//   - enumerations are their raw strings, identifiers their bare text;
//   - a TaggedUnion is one object whose "type" names the case, beside the payload's keys.
// A record adjusts the rules, still in one place, with optional static members:
//   static std::string_view codingKey(std::string_view field);   key other than the field name
//   static FieldRule fieldRule(std::string_view key);            flags and defaulted fields
//   void didDecode();                                            normalisation after reading

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/FixedString.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

class CodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted, invalidValue };

    CodingError(Kind kind, std::string debugDescription);

    Kind kind() const { return kind_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // Keys and indices from the outermost value down to the failing one, e.g. "kind.type".
    std::string codingPath() const;
    const char* what() const noexcept override { return message_.c_str(); }

    // Called while unwinding out of a keyed or indexed container.
    void prependPath(std::string component);

private:
    void rebuildMessage();
    Kind kind_;
    std::string debugDescription_;
    std::vector<std::string> path_;
    std::string message_;
};

// How a coder writes points in time. Each JSON writer names its own; CBOR always uses
// secondsSinceReferenceDate.
enum class DateCoding {
    secondsSinceReferenceDate, // a number of seconds since 2001-01-01 UTC
    secondsSince1970,
    millisecondsSince1970,
    iso8601,                  // "2024-05-01T12:00:00Z": whole seconds only
    iso8601FractionalSeconds, // "2024-05-01T12:00:00.250Z"
};

struct CodingOptions {
    DateCoding dates = DateCoding::secondsSinceReferenceDate;
};

// How one field of a record departs from the standard rules.
enum class FieldRule {
    standard,
    flag,               // a boolean written only when true; missing or null reads false
    defaultWhenMissing, // always written; missing or null keeps the member's default
};

// Per-format primitives. Specialised for JSONValue in JSONCoding.h (CBORValue gets its own).
template <class V> struct CodingFormat;

// ---------------------------------------------------------------------------------------------
// Enumerations with payloads.

// One case of a TaggedUnion: its "type" name and its payload record.
template <FixedString Name, class Payload> struct Case {
    static constexpr std::string_view typeName = Name.view();
    Payload payload{};
};

struct TaggedUnionBase {};

// A value that is exactly one of Cases. Derive from it to name the union and, optionally, give
// `static constexpr std::string_view unknownTypeDescription` (the text before the unknown name
// in the data-corrupted error).
template <class... Cases> struct TaggedUnion : TaggedUnionBase {
    using Storage = std::variant<Cases...>;
    Storage value;

    TaggedUnion() = default;
    template <class C>
        requires(std::is_same_v<std::decay_t<C>, Cases> || ...)
    TaggedUnion(C&& c) : value(std::forward<C>(c)) {}

    std::string_view tag() const {
        return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::typeName; }, value);
    }
    template <class C> bool is() const { return std::holds_alternative<C>(value); }
    template <class C> const C* as() const { return std::get_if<C>(&value); }
    // The payload of the case named C, when that is the case held.
    template <class C> const decltype(C::payload)* payloadIf() const {
        auto* c = std::get_if<C>(&value);
        return c ? &c->payload : nullptr;
    }
};

template <class T> inline constexpr bool isTaggedUnion = std::is_base_of_v<TaggedUnionBase, T>;

// ---------------------------------------------------------------------------------------------
// Traits.

namespace coding_detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct IsVariantCase : std::false_type {};
template <FixedString N, class P> struct IsVariantCase<Case<N, P>> : std::true_type {};

template <class T>
inline constexpr bool isDescribedRecord =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value && !isTaggedUnion<T>;

template <class T>
using Members =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T> constexpr std::string_view keyFor(std::string_view field) {
    if constexpr (requires { T::codingKey(field); })
        return T::codingKey(field);
    else
        return field;
}

template <class T> constexpr FieldRule ruleFor(std::string_view key) {
    if constexpr (requires { T::fieldRule(key); })
        return T::fieldRule(key);
    else
        return FieldRule::standard;
}

} // namespace coding_detail

// A record may take over its coding entirely by specialising CustomCoding<T> with
//   template <class V> static V encode(const Encoder<V>&, const T&);
//   template <class V> static T decode(const Decoder<V>&, const V&);
template <class T> struct CustomCoding;

template <class T, class = void> struct HasCustomCoding : std::false_type {};
template <class T>
struct HasCustomCoding<T, std::void_t<decltype(sizeof(CustomCoding<T>))>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Encoder and decoder over a value type V.

template <class V> class Encoder {
public:
    using F = CodingFormat<V>;
    CodingOptions options;

    Encoder() = default;
    explicit Encoder(CodingOptions o) : options(o) {}

    template <class T> V encode(const T& v) const;

private:
    template <class T> void encodeRecordInto(V& obj, const T& v) const;
};

template <class V> class Decoder {
public:
    using F = CodingFormat<V>;
    CodingOptions options;

    Decoder() = default;
    explicit Decoder(CodingOptions o) : options(o) {}

    template <class T> T decode(const V& v) const;

private:
    template <class T> T decodeRecord(const V& v) const;
    template <class T> T decodeUnion(const V& v) const;
    [[noreturn]] static void mismatch(std::string_view expected, const V& v);
};

// ---------------------------------------------------------------------------------------------
// Encoding.

template <class V> template <class T> V Encoder<V>::encode(const T& v) const {
    using namespace coding_detail;
    if constexpr (HasCustomCoding<T>::value) {
        return CustomCoding<T>::encode(*this, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return F::boolean(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return F::text(std::string(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return F::int64(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return F::uint64(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return F::real(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Date>) {
        return F::date(v, options);
    } else if constexpr (std::is_same_v<T, JSONValue>) {
        return F::fromJSON(v);
    } else if constexpr (isIdentifier<T>) {
        return F::text(v.rawValue());
    } else if constexpr (CodedEnum<T>) {
        return F::text(std::string(rawValue(v)));
    } else if constexpr (IsOptional<T>::value) {
        return v ? encode(*v) : F::null();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return F::bytes(v);
    } else if constexpr (IsVector<T>::value) {
        std::vector<V> items;
        items.reserve(v.size());
        for (const auto& e : v)
            items.push_back(encode(e));
        return F::array(std::move(items));
    } else if constexpr (IsStringMap<T>::value) {
        V obj = F::object();
        for (const auto& [k, e] : v)
            F::set(obj, k, encode(e));
        return obj;
    } else if constexpr (isTaggedUnion<T>) {
        return std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                V obj = F::object();
                encodeRecordInto(obj, c.payload);
                F::set(obj, "type", F::text(std::string(C::typeName)));
                return obj;
            },
            v.value);
    } else if constexpr (isDescribedRecord<T>) {
        V obj = F::object();
        encodeRecordInto(obj, v);
        return obj;
    } else {
        static_assert(sizeof(T) == 0, "no coding for this type");
    }
}

template <class V> template <class T> void Encoder<V>::encodeRecordInto(V& obj, const T& v) const {
    using namespace coding_detail;
    if constexpr (HasCustomCoding<T>::value) {
        // A custom-coded payload still merges into the union's object.
        V inner = CustomCoding<T>::encode(*this, v);
        F::mergeInto(obj, std::move(inner));
    } else {
        static_assert(isDescribedRecord<T>, "a union payload must be a described record");
        boost::mp11::mp_for_each<Members<T>>([&](auto D) {
            const auto& m = v.*D.pointer;
            using M = std::remove_cvref_t<decltype(m)>;
            constexpr std::string_view field = D.name;
            const std::string_view key = keyFor<T>(field);
            if constexpr (IsOptional<M>::value) {
                if (!m) return;
            } else if constexpr (std::is_same_v<M, bool>) {
                if (!m && ruleFor<T>(key) == FieldRule::flag) return;
            }
            F::set(obj, key, encode(m));
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding.

template <class V> void Decoder<V>::mismatch(std::string_view expected, const V& v) {
    throw CodingError(CodingError::Kind::typeMismatch, std::string("Expected to decode ") +
                                                           std::string(expected) + " but found " +
                                                           std::string(F::typeName(v)) + " instead.");
}

template <class V> template <class T> T Decoder<V>::decode(const V& v) const {
    using namespace coding_detail;
    if constexpr (HasCustomCoding<T>::value) {
        return CustomCoding<T>::decode(*this, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        auto b = F::readBool(v);
        if (!b) mismatch("Bool", v);
        return *b;
    } else if constexpr (std::is_same_v<T, std::string>) {
        const std::string* s = F::readText(v);
        if (!s) mismatch("String", v);
        return *s;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        auto i = F::readInt64(v);
        if (!i) {
            if (!F::isNumber(v)) mismatch("Int", v);
            throw CodingError(CodingError::Kind::dataCorrupted, "Number does not fit in an integer.");
        }
        if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
            throw CodingError(CodingError::Kind::dataCorrupted, "Number does not fit in an integer.");
        return static_cast<T>(*i);
    } else if constexpr (std::is_integral_v<T>) {
        auto u = F::readUInt64(v);
        if (!u) {
            if (!F::isNumber(v)) mismatch("UInt", v);
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Number does not fit in an unsigned integer.");
        }
        if (*u > std::numeric_limits<T>::max())
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Number does not fit in an unsigned integer.");
        return static_cast<T>(*u);
    } else if constexpr (std::is_floating_point_v<T>) {
        auto d = F::readDouble(v);
        if (!d) mismatch("Double", v);
        return static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, Date>) {
        auto d = F::readDate(v, options);
        if (!d)
            throw CodingError(CodingError::Kind::dataCorrupted, "Date is outside the years 0000 to 9999.");
        return *d;
    } else if constexpr (std::is_same_v<T, JSONValue>) {
        return F::toJSON(v);
    } else if constexpr (isIdentifier<T>) {
        const std::string* s = F::readText(v);
        if (!s) mismatch("String", v);
        return T(*s);
    } else if constexpr (CodedEnum<T>) {
        const std::string* s = F::readText(v);
        if (!s) mismatch("String", v);
        auto e = enumFromRaw<T>(*s);
        if (!e)
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Cannot initialize from invalid String value " + *s);
        return *e;
    } else if constexpr (IsOptional<T>::value) {
        if (F::isNull(v)) return std::nullopt;
        // A date no text form could show reads as absent, as a missing one does, so that one
        // wild vendor date costs its field and not the record.
        if constexpr (std::is_same_v<typename T::value_type, Date>)
            return F::readDate(v, options);
        else
            return decode<typename T::value_type>(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return F::readBytes(v);
    } else if constexpr (IsVector<T>::value) {
        const auto* items = F::readArray(v);
        if (!items) mismatch("Array", v);
        T out;
        out.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            try {
                out.push_back(decode<typename T::value_type>((*items)[i]));
            } catch (CodingError& e) {
                e.prependPath("Index " + std::to_string(i));
                throw;
            }
        }
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        if (!F::isObject(v)) mismatch("Dictionary", v);
        T out;
        F::forEachMember(v, [&](const std::string& k, const V& e) {
            try {
                out.emplace(k, decode<typename T::mapped_type>(e));
            } catch (CodingError& err) {
                err.prependPath(k);
                throw;
            }
        });
        return out;
    } else if constexpr (isTaggedUnion<T>) {
        return decodeUnion<T>(v);
    } else if constexpr (isDescribedRecord<T>) {
        return decodeRecord<T>(v);
    } else {
        static_assert(sizeof(T) == 0, "no coding for this type");
    }
}

template <class V> template <class T> T Decoder<V>::decodeRecord(const V& v) const {
    using namespace coding_detail;
    if (!F::isObject(v)) mismatch("Dictionary", v);
    T out{};
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
        auto& m = out.*D.pointer;
        using M = std::remove_cvref_t<decltype(m)>;
        constexpr std::string_view field = D.name;
        const std::string_view key = keyFor<T>(field);
        const V* member = F::member(v, key);
        try {
            if constexpr (IsOptional<M>::value) {
                if (!member || F::isNull(*member))
                    m = std::nullopt;
                else
                    m = decode<M>(*member);
            } else {
                const FieldRule rule = ruleFor<T>(key);
                bool nullCounts = true;
                if constexpr (std::is_same_v<M, JSONValue>) nullCounts = false; // null is a JSON value
                if (!member || (nullCounts && F::isNull(*member))) {
                    if (rule != FieldRule::standard) return;
                    if (!member)
                        throw CodingError(CodingError::Kind::keyNotFound,
                                          "No value associated with key \"" + std::string(key) + "\".");
                    throw CodingError(CodingError::Kind::valueNotFound,
                                      "Expected a value but found null instead.");
                }
                m = decode<M>(*member);
            }
        } catch (CodingError& e) {
            e.prependPath(std::string(key));
            throw;
        }
    });
    if constexpr (requires { out.didDecode(); }) out.didDecode();
    return out;
}

template <class V> template <class T> T Decoder<V>::decodeUnion(const V& v) const {
    if (!F::isObject(v)) mismatch("Dictionary", v);
    const V* typeValue = F::member(v, "type");
    auto fail = [](CodingError::Kind kind, std::string text) {
        CodingError e(kind, std::move(text));
        e.prependPath("type");
        throw e;
    };
    if (!typeValue) fail(CodingError::Kind::keyNotFound, "No value associated with key \"type\".");
    if (F::isNull(*typeValue))
        fail(CodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    const std::string* name = F::readText(*typeValue);
    if (!name)
        fail(CodingError::Kind::typeMismatch, "Expected to decode String but found another type instead.");

    std::optional<T> out;
    boost::mp11::mp_for_each<boost::mp11::mp_rename<typename T::Storage, boost::mp11::mp_list>>([&](auto c) {
        using C = decltype(c);
        if (out || *name != C::typeName) return;
        using P = decltype(C::payload);
        if constexpr (HasCustomCoding<P>::value)
            out.emplace(C{CustomCoding<P>::decode(*this, v)});
        else
            out.emplace(C{decodeRecord<P>(v)});
    });
    if (!out) {
        std::string prefix = "Unknown type ";
        if constexpr (requires { T::unknownTypeDescription; })
            prefix = std::string(T::unknownTypeDescription);
        fail(CodingError::Kind::dataCorrupted, prefix + *name);
    }
    return std::move(*out);
}

// ---------------------------------------------------------------------------------------------
// Equality: records compare field by field, text by Unicode canonical equivalence.

template <class T> bool valueEquals(const T& a, const T& b);

namespace coding_detail {
inline bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    for (unsigned char ch : a)
        if (ch >= 0x80) return text::canonicallyEqual(a, b);
    for (unsigned char ch : b)
        if (ch >= 0x80) return text::canonicallyEqual(a, b);
    return false;
}
} // namespace coding_detail

template <class T> bool valueEquals(const T& a, const T& b) {
    using namespace coding_detail;
    if constexpr (std::is_same_v<T, std::string>) {
        return textEquals(a, b);
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        return !a || valueEquals(*a, *b);
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!valueEquals(a[i], b[i])) return false;
        return true;
    } else if constexpr (IsStringMap<T>::value) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia->first != ib->first || !valueEquals(ia->second, ib->second)) return false;
        return true;
    } else if constexpr (isTaggedUnion<T>) {
        if (a.value.index() != b.value.index()) return false;
        return std::visit(
            [&](const auto& ca) {
                using C = std::decay_t<decltype(ca)>;
                return valueEquals(ca.payload, std::get<C>(b.value).payload);
            },
            a.value);
    } else if constexpr (isDescribedRecord<T>) {
        bool equal = true;
        boost::mp11::mp_for_each<Members<T>>([&](auto D) {
            if (equal && !valueEquals(a.*D.pointer, b.*D.pointer)) equal = false;
        });
        return equal;
    } else {
        return a == b;
    }
}

// Every described record and every tagged union compares by valueEquals. A record that
// declares its own operator== keeps it (a non-template wins over this template).
template <class T>
    requires(coding_detail::isDescribedRecord<T> || isTaggedUnion<T>)
bool operator==(const T& a, const T& b) {
    return valueEquals(a, b);
}

} // namespace morvane
