#include "MorvaneProtocol/JSONValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

namespace morvane {

namespace {

constexpr const char* unsupportedMessage = "Unsupported JSON value";
constexpr double twoPow63 = 9223372036854775808.0;
constexpr double twoPow64 = 18446744073709551616.0;
// Whole numbers below this magnitude are written as integers; every one of them is exact in a
// double, so the integer text always reads back as the same value.
constexpr double integerTextLimit = 1e15;

bool isIntegerToken(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
}

bool holdsExactly(std::int64_t i, double d) {
    // double(INT64_MAX) rounds up to 2^63, which is outside the range a cast back may take.
    return d < twoPow63 && static_cast<std::int64_t>(d) == i;
}

bool holdsExactly(std::uint64_t u, double d) {
    return d < twoPow64 && static_cast<std::uint64_t>(d) == u;
}

template <typename Integer> std::string decimalText(Integer i) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
    return std::string(buffer, result.ptr);
}

// The exact decimal value of a whole double, which may run to hundreds of digits.
std::string exactWholeText(double d) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr);
}

template <typename Integer> std::optional<Integer> parseInteger(std::string_view text) {
    Integer value{};
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace json = boost::json;

// The order of JSONObject's keys: their UTF-8 bytes, as std::string compares them. Keys mostly
// differ in their first byte, which settles them without a call into memcmp.
bool keyBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
}

// A finished value waiting for its container, with the key it was read under: a stretch of the
// key bytes (empty for array elements and the top level).
struct ParseSlot {
    template <typename... Args>
    ParseSlot(std::size_t at, std::size_t size, Args&&... args)
        : keyAt(at), keySize(size), value(std::forward<Args>(args)...) {}

    std::size_t keyAt;
    std::size_t keySize;
    JSONValue value;
};

// The builder's working stacks. They live per thread and keep their capacity from one parse to
// the next, so that parsing a short line allocates only for the values it returns.
struct ParseScratch {
    // A container's own slot is placed when it opens and filled when it closes, so its elements
    // are the slots after it.
    std::vector<ParseSlot> slots;
    // The keys of the slots, run together. A key is copied out once, straight into the member
    // that keeps it; a container that closes gives back the bytes of its members' keys.
    std::string keys;
    // The last key read, until its value takes it: where it starts in `keys`, and its length.
    std::size_t keyAt = 0;
    std::size_t keySize = 0;
    std::string text;
    std::string number;
    // The sorted order of an object's members while it closes.
    std::vector<std::uint32_t> order;
    bool busy = false;

    std::string_view keyOf(const ParseSlot& slot) const { return {keys.data() + slot.keyAt, slot.keySize}; }

    // Empties the stacks; what a very large text made them hold is let go rather than kept for
    // the thread's life.
    void reset() {
        slots.clear();
        keys.clear();
        keyAt = keySize = 0;
        text.clear();
        number.clear();
        order.clear();
        if (slots.capacity() > 4096) std::vector<ParseSlot>().swap(slots);
        if (order.capacity() > 4096) std::vector<std::uint32_t>().swap(order);
        for (std::string* held : {&keys, &text, &number})
            if (held->capacity() > (std::size_t(1) << 16)) std::string().swap(*held);
        busy = false;
    }
};

// Builds JSONValues straight from the parser's events. Finished values wait on one flat stack
// and containers take their elements off its tail when they close, so nothing is built twice.
class Builder {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    explicit Builder(ParseScratch& scratch) : s_(scratch) {}

    bool unsupported() const { return unsupported_; }
    JSONValue take() { return std::move(s_.slots.back().value); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        open();
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        auto& slots = s_.slots;
        const std::size_t first = slots.size() - n;
        JSONArray items;
        items.reserve(n);
        for (std::size_t i = first; i < slots.size(); ++i)
            items.push_back(std::move(slots[i].value));
        close(first, JSONValue(std::move(items)));
        return true;
    }

