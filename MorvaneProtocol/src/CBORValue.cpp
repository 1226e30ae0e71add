/*
 * Parses CBOR bytes into CBORValue trees, writes them back, and compares and describes them.
 * Parser walks the input recursively through a position owned by the caller, under limits on
 * depth, item count and reserved room, and throws CBORParseError at the first item it cannot take.
 * Writing uses the shortest heads and sorts map pairs by encoded key, so the output can differ
 * from the bytes parsed. A non-empty array read entirely as one- or two-byte integers below 256 is
 * held as raw bytes in a CBORByteItems, which writing, comparison and description use without
 * building items.
 */
#include "MorvaneProtocol/CBORValue.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "MorvaneProtocol/CBORByteItemCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

// Holds an array of small integers as one byte each and builds the matching CBORValue items on
// first demand. The bytes never change after construction, so the built items cannot go out of
// step with them, and values sharing one object share that work.
class CBORByteItems {
public:
    explicit CBORByteItems(CBORBytes bytes) : bytes_(std::move(bytes)) {}

    const CBORBytes& bytes() const { return bytes_; }

    const CBORArray& items() const {
        // call_once lets several threads ask for the items of one shared object at the same time:
        // one builds the list, the others wait and then read it.
        std::call_once(expanded_, [this] {
            items_.reserve(bytes_.size());
            for (std::uint8_t byte : bytes_)
                items_.emplace_back(CBORValue::Unsigned{byte});
        });
        return items_;
    }

private:
    const CBORBytes bytes_;
    mutable std::once_flag expanded_;
    mutable CBORArray items_;
};

namespace {

const char* kindText(CBORParseError::Kind kind) {
    switch (kind) {
    case CBORParseError::Kind::unsupportedAdditionalInfo:
        return "CBOR item with unsupported additional information";
    case CBORParseError::Kind::truncated:
        return "CBOR input ends inside an item";
    case CBORParseError::Kind::indefiniteLengthUnsupported:
        return "CBOR indefinite lengths are not supported";
    case CBORParseError::Kind::invalidUTF8:
        return "CBOR text string is not valid UTF-8";
    case CBORParseError::Kind::trailingBytes:
        return "CBOR input has bytes after its item";
    case CBORParseError::Kind::nestingTooDeep:
        return "CBOR input nests too deep";
    case CBORParseError::Kind::tooManyItems:
        return "CBOR input holds more items than allowed";
    }
    return "CBOR parse error";
}

std::string errorText(CBORParseError::Kind kind, std::uint8_t major, std::uint8_t info) {
    if (kind == CBORParseError::Kind::unsupportedAdditionalInfo)
        return fmt::format("{} (major {}, info {})", kindText(kind), major, info);
    return kindText(kind);
}

// Text equality is canonical Unicode equivalence, so a precomposed é equals an e followed by a
// combining acute accent. Two different ASCII strings can never be equivalent, which lets the full
// comparison be skipped for them.
bool textEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto ascii = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b)) return false;
    return text::canonicallyEqual(a, b);
}

// Reads one item with everything nested in it. pos_ refers to the caller's variable and moves as
// bytes are consumed, so an exception can leave it in the middle of an item. maxItems counts
// containers, keys and values alike: a map of one pair with plain contents uses three.
class Parser {
public:
    Parser(std::span<const std::uint8_t> data, std::int64_t& pos, std::uint64_t maxItems)
        : data_(data), pos_(pos), itemsLeft_(maxItems) {}

