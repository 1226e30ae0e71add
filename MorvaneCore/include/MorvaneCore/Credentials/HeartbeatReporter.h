#pragma once

// At most once per UTC day, tells the telemetry service that this installation is in use: a
// random install identifier (kept in the keychain, identifying the installation, not the user),
// the platform as it really is, the kernel's version, the build channel, the application's
// version and build, the processor architecture and the user's language. Nothing else is sent.
// Off when "morvane.shareAnonymousUsage" is false, and never from a "dev" or "local" build.
//
// Every failure (keychain, network, a status outside 200-299) ends the attempt silently and
// leaves the day unmarked, so the next start tries again; the application does not depend on it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Heartbeat.h"

namespace morvane {

class HTTPSClient;
class Keychain;
class SettingsStore;

class HeartbeatReporter {
public:
    HeartbeatReporter() = delete;

    // The keychain item of the install identifier: this account, no service.
    static constexpr std::string_view installIDAccount = "com.morvane.host.installid";
    // Builds of these channels never report: a developer's own build is not an installation.
    static constexpr std::string_view devChannel = "dev";
    static constexpr std::string_view localChannel = "local";

    // What the report says about this build and machine, and how long a post may take.
    struct Environment {
        std::string channel;
        std::string appVersion;
        std::string build;
        std::string platform;
        std::string osVersion;
        std::string arch;
        std::string locale;
        std::chrono::milliseconds timeout{60'000};
        std::function<std::chrono::system_clock::time_point()> now;

        // This build and the machine it runs on.
        static Environment current();
    };

    // Sends the heartbeat when it is on and due. Never throws.
    static boost::asio::awaitable<void> reportIfDue(std::shared_ptr<HTTPSClient> session,
                                                    SettingsStore& settings,
                                                    std::shared_ptr<Keychain> keychain,
                                                    Environment environment = Environment::current());

    // The language of a POSIX locale name ("de_CH.UTF-8" gives "de"); "und" for the C and POSIX
    // locales and anything without a language.
    static std::string languageCode(std::string_view localeName);
    // The compact JSON body, fields in their declared order.
    static std::string body(const Heartbeat& heartbeat);
};

} // namespace morvane
