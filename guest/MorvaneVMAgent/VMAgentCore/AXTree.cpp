#include "VMAgentCore/AXTree.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <boost/json.hpp>

namespace morvane::vmagent::AX {

bool isAccessibilityOp(std::string_view op) {
    return op == dumpOp || op == elementAtOp || op == actionOp || op == setValueOp || op == focusOp;
}

std::string describe(Result result, std::string_view detail) {
    switch (result) {
    case Result::success:
        return "success";
    case Result::staleElement:
        return "stale element — it no longer exists";
    case Result::timedOut:
        return "the app did not respond in time";
    case Result::attributeUnsupported:
        return "attribute unsupported";
    case Result::actionUnsupported:
        return "action unsupported";
    case Result::notImplemented:
        return "the app does not implement this AT-SPI request";
    case Result::noValue:
        return "no value";
    case Result::refused:
        return "the app refused the request";
    case Result::failed:
        break;
    }
    return detail.empty() ? std::string("AT-SPI call failed") : "AT-SPI call failed: " + std::string(detail);
}

std::optional<std::int64_t> integerField(const boost::json::object& request, std::string_view key) {
    const auto* value = request.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) {
        if (value->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value->as_uint64());
    }
    if (!value->is_double()) return std::nullopt;
    const double number = value->as_double();
    // 2^63 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

int dumpDepth(const boost::json::object& request) {
    const std::int64_t asked = integerField(request, "maxDepth").value_or(defaultDepth);
    if (asked < minDepth) return minDepth;
    if (asked > maxDepth) return maxDepth;
    return static_cast<int>(asked);
}

std::string staleRefMessage(const boost::json::object& request) {
    const auto* ref = request.if_contains("ref");
    const std::string name = ref && ref->is_string() ? std::string(ref->as_string()) : std::string("?");
    return "element ref \"" + name +
           "\" is unknown or stale — refs are only valid until the next ax_dump; re-dump and retry";
}

std::string shortenedValue(std::string_view text) {
    constexpr std::string_view ellipsis = "…";
    if (text.size() <= valueCharacters) {
        // Fewer bytes than the limit means fewer characters too.
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_FAILURE(status)) return std::string(text.substr(0, valueCharacters)) + std::string(ellipsis);
    ubrk_setUText(breaks.get(), utext.get(), &status);
    int32_t boundary = 0;
    for (std::size_t counted = 0; counted < valueCharacters; ++counted) {
        boundary = ubrk_next(breaks.get());
        if (boundary == UBRK_DONE) return std::string(text);
    }
    // Boundaries of a UTF-8 text are byte offsets into it.
    if (ubrk_next(breaks.get()) == UBRK_DONE) return std::string(text);
    return std::string(text.substr(0, static_cast<std::size_t>(boundary))) + std::string(ellipsis);
}

std::string numberText(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

void addFacts(boost::json::object& node, const Facts& facts) {
    if (facts.role) node["role"] = *facts.role;
    if (facts.subrole) node["subrole"] = *facts.subrole;
    if (facts.title && !facts.title->empty()) node["title"] = *facts.title;
    if (facts.value && !facts.value->empty()) node["value"] = *facts.value;
    if (facts.enabled && !*facts.enabled) node["enabled"] = false;
    if (facts.focused && *facts.focused) node["focused"] = true;
    if (facts.frame)
        node["frame"] = {
            {"x", facts.frame->x}, {"y", facts.frame->y}, {"w", facts.frame->w}, {"h", facts.frame->h}};
    if (!facts.actions.empty()) {
        boost::json::array actions;
        for (const std::string& action : facts.actions)
            actions.emplace_back(action);
        node["actions"] = std::move(actions);
    }
}

} // namespace morvane::vmagent::AX