    CBORValue item(std::size_t depth) {
        if (pos_ < 0 || static_cast<std::uint64_t>(pos_) >= data_.size())
            throw CBORParseError(CBORParseError::Kind::truncated);
        if (itemsLeft_ == 0) throw CBORParseError(CBORParseError::Kind::tooManyItems);
        --itemsLeft_;
        const std::uint8_t initial = data_[static_cast<std::size_t>(pos_++)];
        // The top three bits are the major type and the low five the info: 0x83 is major 4 with
        // info 3, an array of three items.
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        switch (major) {
        case 0:
            return CBORValue(CBORValue::Unsigned{argument(major, info)});
        case 1:
            return CBORValue(CBORValue::Negative{argument(major, info)});
        case 2: {
            auto bytes = take(argument(major, info));
            return CBORValue(CBORBytes(bytes.begin(), bytes.end()));
        }
        case 3: {
            auto bytes = take(argument(major, info));
            std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!text::isValidUTF8(s)) throw CBORParseError(CBORParseError::Kind::invalidUTF8);
            return CBORValue(std::move(s));
        }
        case 4: {
            const std::uint64_t count = argument(major, info);
            enter(depth, count);
            // Every item takes a byte at least: a count the bytes left cannot hold is refused
            // before anything is built for it.
            if (count > unpromised()) throw CBORParseError(CBORParseError::Kind::truncated);
            // The count fits in what is left, so room is reserved for every item.
            promised_ += count;
            // Items that are bytes are read as bytes for as long as they last, and the array is
            // held as bytes when all of them are; the first other item turns what was read into
            // values and the rest is read item by item, with the same checks in the same order.
            CBORBytes bytes;
            std::uint64_t i = 0;
            if (count > 0 && startsByteItem()) {
                i = byteItems(count, bytes);
                // A shorter run means that another kind of item follows, or that the item budget
                // or the input ran out. The loop below goes on from i, and item either reads on or
                // raises the error that applies.
                if (i == count) return CBORValue::byteItems(std::move(bytes));
            }
            CBORArray items;
            items.reserve(static_cast<std::size_t>(count));
            for (std::uint8_t byte : bytes)
                items.emplace_back(CBORValue::Unsigned{byte});
            for (; i < count; ++i) {
                // The byte reserved for this item is released just before the item is read, since
                // its head is about to consume a real one.
                --promised_;
                items.push_back(item(depth + 1));
            }
            return CBORValue(std::move(items));
        }
        case 5: {
            const std::uint64_t count = argument(major, info);
            enter(depth, count);
            // Halving the bytes left, instead of doubling count, avoids wraparound for counts near
            // 2^64.
            if (count > unpromised() / 2) throw CBORParseError(CBORParseError::Kind::truncated);
            CBORMap pairs;
            // Each pair takes at least two bytes.
            const std::uint64_t reserved = std::min(count, unpromised() / 2);
            pairs.reserve(static_cast<std::size_t>(reserved));
            promised_ += 2 * reserved;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (i < reserved) --promised_;
                // Key and value are read in separate statements to fix their order; as arguments
                // of one call they could be evaluated either way round. Repeated keys are kept as
                // separate pairs.
                CBORValue key = item(depth + 1);
                if (i < reserved) --promised_;
                CBORValue value = item(depth + 1);
                pairs.emplace_back(std::move(key), std::move(value));
            }
            return CBORValue(std::move(pairs));
        }
        case 6:
            throw CBORParseError(CBORParseError::Kind::unsupportedAdditionalInfo, major, info);
        default:
            return simple(info);
        }
    }

