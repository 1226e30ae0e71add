#pragma once

// What the two update surfaces draw: the banner at the foot of the sidebar and the Updates
// section of the General settings. A payload not used by a case stays at its default, so that
// equal states compare equal.

#include <ostream>
#include <string>

namespace morvane {

struct SidebarState {
    enum class Case { available, downloading, none, relaunching };
    Case kind = Case::none;
    std::string version; // available
    double fraction = 0; // downloading, 0 to 1

    static SidebarState available(std::string version) { return {Case::available, std::move(version), 0}; }
    static SidebarState downloading(double fraction) { return {Case::downloading, {}, fraction}; }
    static SidebarState none() { return {}; }
    static SidebarState relaunching() { return {Case::relaunching, {}, 0}; }
    bool operator==(const SidebarState&) const = default;
};

struct ManualState {
    enum class Case { found, downloading, error, idle, checking, upToDate };
    Case kind = Case::idle;
    std::string text;    // found: the version; error: the message to show
    double fraction = 0; // downloading, 0 to 1

    static ManualState found(std::string version) { return {Case::found, std::move(version), 0}; }
    static ManualState downloading(double fraction) { return {Case::downloading, {}, fraction}; }
    static ManualState error(std::string message) { return {Case::error, std::move(message), 0}; }
    static ManualState idle() { return {}; }
    static ManualState checking() { return {Case::checking, {}, 0}; }
    static ManualState upToDate() { return {Case::upToDate, {}, 0}; }
    bool operator==(const ManualState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SidebarState& state);
std::ostream& operator<<(std::ostream& out, const ManualState& state);

} // namespace morvane
