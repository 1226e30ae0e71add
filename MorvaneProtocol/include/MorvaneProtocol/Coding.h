/*
 * Converts typed values to a format's value type V and back, choosing one branch per C++ type at
 * compile time. Encoder and Decoder hold only their CodingOptions; building and reading V is left
 * to the static functions of CodingFormat<V>. encode and decode recurse through optionals, lists
 * and maps, and hand records and unions to helpers that walk the described members or the list of
 * cases. A failed read leaves as a CodingError, which gains a key or index at each enclosing
 * level. The two branch chains mirror each other, so a type added to one needs its counterpart in
 * the other.
 */
#pragma once

// The encoder and decoder templates of record coding over a format adapter CodingFormat<V>:
// what turns a record's description (CodingVocabulary.h, where the rules are stated) into its
// coded form and back. Included by the files that code records, not by record headers.

#include <cmath>
#include <limits>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// ---------------------------------------------------------------------------------------------
// Encoder and decoder over a value type V.

template <class V> class Encoder {
public:
    using F = CodingFormat<V>;
    // Consulted here for dates alone. A custom coding receives the whole coder, so values it
    // encodes through that coder keep the same options.
    CodingOptions options;

    Encoder() = default;
    explicit Encoder(CodingOptions o) : options(o) {}

    template <class T> V encode(const T& v) const;

private:
    // Adds v's keys to an object the caller has already made, so that a union can put its tag and
    // its payload's keys side by side in one object.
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
    // Marked noreturn because callers dereference the checked pointer or optional straight after
    // the call.
    [[noreturn]] static void mismatch(std::string_view expected, const V& v);
};

// ---------------------------------------------------------------------------------------------
// Encoding.