private:
    // An unsigned integer below 256 in one or two bytes is next.
    bool startsByteItem() const {
        // Info 24 needs one more byte for its value. Only the first item is tested, so an array
        // that starts with, say, a string skips setting up the byte buffer.
        const std::size_t at = static_cast<std::size_t>(pos_);
        return at < data_.size() && (data_[at] < 24 || (data_[at] == 24 && at + 1 < data_.size()));
    }

    // Reads the next items of an array for as long as they are such bytes, at most `count` and
    // never more than the item budget holds, into `out`; the number read. Each counts against the
    // budget and its container's reservation as item would count it.
    std::uint64_t byteItems(std::uint64_t count, CBORBytes& out) {
        // With a count of 1000 and a budget of 10, at most 10 bytes are allocated and read; the
        // next call of item then throws tooManyItems.
        const std::size_t most = static_cast<std::size_t>(std::min(count, itemsLeft_));
        out.resize(most);
        const cbor_byte_items::Read read =
            cbor_byte_items::read(data_.subspan(static_cast<std::size_t>(pos_)), most, out.data());
        out.resize(read.items);
        pos_ += static_cast<std::int64_t>(read.wireBytes);
        itemsLeft_ -= read.items;
        promised_ -= read.items;
        return read.items;
    }

    std::uint64_t remaining() const { return data_.size() - static_cast<std::uint64_t>(pos_); }

    // The bytes left that no enclosing container has reserved room for yet. Bounding each
    // reservation by what is left alone would let every level of nested headers claim the whole
    // rest of the input again, so a few KiB of headers could reserve the input's size times the
    // depth; with the items the enclosing levels still expect counted off, all open reservations
    // together stay within the bytes left.
    std::uint64_t unpromised() const {
        // Say five bytes follow the head of an outer array of two: two are promised. Reading the
        // first inner array releases one promise and consumes its head byte, leaving four bytes
        // with one promised, so that inner array may claim at most three.
        const std::uint64_t left = remaining();
        // Items longer than one byte can use up room promised to later ones, so left may fall
        // below promised_; the result is then zero instead of a huge wrapped number.
        return left > promised_ ? left - promised_ : 0;
    }

    // Children sit at depth + 1, which must stay below maxDepth. An empty container has none, so
    // it is accepted at the deepest level, where a non-empty one is refused.
    void enter(std::size_t depth, std::uint64_t count) const {
        if (count > 0 && depth + 1 >= CBORValue::maxDepth)
            throw CBORParseError(CBORParseError::Kind::nestingTooDeep);
    }

    std::uint64_t bigEndian(std::size_t width) {
        auto bytes = take(width);
        std::uint64_t v = 0;
        for (std::uint8_t b : bytes)
            v = (v << 8) | b;
        return v;
    }

    // An info below 24 is the value itself; 24 to 27 announce 1, 2, 4 or 8 following bytes, so
    // 0x19 0x01 0x00 yields 256. Forms longer than necessary are accepted: 0x18 0x05 yields 5.
    std::uint64_t argument(std::uint8_t major, std::uint8_t info) {
        if (info < 24) return info;
        switch (info) {
        case 24:
            return bigEndian(1);
        case 25:
            return bigEndian(2);
        case 26:
            return bigEndian(4);
        case 27:
            return bigEndian(8);
        case 31:
            throw CBORParseError(CBORParseError::Kind::indefiniteLengthUnsupported);
        default:
            throw CBORParseError(CBORParseError::Kind::unsupportedAdditionalInfo, major, info);
        }
    }

    // The count is compared with what is left, not added to pos_ first, so one close to 2^64
    // cannot wrap past the check. The returned span views the input and copies nothing.
    std::span<const std::uint8_t> take(std::uint64_t count) {
        if (count > remaining()) throw CBORParseError(CBORParseError::Kind::truncated);
        auto out = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(count));
        pos_ += static_cast<std::int64_t>(count);
        return out;
    }

    CBORValue simple(std::uint8_t info) {
        switch (info) {
        case 20:
            return CBORValue(false);
        case 21:
            return CBORValue(true);
        case 22:
            return CBORValue();
        case 23:
            return CBORValue::undefined();
        case 25: {
            auto b = take(2);
            return CBORValue(CBORValue::decodeFloat16(b[0], b[1]));
        }
        case 26:
            return CBORValue(
                static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(4)))));
        case 27:
            return CBORValue(std::bit_cast<double>(bigEndian(8)));
        default:
            throw CBORParseError(CBORParseError::Kind::unsupportedAdditionalInfo, 7, info);
        }
    }

    std::span<const std::uint8_t> data_;
    std::int64_t& pos_;
    // One byte for each item the open containers reserved room for and have not begun to read:
    // every item takes at least one.
    std::uint64_t promised_ = 0;
    std::uint64_t itemsLeft_;
};

} // namespace

CBORParseError::CBORParseError(Kind kind, std::uint8_t major, std::uint8_t info)
    : std::runtime_error(errorText(kind, major, info)), kind_(kind), major_(major), info_(info) {}

// Picks the shortest form that holds the value: with major 0, 23 fits in the first byte, 24
// becomes 0x18 0x18, and 500 becomes 0x19 0x01 0xF4.
void CBORValue::writeHead(std::uint8_t major, std::uint64_t value, CBORBytes& out) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    auto append = [&](std::uint8_t info, int width) {
        out.push_back(initial | info);
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    if (value < 24)
        out.push_back(initial | static_cast<std::uint8_t>(value));
    else if (value <= 0xFF)
        append(24, 1);
    else if (value <= 0xFFFF)
        append(25, 2);
    else if (value <= 0xFFFFFFFFull)
        append(26, 4);
    else
        append(27, 8);
}

