#pragma once

// Property lists as the MDM protocol carries them: read in any encoding the reader knows (XML or
// binary), always written as XML, format version 1.0. Plain values, pure functions: safe on any
// thread.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace morvane {

struct MDMPlistObject;
using MDMPlistArray = std::vector<MDMPlistObject>;
using MDMPlistDictionary = std::map<std::string, MDMPlistObject>;

// Property-list data, kept apart from strings so that the two types survive a round trip.
struct MDMPlistData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const MDMPlistData&) const = default;
};

// A property-list date, as seconds since 2001-01-01 00:00:00 UTC (the format's own epoch).
struct MDMPlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const MDMPlistDate&) const = default;
};

// One value of any property-list type.
struct MDMPlistObject {
    using Variant = std::variant<std::string, MDMPlistData, bool, std::int64_t, double, MDMPlistDate,
                                 MDMPlistArray, MDMPlistDictionary>;
    Variant value;

    MDMPlistObject() : value(std::string()) {}
    MDMPlistObject(std::string text) : value(std::move(text)) {}
    MDMPlistObject(const char* text) : value(std::string(text)) {}
    MDMPlistObject(MDMPlistData data) : value(std::move(data)) {}
    MDMPlistObject(bool flag) : value(flag) {}
    MDMPlistObject(std::int64_t number) : value(number) {}
    MDMPlistObject(int number) : value(std::int64_t{number}) {}
    MDMPlistObject(double real) : value(real) {}
    MDMPlistObject(MDMPlistDate date) : value(date) {}
    MDMPlistObject(MDMPlistArray array) : value(std::move(array)) {}
    MDMPlistObject(MDMPlistDictionary dictionary) : value(std::move(dictionary)) {}

    // The value when it is of type T, else nullptr.
    template <class T> const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const MDMPlistObject&) const = default;
};

// The writer refused a dictionary, or the top level of what was read is no dictionary.
class MDMPlistError : public std::runtime_error {
public:
    enum class Kind {
        serialization,  // "plist serialization failed: " + the writer's description
        notADictionary, // "expected a top-level plist dictionary"
    };
    static MDMPlistError serialization(std::string message);
    static MDMPlistError notADictionary();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    MDMPlistError(Kind kind, std::string message, const std::string& description)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// The reader's own error: the bytes are not a property list in any encoding it knows.
class MDMPlistReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace MDMPlist {

// The top-level dictionary of `bytes`. Throws MDMPlistReadError when they are no property list,
// MDMPlistError::notADictionary when the top level is of another type.
MDMPlistDictionary parse(const std::vector<std::uint8_t>& bytes);
// The dictionary as an XML property list. Throws MDMPlistError::serialization when the writer
// refuses it (a real that is not finite, a text that is not UTF-8).
std::vector<std::uint8_t> serialize(const MDMPlistDictionary& dictionary);

} // namespace MDMPlist

} // namespace morvane
