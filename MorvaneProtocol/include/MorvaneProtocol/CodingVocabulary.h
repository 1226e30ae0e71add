#pragma once

// The vocabulary that records need to declare themselves: the rules they follow, tagged unions
// and their cases, field rules, coding options and errors, and the field-by-field equality
// every described record gets. The encoder and decoder templates that apply these rules live
// in Coding.h, included only by the files that code records.
//
// Record coding by description. A record is a plain struct described once with
// BOOST_DESCRIBE_STRUCT; the coders give it its JSON form (and, through the same CodingFormat
// seam, its CBOR form) with the project-wide rules:
//   - a non-optional field is always written and required when reading (null fails too);
//   - an optional field is left out when absent and reads absent when missing or null;
//   - keys a record does not know are ignored;
//   - enumerations are their raw strings, identifiers their bare text;
//   - a TaggedUnion is one object whose "type" (or the union's own tag key) names the case,
//     beside the payload's keys.
// A record adjusts the rules, still in one place, with optional static members:
//   static std::string_view codingKey(std::string_view field);   key other than the field name
//   static FieldRule fieldRule(std::string_view key);            flags, defaulted fields and lists
//                                                                left out when empty
//   static std::string_view olderKey(std::string_view key);      a second key the field is also
//                                                                written under and read from
//                                                                when its own key is missing
//   void didDecode();                                            normalisation after reading

#include <cstdint>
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
    omitWhenEmpty,      // a list written only when it has elements; missing or null reads empty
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

// The payload of a union's fallback case: the name of a case this build does not know. A union
// with such a case decodes every unknown name to it, reading nothing else of the object, and
// encodes it as that name alone; its own case name is never matched on reading.
struct UnknownCaseName {
    std::string name;
};
BOOST_DESCRIBE_STRUCT(UnknownCaseName, (), (name))

// A value that is exactly one of Cases. Derive from it to name the union and, optionally, give
// `static constexpr std::string_view unknownTypeDescription` (the text before the unknown name
// in the data-corrupted error) and `static constexpr std::string_view tagKey` (the key that names
// the case, "type" unless given).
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

// For a union of many cases that many units copy: its copy, move and destruction are each a visit
// over every case, code that every such unit would generate again. Declared in the union with
// the first macro, they are defined once, in the union's own source, with the second.
#define MORVANE_OUT_OF_LINE_UNION_MEMBERS(T)                                                                 \
    T() = default;                                                                                           \
    T(const T&);                                                                                             \
    T(T&&) noexcept;                                                                                         \
    T& operator=(const T&);                                                                                  \
    T& operator=(T&&) noexcept;                                                                              \
    ~T()
#define MORVANE_DEFINE_UNION_MEMBERS(T)                                                                      \
    T::T(const T&) = default;                                                                                \
    T::T(T&&) noexcept = default;                                                                            \
    T& T::operator=(const T&) = default;                                                                     \
    T& T::operator=(T&&) noexcept = default;                                                                 \
    T::~T() = default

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

// Empty when the field has no older key.
template <class T> constexpr std::string_view olderKeyFor(std::string_view key) {
    if constexpr (requires { T::olderKey(key); })
        return T::olderKey(key);
    else
        return {};
}

template <class T> constexpr std::string_view tagKeyFor() {
    if constexpr (requires { T::tagKey; })
        return T::tagKey;
    else
        return "type";
}

template <class C>
inline constexpr bool isFallbackCase = std::is_same_v<decltype(C::payload), UnknownCaseName>;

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

// The coders, defined in Coding.h.
template <class V> class Encoder;
template <class V> class Decoder;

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

// The comparison of a value that many units compare (in tests above all) is compiled once, in
// the value's own source: the first macro goes after the type, the second in that source.
#define MORVANE_EXTERN_VALUE_EQUALITY(T) extern template bool valueEquals<T>(const T&, const T&)
#define MORVANE_DEFINE_VALUE_EQUALITY(T) template bool valueEquals<T>(const T&, const T&)

} // namespace morvane