    bool on_object_begin(json::error_code&) {
        open();
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        auto& slots = s_.slots;
        const std::size_t first = slots.size() - n;
        JSONObject object;
        object.reserve(n);
        auto append = [&](ParseSlot& slot) {
            object.appendUnsorted(std::string(s_.keyOf(slot)), std::move(slot.value));
        };
        if (inOrder(first)) {
            for (std::size_t i = first; i < slots.size(); ++i)
                append(slots[i]);
        } else {
            // Sorting indices moves no member; each is then moved once, into place. The sort is
            // stable, so the last of repeated keys ends its run and is the one kept.
            auto& order = s_.order;
            order.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                order[i] = static_cast<std::uint32_t>(i);
            auto before = [&](std::uint32_t a, std::uint32_t b) {
                return keyBefore(s_.keyOf(slots[first + a]), s_.keyOf(slots[first + b]));
            };
            // Small objects, the usual case, skip stable_sort's scratch buffer.
            if (n <= 16) {
                for (std::size_t i = 1; i < n; ++i)
                    for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
                        std::swap(order[j], order[j - 1]);
            } else {
                std::stable_sort(order.begin(), order.end(), before);
            }
            for (std::size_t k = 0; k < n; ++k) {
                ParseSlot& member = slots[first + order[k]];
                if (k + 1 < n && s_.keyOf(slots[first + order[k + 1]]) == s_.keyOf(member)) continue;
                append(member);
            }
        }
        // Appended in JSONObject's own order with each key once, so there is nothing left for
        // finishAppending to settle.
        close(first, JSONValue(std::move(object)));
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        s_.text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (s_.text.empty())
            push(std::string_view(s.data(), s.size()));
        else
            push(takeText(s));
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        s_.keys.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t total, json::error_code&) {
        // The parts came before; the whole key ends the bytes.
        s_.keys.append(s.data(), s.size());
        s_.keyAt = s_.keys.size() - total;
        s_.keySize = total;
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        s_.number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
        std::string_view token = numberToken(s);
        // The parser reports "-0" as the integer 0; as a double it is negative zero.
        double d = (i == 0 && token.front() == '-') ? -0.0 : static_cast<double>(i);
        pushNumber(d, token, keepsDigits(d));
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code&) {
        double d = static_cast<double>(u);
        pushNumber(d, numberToken(s), keepsDigits(d));
        return true;
    }
    bool on_double(double approximate, json::string_view s, json::error_code& ec) {
        std::string_view token = numberToken(s);
        // The parser's own conversion can be off by an ulp or more, which would break the
        // round trip of the canonical text; from_chars rounds correctly.
        double d = 0;
        auto result = std::from_chars(token.data(), token.data() + token.size(), d);
        if (result.ec == std::errc::result_out_of_range) {
            // from_chars reports overflow and underflow alike; the rough value tells them apart.
            // A number too small for a double is zero, one too large is none at all.
            if (std::fabs(approximate) > 1) {
                unsupported_ = true;
                ec = json::error::exception;
                return false;
            }
            d = token.front() == '-' ? -0.0 : 0.0;
        }
        // Integers past the 64-bit range come here too.
        pushNumber(d, token, isIntegerToken(token) && keepsDigits(d));
        return true;
    }

    bool on_bool(bool b, json::error_code&) {
        push(b);
        return true;
    }
    bool on_null(json::error_code&) {
        push(nullptr);
        return true;
    }