void CBORValue::write(CBORBytes& out) const {
    switch (type()) {
    case Type::unsigned_:
        return writeHead(0, std::get<Unsigned>(storage_).n, out);
    case Type::negative:
        return writeHead(1, std::get<Negative>(storage_).n, out);
    case Type::bytes: {
        const auto& b = std::get<CBORBytes>(storage_);
        writeHead(2, b.size(), out);
        out.insert(out.end(), b.begin(), b.end());
        return;
    }
    case Type::text: {
        const auto& s = std::get<std::string>(storage_);
        writeHead(3, s.size(), out);
        out.insert(out.end(), s.begin(), s.end());
        return;
    }
    case Type::array: {
        if (const CBORBytes* bytes = byteItemsValue()) {
            writeHead(4, bytes->size(), out);
            const std::size_t start = out.size();
            out.resize(start + cbor_byte_items::mostWireBytes(bytes->size()));
            out.resize(start + cbor_byte_items::write(*bytes, out.data() + start));
            return;
        }
        const auto& items = std::get<CBORArray>(storage_);
        writeHead(4, items.size(), out);
        for (const auto& e : items)
            e.write(out);
        return;
    }
    case Type::map: {
        const auto& pairs = std::get<CBORMap>(storage_);
        // Every key is encoded once into one shared buffer; the sort compares those encodings.
        CBORBytes keys;
        // Offsets are kept instead of pointers because keys may reallocate while it grows;
        // keyBytes is first used once all keys are in.
        std::vector<std::pair<std::size_t, std::size_t>> spans; // offset, end
        std::vector<std::size_t> order(pairs.size());
        spans.reserve(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const std::size_t start = keys.size();
            pairs[i].first.write(keys);
            spans.emplace_back(start, keys.size());
            order[i] = i;
        }
        auto keyBytes = [&](std::size_t i) {
            return std::span<const std::uint8_t>(keys.data() + spans[i].first,
                                                 spans[i].second - spans[i].first);
        };
        // Bytewise order puts shorter text keys first, as the head holds the length: "z" (0x61
        // 0x7A) goes before "aa" (0x62 0x61 0x61). Sorting indexes leaves the pairs untouched, and
        // stability keeps equal keys in their stored order, so the output is repeatable.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            auto ka = keyBytes(a), kb = keyBytes(b);
            return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
        });
        writeHead(5, pairs.size(), out);
        for (std::size_t i : order) {
            auto k = keyBytes(i);
            out.insert(out.end(), k.begin(), k.end());
            pairs[i].second.write(out);
        }
        return;
    }
    case Type::boolean:
        out.push_back(std::get<bool>(storage_) ? 0xF5 : 0xF4);
        return;
    case Type::float_: {
        // Floats go out at full width even where a shorter form would be exact: 1.0 becomes 0xFB
        // 0x3F 0xF0 followed by six zero bytes.
        const auto bits = std::bit_cast<std::uint64_t>(std::get<double>(storage_));
        out.push_back(0xFB);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
        return;
    }
    case Type::null:
        out.push_back(0xF6);
        return;
    case Type::undefined:
        out.push_back(0xF7);
        return;
    }
}

// The bytes stand for array items, not for a byte string: {1, 2} is written as 0x82 0x01 0x02,
// whereas a CBORBytes value would be 0x42 0x01 0x02. An empty input yields a plain array, for
// which byteItemsValue returns null.
CBORValue CBORValue::byteItems(CBORBytes bytes) {
    // The empty array has nothing to hold.
    if (bytes.empty()) return CBORValue(CBORArray());
    return CBORValue(std::make_shared<const CBORByteItems>(std::move(bytes)));
}

const CBORBytes* CBORValue::byteItemsValue() const {
    if (const auto* held = std::get_if<std::shared_ptr<const CBORByteItems>>(&storage_))
        return &(*held)->bytes();
    return nullptr;
}

// Valid only for an array held as bytes, since std::get throws for any other alternative. The
// pointer lasts as long as some value still shares the holder.
const CBORArray* CBORValue::expandedByteItems() const {
    return &std::get<std::shared_ptr<const CBORByteItems>>(storage_)->items();
}

CBORValue CBORValue::parseItem(std::span<const std::uint8_t> data, std::int64_t& pos,
                               std::uint64_t maxItems) {
    return Parser(data, pos, maxItems).item(0);
}

