#pragma once

// The in-memory form of one CBOR data item inside the CBOR coder, with its deterministic writer
// and its parser. The coder supports a subset of CBOR: definite lengths only, no tags, integers
// of up to 64 bits of magnitude, floats written as doubles and read in all three widths, and of
// the simple values only false, true, null and undefined.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class CBORValue;
class CBORByteItems;

// A parse failure. Two errors are equal when their kinds are, and for unsupportedAdditionalInfo
// also their major type and additional information.
class CBORParseError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedAdditionalInfo,
        truncated,
        indefiniteLengthUnsupported,
        invalidUTF8,
        trailingBytes,
        // Nesting deeper than CBORValue::maxDepth: parsing recurses per level, and input from a
        // peer must not be able to exhaust the stack.
        nestingTooDeep,
        // More items than the parse was allowed to build. A byte can head an item of its own, and
        // a built item takes tens of bytes, so input read before anything about its sender is
        // known is parsed with a budget of the items it may hold.
        tooManyItems,
    };

    explicit CBORParseError(Kind kind, std::uint8_t major = 0, std::uint8_t info = 0);

    Kind kind() const { return kind_; }
    std::uint8_t major() const { return major_; }
    std::uint8_t info() const { return info_; }

    friend bool operator==(const CBORParseError& a, const CBORParseError& b) {
        if (a.kind_ != b.kind_) return false;
        return a.kind_ != Kind::unsupportedAdditionalInfo || (a.major_ == b.major_ && a.info_ == b.info_);
    }

private:
    Kind kind_;
    std::uint8_t major_;
    std::uint8_t info_;
};

using CBORBytes = std::vector<std::uint8_t>;
using CBORArray = std::vector<CBORValue>;
// Pairs in the order built or read; a key may repeat. The writer sorts, the map never does.
using CBORMap = std::vector<std::pair<CBORValue, CBORValue>>;

class CBORValue {
public:
    enum class Type { unsigned_, negative, bytes, text, array, map, boolean, float_, null, undefined };

    struct Unsigned {
        std::uint64_t n;
    };
    // The integer -1 - n: n is the CBOR argument itself.
    struct Negative {
        std::uint64_t n;
    };
    struct Undefined {};

    CBORValue() = default; // null
    CBORValue(std::nullptr_t) {}
    CBORValue(Unsigned u) : storage_(u) {}
    CBORValue(Negative n) : storage_(n) {}
    CBORValue(CBORBytes b) : storage_(std::move(b)) {}
    CBORValue(std::string s) : storage_(std::move(s)) {}
    CBORValue(const char* s) : storage_(std::string(s)) {}
    CBORValue(CBORArray a) : storage_(std::move(a)) {}
    CBORValue(CBORMap m) : storage_(std::move(m)) {}
    CBORValue(bool b) : storage_(b) {}
    CBORValue(double d) : storage_(d) {}
    CBORValue(Undefined u) : storage_(u) {}

    // A signed integer as its CBOR case: unsigned when v >= 0, negative with -1 - v otherwise.
    static CBORValue integer(std::int64_t v) {
        if (v >= 0) return CBORValue(Unsigned{static_cast<std::uint64_t>(v)});
        return CBORValue(Negative{static_cast<std::uint64_t>(-1 - v)});
    }
    static CBORValue undefined() { return CBORValue(Undefined{}); }
    // The array of unsigned integers, one per byte, that a byte buffer is coded as. It is that
    // array in every respect (type, equality, description, encoding, arrayValue), but holds the
    // bytes themselves: a buffer of megabytes would otherwise take a value of tens of bytes for
    // each of its bytes, to be built, written and freed one by one.
    static CBORValue byteItems(CBORBytes bytes);

    // The deepest nesting the parser accepts: that of the deepest record we write (a JSON value
    // from outside, wrapped in its record), so whatever we send reads back, and whatever a peer
    // sends can be held as JSON text.
    static constexpr std::size_t maxDepth = JSONValue::maxRecordDepth;

    Type type() const {
        return storage_.index() == byteItemsIndex ? Type::array : static_cast<Type>(storage_.index());
    }
    bool isNull() const { return type() == Type::null; }

    const Unsigned* unsignedValue() const { return std::get_if<Unsigned>(&storage_); }
    const Negative* negativeValue() const { return std::get_if<Negative>(&storage_); }
    const CBORBytes* bytesValue() const { return std::get_if<CBORBytes>(&storage_); }
    const std::string* textValue() const { return std::get_if<std::string>(&storage_); }
    // An array held as bytes builds its items the first time they are asked for, once and safely
    // from any thread; the coding of byte buffers reads the bytes instead (byteItemsValue).
    const CBORArray* arrayValue() const {
        if (const CBORArray* items = std::get_if<CBORArray>(&storage_)) return items;
        return storage_.index() == byteItemsIndex ? expandedByteItems() : nullptr;
    }
    const CBORMap* mapValue() const { return std::get_if<CBORMap>(&storage_); }
    const bool* boolValue() const { return std::get_if<bool>(&storage_); }
    const double* floatValue() const { return std::get_if<double>(&storage_); }
    CBORMap* mutableMap() { return std::get_if<CBORMap>(&storage_); }
    // The items as bytes when this array is held as bytes, null for every other value. The
    // parser holds an array so when each of its items is an unsigned integer below 256 in a head
    // of one or two bytes, whatever record it belongs to.
    const CBORBytes* byteItemsValue() const;

    // Appends the deterministic encoding: shortest heads, maps sorted by their encoded keys,
    // every float as a double with its bit pattern unchanged.
    void write(CBORBytes& out) const;
    static void writeHead(std::uint8_t major, std::uint64_t value, CBORBytes& out);

    // Parses exactly one item at pos and leaves pos just behind it; bytes after the item are
    // not looked at. Raises CBORParseError, tooManyItems when the item holds more than
    // `maxItems` items in all (itself included).
    static constexpr std::uint64_t unlimitedItems = ~std::uint64_t{0};
    static CBORValue parseItem(std::span<const std::uint8_t> data, std::int64_t& pos,
                               std::uint64_t maxItems = unlimitedItems);
    static double decodeFloat16(std::uint8_t high, std::uint8_t low);

    // A short readable form for error messages: the case and, for scalars, the payload.
    std::string description() const;

    // Same case and equal payloads; text by canonical equivalence, floats by bit pattern, maps
    // pair by pair in order.
    friend bool operator==(const CBORValue& a, const CBORValue& b);

private:
    explicit CBORValue(std::shared_ptr<const CBORByteItems> items) : storage_(std::move(items)) {}
    const CBORArray* expandedByteItems() const;

    // The alternatives up to Undefined are in the order of Type; the array held as bytes comes
    // last and is of Type::array. Immutable once built, so copies share it.
    static constexpr std::size_t byteItemsIndex = 10;
    std::variant<Unsigned, Negative, CBORBytes, std::string, CBORArray, CBORMap, bool, double, std::nullptr_t,
                 Undefined, std::shared_ptr<const CBORByteItems>>
        storage_{nullptr};
    static_assert(std::variant_size_v<decltype(storage_)> == byteItemsIndex + 1);
};

} // namespace morvane