    // Comments are refused by the parse options before they reach here.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // A value takes the key read before it; outside an object that key is empty. It is made in
    // its slot, not moved there.
    template <typename... Args> void push(Args&&... args) {
        s_.slots.emplace_back(s_.keyAt, s_.keySize, std::forward<Args>(args)...);
        s_.keyAt = s_.keys.size();
        s_.keySize = 0;
    }
    void open() { push(); }
    // The container whose elements start at `first` fills its own slot, just before them, and
    // gives back its members' key bytes.
    void close(std::size_t first, JSONValue value) {
        auto& slots = s_.slots;
        if (first < slots.size()) s_.keys.resize(slots[first].keyAt);
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end());
        slots.back().value = std::move(value);
        s_.keyAt = s_.keys.size();
    }

    // Whether the object's keys, from `first` on, already rise strictly, as in our own
    // canonical text.
    bool inOrder(std::size_t first) const {
        const auto& slots = s_.slots;
        for (std::size_t i = first + 1; i < slots.size(); ++i)
            if (!keyBefore(s_.keyOf(slots[i - 1]), s_.keyOf(slots[i]))) return false;
        return true;
    }

    std::string takeText(json::string_view last) {
        if (s_.text.empty()) return std::string(last.data(), last.size());
        s_.text.append(last.data(), last.size());
        std::string whole = std::move(s_.text);
        s_.text.clear();
        return whole;
    }

    std::string_view numberToken(json::string_view last) {
        if (s_.number.empty()) return std::string_view(last.data(), last.size());
        s_.number.append(last.data(), last.size());
        return s_.number;
    }

    // An integer literal that the canonical rule would not write back as its own digits (one of
    // 1e15 or more takes the exponent form, and may not even be held exactly) keeps its text.
    static bool keepsDigits(double d) { return !(std::fabs(d) < integerTextLimit); }

    // keepText: the token is an integer whose digits the double would not give back.
    void pushNumber(double d, std::string_view token, bool keepText) {
        JSONValue::Number number{d, {}};
        if (keepText) number.exactInteger.assign(token);
        push(std::move(number));
        s_.number.clear();
    }

    ParseScratch& s_;
    bool unsupported_ = false;
};

// ---------------------------------------------------------------------------------------------
// Writing

constexpr char hexDigits[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        out.push_back('\\');
        switch (c) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '\b':
            out.push_back('b');
            break;
        case '\f':
            out.push_back('f');
            break;
        case '\n':
            out.push_back('n');
            break;
        case '\r':
            out.push_back('r');
            break;
        case '\t':
            out.push_back('t');
            break;
        default:
            out.append("u00", 3);
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0xf]);
        }
    }
    out.append(run, end);
    out.push_back('"');
}

// Shortest round-trip digits, in plain decimal for magnitudes from 1e-6 up to 1e15 and in
// exponent form beyond. Whole numbers of 1e15 and more always take the exponent form: written
// out as digits they would read back as integer tokens, and a rounded one would then be kept
// as an exact integer that no longer equals the double it came from.
void appendShortest(std::string& out, double x) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t ePos = scientific.find('e');
    int exponent = 0;
    std::from_chars(scientific.data() + ePos + 2, scientific.data() + scientific.size(), exponent);
    if (scientific[ePos + 1] == '-') exponent = -exponent;
    // to_chars already writes the sign and at least two exponent digits.
    if (exponent < -6 || exponent >= 15) {
        out.append(scientific);
        return;
    }

    bool negative = scientific.front() == '-';
    char digits[20];
    std::size_t count = 0;
    for (char c : scientific.substr(negative, ePos - negative))
        if (c != '.') digits[count++] = c;

    if (negative) out.push_back('-');
    if (exponent < 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
        return;
    }
    auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (count <= integerDigits) {
        out.append(digits, count);
        out.append(integerDigits - count, '0');
        return;
    }
    out.append(digits, integerDigits);
    out.push_back('.');
    out.append(digits + integerDigits, count - integerDigits);
}

bool appendNumber(std::string& out, const JSONValue::Number& number) {
    if (!number.exactInteger.empty()) {
        out += number.exactInteger;
        return true;
    }
    double x = number.value;
    if (!std::isfinite(x)) return false;
    if (std::fabs(x) < integerTextLimit && std::round(x) == x) {
        char buffer[24];
        // Negative zero becomes the integer 0.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
        out.append(buffer, result.ptr);
        return true;
    }
    appendShortest(out, x);
    return true;
}

enum class WriteFailure { none, nonFinite, tooDeep, tooLong };

