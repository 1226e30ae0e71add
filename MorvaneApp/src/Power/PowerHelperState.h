/*
 * Carries the result of probing the power helper's socket as a plain value, compared whole, so
 * that SleepBlocker can signal a change only when the kind or the failure text differs.
 */
#pragma once

#include <string>
#include <variant>

namespace morvane {

// The power helper's registration state.
struct PowerHelperState {
    enum class Kind { notRegistered, requiresApproval, enabled, notFound, failed };
    Kind kind = Kind::notRegistered;
    std::string failure; // the platform's description, for `failed`

    // Outside `failed` the text stays empty, so two states of one such kind compare equal.
    static PowerHelperState notRegistered() { return {Kind::notRegistered, {}}; }
    static PowerHelperState requiresApproval() { return {Kind::requiresApproval, {}}; }
    static PowerHelperState enabled() { return {Kind::enabled, {}}; }
    static PowerHelperState notFound() { return {Kind::notFound, {}}; }
    static PowerHelperState failed(std::string description) { return {Kind::failed, std::move(description)}; }
    bool operator==(const PowerHelperState&) const = default;
};

} // namespace morvane
