#pragma once

// Where the cloud services live: the relay (connection tokens and its WebSocket), the relay's
// control plane (enrolment, membership tokens, room log), the push relay and the runner pool.
// This is the one place their base URLs are chosen, so that a test points all of them at a
// loopback stand-in.
//
// A base URL that comes from outside (a setting, a pairing code, a membership, a peer's record)
// is used only when `acceptedBase` takes it: https or wss with a host, or http or ws to a
// loopback host (a stand-in on this machine). Anything else would let a peer or a pasted code
// send a device's bearer tokens in the clear, so it falls back to the default.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

struct ServiceEndpoints {
    std::string relay;
    std::string relayControlPlane;
    std::string pushRelay;
    std::string runnerPool;

    // The setting that overrides the relay and its control plane, as an environment variable
    // first and a settings key second; the push relay reads the same one.
    static constexpr std::string_view relayURLSetting = "MORVANE_RELAY_URL";
    // The settings key of the runner pool's control URL.
    static constexpr std::string_view runnerPoolURLSetting = "morvane.runner.controlURL";

    // The built-in bases; every one of them is accepted by `acceptedBase`.
    static const ServiceEndpoints& defaults();

    using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
    // The process environment.
    static std::optional<std::string> processEnvironment(std::string_view name);

    // The defaults with the overrides applied. The relay setting present in the environment
    // decides even when empty (empty selects the default) and the settings are not consulted;
    // otherwise the settings' text under the same key. The runner pool reads its settings key,
    // trimmed. An override that `acceptedBase` refuses leaves the default.
    static ServiceEndpoints resolve(const EnvironmentLookup& environment, const SettingsStore* settings);

    // The text, unchanged, when it is an absolute URL with a host whose scheme is https or wss,
    // or http or ws with a loopback host ("localhost", 127.0.0.0/8, ::1); nothing otherwise.
    static std::optional<std::string> acceptedBase(std::string_view text);
    static bool isLoopbackHost(std::string_view host);
};

} // namespace morvane
