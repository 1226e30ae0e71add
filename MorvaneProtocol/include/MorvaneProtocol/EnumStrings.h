#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

// Raw string values of enumerations without payloads. An enumeration declares them once,
// either with MORVANE_ENUM (raw value = case name) or, where a raw value is no C++ name
// ("delete"), by specialising EnumStrings with the values in declaration order.
namespace morvane {

template <class E> struct EnumStrings; // static constexpr std::array<std::string_view, N> values;

template <class E, class = void> struct HasEnumStrings : std::false_type {};
template <class E>
struct HasEnumStrings<E, std::void_t<decltype(EnumStrings<E>::values)>> : std::true_type {};

template <class E>
concept CodedEnum =
    std::is_enum_v<E> && (HasEnumStrings<E>::value || boost::describe::has_describe_enumerators<E>::value);

template <CodedEnum E> constexpr std::string_view rawValue(E e) {
    if constexpr (HasEnumStrings<E>::value) {
        auto i = static_cast<std::size_t>(e);
        return i < EnumStrings<E>::values.size() ? EnumStrings<E>::values[i] : std::string_view{};
    } else {
        std::string_view name;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            if (d.value == e) name = d.name;
        });
        return name;
    }
}

// Exact, case-sensitive match against the raw values; absent otherwise.
template <CodedEnum E> constexpr std::optional<E> enumFromRaw(std::string_view raw) {
    if constexpr (HasEnumStrings<E>::value) {
        for (std::size_t i = 0; i < EnumStrings<E>::values.size(); ++i)
            if (EnumStrings<E>::values[i] == raw) return static_cast<E>(i);
        return std::nullopt;
    } else {
        std::optional<E> found;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            if (!found && raw == d.name) found = d.value;
        });
        return found;
    }
}

// Every case, in declaration order.
template <CodedEnum E> constexpr auto allCases() {
    if constexpr (HasEnumStrings<E>::value) {
        std::array<E, EnumStrings<E>::values.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<E>(i);
        return out;
    } else {
        using L = boost::describe::describe_enumerators<E>;
        std::array<E, boost::mp11::mp_size<L>::value> out{};
        std::size_t i = 0;
        boost::mp11::mp_for_each<L>([&](auto d) { out[i++] = d.value; });
        return out;
    }
}

} // namespace morvane

// enum class Name { a, b }; described so that its raw values are the case names.
#define MORVANE_ENUM(Name, ...)                                                                              \
    enum class Name { __VA_ARGS__ };                                                                         \
    BOOST_DESCRIBE_ENUM(Name, __VA_ARGS__)

// The same, for an enumeration declared inside a record.
#define MORVANE_NESTED_ENUM(Name, ...)                                                                       \
    enum class Name { __VA_ARGS__ };                                                                         \
    BOOST_DESCRIBE_NESTED_ENUM(Name, __VA_ARGS__)
