/*
 * Builds each help link by joining a fixed path to a base address chosen anew at every call. The
 * choice runs from the environment variable through the stored setting to the built-in default,
 * and both configured values must pass the same filter before they are used. No state is kept
 * between calls, so a changed setting shows in the next link.
 */
#include "Settings/SupportURL.h"

#include <cstdlib>
#include <optional>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::SupportURL {

namespace {

// An https address of a host and at most a path: what a help link may be built on.
std::optional<std::string> usableSite(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return std::nullopt;
    // Only bytes 0x21 to 0x7e pass, less the listed marks. A '?' or '#' here would turn the path
    // appended later into part of a query or fragment.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#' || c == '\\' || c == '"' || c == '<' ||
            c == '>')
            return std::nullopt;
    }
    while (text.ends_with('/'))
        text.remove_suffix(1);
    const std::string_view rest = text.substr(scheme.size());
    // The host ends at the first slash, so an '@' further along the path is accepted, while one
    // before it would make the leading text user info rather than the host.
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

// The path must bring its own leading slash, since the site comes without a trailing one.
std::string helpPage(const SettingsStore& settings, std::string_view path) {
    return site(settings) + std::string(path);
}

} // namespace

std::string site(const SettingsStore& settings) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // An unset or rejected value falls through to the setting.
    if (const char* fromEnvironment = std::getenv(std::string(siteVariable).c_str()))
        if (auto usable = usableSite(fromEnvironment)) return *usable;
    if (const std::optional<std::string> stored = settings.stringValue(siteKey))
        if (auto usable = usableSite(*stored)) return *usable;
    return std::string(defaultSite);
}

std::string morvaneControl(const SettingsStore& settings) {
    return helpPage(settings, "/support/morvane-control.html");
}

std::string sandboxes(const SettingsStore& settings) {
    return helpPage(settings, "/support/sandboxes.html");
}

std::string virtualMachines(const SettingsStore& settings) {
    return helpPage(settings, "/support/virtual-machines.html");
}

std::string macVMBaseImage(const SettingsStore& settings) {
    return helpPage(settings, "/support/macos-vm-base-image.html");
}

std::string computerUse(const SettingsStore& settings) {
    return helpPage(settings, "/support/computer-use.html");
}

} // namespace morvane::SupportURL
