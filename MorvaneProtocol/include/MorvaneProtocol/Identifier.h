#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morvane {

// A fresh random (version 4) UUID in upper-case 36-character form.
std::string makeUUIDString();
// The upper-case form of a UUID text (8-4-4-4-12 hexadecimal digits, either case), or nothing
// for any other text.
std::optional<std::string> parseUUIDString(std::string_view text);

struct IdentifierBase {};

// The shape shared by the identifier records: one text, any text at all, coded as a bare
// string. Each identifier is its own type (CRTP), so a session identifier never compares
// with a project identifier even when their texts agree.
template <class Derived> class Identifier : public IdentifierBase {
public:
    Identifier() = default;
    explicit Identifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

    static Derived generate() { return Derived(makeUUIDString()); }

    const std::string& rawValue() const { return rawValue_; }
    const std::string& description() const { return rawValue_; }

    friend bool operator==(const Derived& a, const Derived& b) { return a.rawValue_ == b.rawValue_; }
    friend auto operator<=>(const Derived& a, const Derived& b) { return a.rawValue_ <=> b.rawValue_; }

private:
    std::string rawValue_;
};

template <class T> inline constexpr bool isIdentifier = std::is_base_of_v<IdentifierBase, T>;

} // namespace morvane

template <class T>
    requires morvane::isIdentifier<T>
struct std::hash<T> {
    std::size_t operator()(const T& id) const noexcept { return std::hash<std::string>{}(id.rawValue()); }
};