// The layout is one sign bit, five exponent bits biased by 15, and ten mantissa bits: 0x3C 0x00
// gives 1.0 and 0xC0 0x00 gives -2.0.
double CBORValue::decodeFloat16(std::uint8_t high, std::uint8_t low) {
    const bool negative = (high & 0x80) != 0;
    const int exponent = (high >> 2) & 0x1F;
    const int mantissa = ((high & 0x03) << 8) | low;
    double value;
    // Exponent 31 marks infinity or NaN, and NaN payloads are dropped in favour of one quiet NaN.
    // Exponent 0 has no implied leading one, so 0x00 0x01 gives 2^-24, the smallest positive
    // value.
    if (exponent == 31)
        value = mantissa == 0 ? std::numeric_limits<double>::infinity()
                              : std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
    else if (exponent == 0)
        value = std::ldexp(static_cast<double>(mantissa), -24);
    else
        value = std::ldexp(1.0 + mantissa / 1024.0, exponent - 15);
    return negative ? -value : value;
}

std::string CBORValue::description() const {
    switch (type()) {
    case Type::unsigned_:
        return fmt::format("unsigned({})", std::get<Unsigned>(storage_).n);
    case Type::negative:
        // Prints the stored argument, not the number it stands for: -1 appears as negative(0).
        return fmt::format("negative({})", std::get<Negative>(storage_).n);
    case Type::bytes:
        return fmt::format("bytes({} bytes)", std::get<CBORBytes>(storage_).size());
    case Type::text: {
        const auto& s = std::get<std::string>(storage_);
        if (s.size() <= 64) return fmt::format("text(\"{}\")", s);
        return fmt::format("text(\"{}…\")", text::prefixCharacters(s, 64));
    }
    case Type::array: {
        // Counted without building the items of an array held as bytes.
        const CBORBytes* bytes = byteItemsValue();
        return fmt::format("array({} items)", bytes ? bytes->size() : std::get<CBORArray>(storage_).size());
    }
    case Type::map:
        return fmt::format("map({} pairs)", std::get<CBORMap>(storage_).size());
    case Type::boolean:
        return std::get<bool>(storage_) ? "bool(true)" : "bool(false)";
    case Type::float_:
        return fmt::format("float({})", std::get<double>(storage_));
    case Type::null:
        return "null";
    case Type::undefined:
        return "undefined";
    }
    return "value";
}

// Types must match first, so unsigned 1 and float 1.0 differ. Whether an array is held as bytes or
// as items makes no difference to the result.
bool operator==(const CBORValue& a, const CBORValue& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case CBORValue::Type::unsigned_:
        return a.unsignedValue()->n == b.unsignedValue()->n;
    case CBORValue::Type::negative:
        return a.negativeValue()->n == b.negativeValue()->n;
    case CBORValue::Type::bytes:
        return *a.bytesValue() == *b.bytesValue();
    case CBORValue::Type::text:
        return textEqual(*a.textValue(), *b.textValue());
    case CBORValue::Type::array: {
        const CBORBytes* aBytes = a.byteItemsValue();
        const CBORBytes* bBytes = b.byteItemsValue();
        if (aBytes && bBytes) return *aBytes == *bBytes;
        // Held as bytes on one side only: the other's items must be those bytes as unsigned
        // integers, compared without building values for the bytes.
        if (aBytes || bBytes) {
            const CBORBytes& bytes = aBytes ? *aBytes : *bBytes;
            const CBORArray& items = *(aBytes ? b : a).arrayValue();
            if (bytes.size() != items.size()) return false;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const CBORValue::Unsigned* item = items[i].unsignedValue();
                if (!item || item->n != bytes[i]) return false;
            }
            return true;
        }
        return *a.arrayValue() == *b.arrayValue();
    }
    case CBORValue::Type::map:
        return *a.mapValue() == *b.mapValue();
    case CBORValue::Type::boolean:
        return *a.boolValue() == *b.boolValue();
    case CBORValue::Type::float_:
        // Comparing bits makes a NaN equal to an identical NaN and 0.0 different from -0.0, the
        // reverse of == on doubles.
        return std::bit_cast<std::uint64_t>(*a.floatValue()) == std::bit_cast<std::uint64_t>(*b.floatValue());
    case CBORValue::Type::null:
    case CBORValue::Type::undefined:
        return true;
    }
    return false;
}

} // namespace morvane