template <bool Pretty> class Writer {
public:
    explicit Writer(std::string& out, std::size_t limit = std::string::npos) : out_(out), limit_(limit) {}

    WriteFailure write(const JSONValue& value, std::size_t enclosing = 0) {
        return append(value, enclosing) ? WriteFailure::none : failure_;
    }

private:
    void newline(std::size_t depth) {
        out_.push_back('\n');
        out_.append(2 * depth, ' ');
    }

    bool append(const JSONValue& value, std::size_t depth) {
        if (out_.size() > limit_) {
            failure_ = WriteFailure::tooLong;
            return false;
        }
        switch (value.type()) {
        case JSONValue::Type::null:
            out_.append("null", 4);
            return true;
        case JSONValue::Type::boolean:
            if (*value.boolValue())
                out_.append("true", 4);
            else
                out_.append("false", 5);
            return true;
        case JSONValue::Type::number:
            if (appendNumber(out_, *value.numberStorage())) return true;
            failure_ = WriteFailure::nonFinite;
            return false;
        case JSONValue::Type::string:
            appendQuoted(out_, *value.stringValue());
            return true;
        case JSONValue::Type::array:
            return appendArray(*value.arrayValue(), depth);
        case JSONValue::Type::object:
            return appendObject(*value.objectValue(), depth);
        }
        return false;
    }

    // The bound of reading our own texts back: maxRecordDepth nested containers render, one
    // more does not.
    bool enter(std::size_t depth) {
        if (depth < JSONValue::maxRecordDepth) return true;
        failure_ = WriteFailure::tooDeep;
        return false;
    }

    bool appendArray(const JSONArray& items, std::size_t depth) {
        if (!enter(depth)) return false;
        if (items.empty()) {
            out_.append("[]", 2);
            return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const JSONValue& item : items) {
            if (!first) out_.push_back(',');
            first = false;
            if constexpr (Pretty) newline(depth + 1);
            if (!append(item, depth + 1)) return false;
        }
        if constexpr (Pretty) newline(depth);
        out_.push_back(']');
        return true;
    }

    bool appendObject(const JSONObject& members, std::size_t depth) {
        if (!enter(depth)) return false;
        if (members.empty()) {
            out_.append("{}", 2);
            return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) out_.push_back(',');
            first = false;
            if constexpr (Pretty) newline(depth + 1);
            appendQuoted(out_, key);
            if constexpr (Pretty)
                out_.append(" : ", 3);
            else
                out_.push_back(':');
            if (!append(member, depth + 1)) return false;
        }
        if constexpr (Pretty) newline(depth);
        out_.push_back('}');
        return true;
    }

    std::string& out_;
    std::size_t limit_;
    WriteFailure failure_ = WriteFailure::none;
};

// ---------------------------------------------------------------------------------------------
// Equality and hashing

// Whether a number that kept its digits is exactly its double, as a literal such as 1e15 or
// 2^64 is; one that is not only approximates it.
bool digitsAreTheDouble(const JSONValue::Number& n) {
    return std::isfinite(n.value) && exactWholeText(n.value) == n.exactInteger;
}

bool numbersEqual(const JSONValue::Number& a, const JSONValue::Number& b) {
    // Integer tokens have one spelling each, so two kept texts compare as texts; a kept text
    // equals a plain double only when it is that double exactly, never the double it rounds to.
    if (!a.exactInteger.empty() && !b.exactInteger.empty()) return a.exactInteger == b.exactInteger;
    if (!a.exactInteger.empty()) return digitsAreTheDouble(a) && a.value == b.value;
    if (!b.exactInteger.empty()) return digitsAreTheDouble(b) && a.value == b.value;
    return a.value == b.value;
}

std::size_t combine(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t numberHash(const JSONValue::Number& number) {
    if (!number.exactInteger.empty() && !digitsAreTheDouble(number))
        return std::hash<std::string_view>{}(number.exactInteger);
    double x = number.value;
    // NaN equals nothing, so any hash agrees with equality; zero covers negative zero too.
    if (std::isnan(x) || x == 0) return 0;
    return std::hash<double>{}(x);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// JSONObject

namespace {
auto keyBound(const std::vector<JSONObject::Member>& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const JSONObject::Member& m, std::string_view k) { return m.first < k; });
}
} // namespace

JSONObject::JSONObject(std::initializer_list<Member> members) : members_(members) {
    finishAppending();
}