template <class V> template <class T> V Encoder<V>::encode(const T& v) const {
    using namespace coding_detail;
    // Tested first, so a CustomCoding specialisation wins even for a type that a later branch
    // would accept, such as a described record.
    if constexpr (HasCustomCoding<T>::value) {
        return CustomCoding<T>::encode(*this, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        // bool is an integral type too; below the integer branches it would be written as an
        // unsigned number.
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
        // Reached for an empty optional inside a list or map, or at the top level. An empty
        // optional field of a record is skipped in encodeRecordInto and yields no null.
        return v ? encode(*v) : F::null();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Has to come before the general vector branch, which would write the bytes as an array of
        // numbers.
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
                if constexpr (isFallbackCase<C>) {
                    // The stored name goes out as the tag, not the case's own typeName: a union
                    // read from {"type":"zoom","x":1} is written as {"type":"zoom"}.
                    F::set(obj, tagKeyFor<T>(), F::text(c.payload.name));
                } else {
                    encodeRecordInto(obj, c.payload);
                    F::set(obj, tagKeyFor<T>(), F::text(std::string(C::typeName)));
                }
                return obj;
            },
            v.value);
    } else if constexpr (isDescribedRecord<T>) {
        V obj = F::object();
        encodeRecordInto(obj, v);
        return obj;
    } else {
        // The condition depends on T, so it fails only when this branch is instantiated for a type
        // that no branch above handles.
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
        // Also guards the union path, where a payload arrives here without passing through
        // encode's own branches.
        static_assert(isDescribedRecord<T>, "a union payload must be a described record");
        boost::mp11::mp_for_each<Members<T>>([&](auto D) {
            const auto& m = v.*D.pointer;
            using M = std::remove_cvref_t<decltype(m)>;
            // The field name is used just once, to find the coded key. The rule and the older key
            // are then looked up by that coded key, so a record that renames a field must name the
            // new key in fieldRule and olderKey.
            constexpr std::string_view field = D.name;
            const std::string_view key = keyFor<T>(field);
            if constexpr (IsOptional<M>::value) {
                // Returns from the lambda, which skips this one field. The skip tests stand before
                // both writes, so an omitted field appears under neither its own key nor its older
                // one.
                if (!m) return;
            } else if constexpr (std::is_same_v<M, bool>) {
                // flag takes effect on bool members and omitWhenEmpty on vectors; on a member of
                // another type they change nothing in writing. defaultWhenMissing matters only
                // when reading.
                if (!m && ruleFor<T>(key) == FieldRule::flag) return;
            } else if constexpr (IsVector<M>::value) {
                if (m.empty() && ruleFor<T>(key) == FieldRule::omitWhenEmpty) return;
            }
            // Peers that know only the older key still read the field.
            if (const std::string_view older = olderKeyFor<T>(key); !older.empty())
                F::set(obj, older, encode(m));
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
            // Tells two failures apart: a value that is no number is a type mismatch, while a
            // number that readInt64 cannot give is corrupt data.
            if (!F::isNumber(v)) mismatch("Int", v);
            throw CodingError(CodingError::Kind::dataCorrupted, "Number does not fit in an integer.");
        }
        // The format reads 64 bits whatever T is. For a 32-bit T, 3000000000 passes readInt64 but
        // exceeds 2147483647, and is refused here instead of being changed by the cast.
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
        // For an 8-bit T, 300 is refused because it exceeds 255; the cast alone would turn it into
        // 44.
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
        // Only a required date fails this way; the optional branch below returns the empty result
        // as an absent date.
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
        // An unknown raw string fails the read, unlike an unknown case name in a union that has a
        // fallback case.
        auto e = enumFromRaw<T>(*s);
        if (!e)
            throw CodingError(CodingError::Kind::dataCorrupted,
                              "Cannot initialize from invalid String value " + *s);
        return *e;
    } else if constexpr (IsOptional<T>::value) {
        // This holds for an optional JSONValue as well: null reads as absent, not as a JSON null
        // held in the optional.
        if (F::isNull(v)) return std::nullopt;
        // A date no text form could show reads as absent, as a missing one does, so that one
        // wild vendor date costs its field and not the record.
        if constexpr (std::is_same_v<typename T::value_type, Date>)
            return F::readDate(v, options);
        else
            return decode<typename T::value_type>(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Mirrors the encoder: byte vectors are taken before the general vector branch can read
        // them element by element.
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
                // The error is caught by reference and rethrown with a bare throw, so the same
                // object travels outwards and collects its path from the innermost component to
                // the outermost.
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
                // emplace keeps the first value if the format visits the same key twice.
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
    // Value-initialised, so the member initialisers of the record supply the values that stay in
    // place when a field is missing and its rule allows that.
    T out{};
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
        auto& m = out.*D.pointer;
        using M = std::remove_cvref_t<decltype(m)>;
        constexpr std::string_view field = D.name;
        const std::string_view key = keyFor<T>(field);
        const V* member = F::member(v, key);
        // The older key is tried when the field's own key is missing or null. If the older one is
        // missing too, member is left as it was, so a null under the own key is still reported as
        // null and not as a missing key. Errors name the own key even when the value came from the
        // older one.
        if (const std::string_view older = olderKeyFor<T>(key);
            !older.empty() && (!member || F::isNull(*member)))
            if (const V* fromOlder = F::member(v, older)) member = fromOlder;
        try {
            if constexpr (IsOptional<M>::value) {
                if (!member || F::isNull(*member))
                    m = std::nullopt;
                else
                    m = decode<M>(*member);
            } else {
                const FieldRule rule = ruleFor<T>(key);
                bool nullCounts = true;
                // A required JSONValue field therefore accepts null and fails only when the key is
                // missing.
                if constexpr (std::is_same_v<M, JSONValue>) nullCounts = false; // null is a JSON value
                if (!member || (nullCounts && F::isNull(*member))) {
                    // Leaves the member at its initial value for each non-standard rule. A flag
                    // reads false only because of that, so the member must start out false.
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
            // The try block also covers the missing and null errors thrown above, so they carry
            // the key. For CodexUsage, {"weekly":{}} fails on the required utilization; that key
            // is added first and "weekly" by the outer record, giving the path weekly.utilization.
            e.prependPath(std::string(key));
            throw;
        }
    });
    // Runs once all fields are in place and is not reached when one of them throws. A custom-coded
    // record bypasses this function and gets no such call from here.
    if constexpr (requires { out.didDecode(); }) out.didDecode();
    return out;
}

template <class V> template <class T> T Decoder<V>::decodeUnion(const V& v) const {
    using namespace coding_detail;
    if (!F::isObject(v)) mismatch("Dictionary", v);
    constexpr std::string_view tagKey = tagKeyFor<T>();
    const V* typeValue = F::member(v, tagKey);
    // Adds the tag key itself, since no surrounding handler in this function does so. It throws on
    // each call, which is why the code after the checks can dereference typeValue and name.
    auto fail = [&](CodingError::Kind kind, std::string text) {
        CodingError e(kind, std::move(text));
        e.prependPath(std::string(tagKey));
        throw e;
    };
    if (!typeValue)
        fail(CodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(tagKey) + "\".");
    if (F::isNull(*typeValue))
        fail(CodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    const std::string* name = nullptr;
    try {
        name = F::readText(*typeValue); // a format's reader may raise itself, without the key
    } catch (CodingError& e) {
        e.prependPath(std::string(tagKey));
        throw;
    }
    if (!name)
        fail(CodingError::Kind::typeMismatch, "Expected to decode String but found another type instead.");

    std::optional<T> out;
    // The variant's cases are renamed into a plain type list to loop over. Each c is a
    // value-initialised case used only for its type, so the cases must be default-constructible.
    boost::mp11::mp_for_each<boost::mp11::mp_rename<typename T::Storage, boost::mp11::mp_list>>([&](auto c) {
        using C = decltype(c);
        if constexpr (isFallbackCase<C>) {
            return;
        } else {
            // The first case with a matching name wins; later ones are passed over once out is
            // filled.
            if (out || *name != C::typeName) return;
            using P = decltype(C::payload);
            // The payload is read from the same object v that holds the tag. A described payload
            // ignores the tag as an unknown key, unless it has a field of that name.
            if constexpr (HasCustomCoding<P>::value)
                out.emplace(C{CustomCoding<P>::decode(*this, v)});
            else
                out.emplace(C{decodeRecord<P>(v)});
        }
    });
    // A union with a fallback case keeps an unknown name instead of failing on it.
    if (!out)
        boost::mp11::mp_for_each<boost::mp11::mp_rename<typename T::Storage, boost::mp11::mp_list>>(
            [&](auto c) {
                using C = decltype(c);
                // A second pass, made only after the whole list failed to match, so the fallback
                // case may stand anywhere among the cases.
                if constexpr (isFallbackCase<C>)
                    if (!out) out.emplace(C{UnknownCaseName{*name}});
            });
    if (!out) {
        // The name is appended directly, giving "Unknown type zoom" for zoom, so a union's own
        // unknownTypeDescription must bring its trailing space.
        std::string prefix = "Unknown type ";
        if constexpr (requires { T::unknownTypeDescription; })
            prefix = std::string(T::unknownTypeDescription);
        fail(CodingError::Kind::dataCorrupted, prefix + *name);
    }
    // Moves the union out of the optional, which would otherwise be copied with its payload.
    return std::move(*out);
}

} // namespace morvane