void JSONObject::set(std::string key, JSONValue value) {
    auto it = keyBound(members_, key);
    if (it != members_.end() && it->first == key) {
        members_[static_cast<std::size_t>(it - members_.begin())].second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(key), std::move(value));
}

const JSONValue* JSONObject::find(std::string_view key) const {
    auto it = keyBound(members_, key);
    if (it == members_.end() || it->first != key) return nullptr;
    return &it->second;
}

bool JSONObject::erase(std::string_view key) {
    auto it = keyBound(members_, key);
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

void JSONObject::appendUnsorted(std::string key, JSONValue value) {
    members_.emplace_back(std::move(key), std::move(value));
}

void JSONObject::finishAppending() {
    auto notBefore = [](const Member& a, const Member& b) { return !(a.first < b.first); };
    // Members often arrive in order already (our own canonical text, for one).
    if (std::adjacent_find(members_.begin(), members_.end(), notBefore) == members_.end()) return;

    // Both sorts are stable, so the last of repeated keys stays last in its run. Small objects,
    // the usual case, are sorted in place rather than through stable_sort's scratch buffer.
    if (members_.size() <= 16) {
        for (auto it = members_.begin() + 1; it != members_.end(); ++it) {
            auto position =
                std::upper_bound(members_.begin(), it, it->first,
                                 [](const std::string& k, const Member& m) { return k < m.first; });
            std::rotate(position, it, it + 1);
        }
    } else {
        std::stable_sort(members_.begin(), members_.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
    }
    auto out = members_.begin();
    for (auto run = members_.begin(); run != members_.end();) {
        auto next = run + 1;
        while (next != members_.end() && next->first == run->first)
            ++next;
        auto last = next - 1;
        if (out != last) *out = std::move(*last);
        ++out;
        run = next;
    }
    members_.erase(out, members_.end());
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    return a.members_ == b.members_;
}

// ---------------------------------------------------------------------------------------------
// JSONValue

JSONValue::JSONValue(std::int64_t i) {
    double d = static_cast<double>(i);
    storage_ = Number{d, holdsExactly(i, d) ? std::string() : decimalText(i)};
}

JSONValue::JSONValue(std::uint64_t u) {
    double d = static_cast<double>(u);
    storage_ = Number{d, holdsExactly(u, d) ? std::string() : decimalText(u)};
}

JSONValue JSONValue::parse(std::string_view text, std::size_t depthBound) {
    thread_local ParseScratch threadScratch;
    // Nothing the parse calls parses again, but a second parse on the thread would get a
    // scratch of its own rather than share one.
    std::optional<ParseScratch> ownScratch;
    ParseScratch& scratch = threadScratch.busy ? ownScratch.emplace() : threadScratch;
    scratch.busy = true;
    struct Release {
        ParseScratch& scratch;
        ~Release() { scratch.reset(); }
    } release{scratch};

    json::parse_options options;
    options.max_depth = depthBound;
    json::basic_parser<Builder> parser(options, scratch);
    json::error_code ec;
    const char* data = text.empty() ? "" : text.data();
    std::size_t used = parser.write_some(false, data, text.size(), ec);
    // An exponent past the parser's range is a number no double holds, not malformed text.
    if (parser.handler().unsupported() || ec == json::error::exponent_overflow)
        throw JSONError(unsupportedMessage);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) throw JSONError(ec.message());
    return parser.handler().take();
}

const JSONValue* JSONValue::operator[](std::string_view key) const {
    const JSONObject* object = objectValue();
    return object ? object->find(key) : nullptr;
}

const JSONValue* JSONValue::operator[](std::int64_t index) const {
    const JSONArray* items = arrayValue();
    if (!items || index < 0 || static_cast<std::uint64_t>(index) >= items->size()) return nullptr;
    return &(*items)[static_cast<std::size_t>(index)];
}

std::optional<bool> JSONValue::boolValue() const {
    if (const bool* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const {
    if (const Number* number = numberStorage()) return number->value;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    const Number* number = numberStorage();
    if (!number) return std::nullopt;
    if (!number->exactInteger.empty()) return parseInteger<std::int64_t>(number->exactInteger);
    double x = number->value;
    // Also refuses NaN and the infinities.
    if (!(x >= -twoPow63 && x < twoPow63) || std::trunc(x) != x) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

std::optional<std::uint64_t> JSONValue::uint64Value() const {
    const Number* number = numberStorage();
    if (!number) return std::nullopt;
    if (!number->exactInteger.empty()) {
        // from_chars would wrap a negative text around.
        if (number->exactInteger.front() == '-') return std::nullopt;
        return parseInteger<std::uint64_t>(number->exactInteger);
    }
    double x = number->value;
    if (!(x >= 0 && x < twoPow64) || std::trunc(x) != x) return std::nullopt;
    return static_cast<std::uint64_t>(x);
}

bool JSONValue::appendCanonical(std::string& out, std::size_t enclosing) const {
    return Writer<false>(out).write(*this, enclosing) == WriteFailure::none;
}

std::string JSONValue::canonicalString() const {
    std::string out;
    out.reserve(128);
    if (!appendCanonical(out)) return "null";
    return out;
}

std::string JSONValue::encodedData() const {
    std::string out;
    out.reserve(128);
    switch (Writer<false>(out).write(*this)) {
    case WriteFailure::none:
        return out;
    case WriteFailure::nonFinite:
        throw JSONError("JSON text cannot hold an infinite or NaN number");
    case WriteFailure::tooDeep:
        throw JSONError("JSON value nests too deep to write");
    case WriteFailure::tooLong:
        break;
    }
    return out;
}

std::string JSONValue::prettyString() const {
    std::string out;
    out.reserve(256);
    if (Writer<true>(out).write(*this) != WriteFailure::none) return "null";
    return out;
}

std::string JSONValue::prettyString(std::size_t maxBytes) const {
    std::string out;
    out.reserve(std::min<std::size_t>(maxBytes, 4096) + 8);
    switch (Writer<true>(out, maxBytes).write(*this)) {
    case WriteFailure::none:
        if (out.size() <= maxBytes) return out;
        break;
    case WriteFailure::tooLong:
        break;
    default:
        return "null";
    }
    // Cut at a character boundary, never inside a UTF-8 sequence.
    std::size_t cut = std::min(maxBytes, out.size());
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    out.append("\n\xE2\x80\xA6");
    return out;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    switch (a.type()) {
    case JSONValue::Type::null:
        return true;
    case JSONValue::Type::boolean:
        return *a.boolValue() == *b.boolValue();
    case JSONValue::Type::number:
        return numbersEqual(*a.numberStorage(), *b.numberStorage());
    case JSONValue::Type::string:
        return *a.stringValue() == *b.stringValue();
    case JSONValue::Type::array:
        return *a.arrayValue() == *b.arrayValue();
    case JSONValue::Type::object:
        return *a.objectValue() == *b.objectValue();
    }
    return false;
}

std::size_t JSONValue::hash() const {
    std::size_t seed = storage_.index();
    switch (type()) {
    case Type::null:
        return seed;
    case Type::boolean:
        return combine(seed, *boolValue() ? 1 : 2);
    case Type::number:
        return combine(seed, numberHash(*numberStorage()));
    case Type::string:
        return combine(seed, std::hash<std::string_view>{}(*stringValue()));
    case Type::array:
        for (const JSONValue& item : *arrayValue())
            seed = combine(seed, item.hash());
        return seed;
    case Type::object:
        // Members are kept sorted, so this order is the same for equal objects.
        for (const auto& [key, member] : *objectValue()) {
            seed = combine(seed, std::hash<std::string_view>{}(key));
            seed = combine(seed, member.hash());
        }
        return seed;
    }
    return seed;
}

} // namespace morvane

namespace morvane::jsontext {

void quote(std::string& out, std::string_view s) {
    appendQuoted(out, s);
}

bool number(std::string& out, const JSONValue::Number& n) {
    return appendNumber(out, n);
}

} // namespace morvane::jsontext
