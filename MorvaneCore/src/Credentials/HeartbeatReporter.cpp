/*
 * Sends a small report about the installation, its version and its system to an HTTP endpoint when
 * the schedule says one is due. Environment::current collects the facts, reportIfDue checks the
 * conditions, posts the JSON made by body and records success in the settings. The schedule is
 * marked only after a good answer, and failures are swallowed, so a caller never learns whether a
 * report went out.
 */
#include "MorvaneCore/Credentials/HeartbeatReporter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Credentials/HeartbeatSchedule.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

std::string orUnknown(std::string_view value) {
    return value.empty() ? std::string("unknown") : std::string(value);
}

// "6.1.0-18-amd64" gives "6.1": the major and minor numbers, the rest left out.
std::string majorMinor(std::string_view release) {
    std::string out;
    int dots = 0;
    for (const char c : release) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            out += c;
        } else if (c == '.' && dots == 0 && !out.empty()) {
            // A dot is taken only once and only after a digit, so "6.1.0" stops at its second dot
            // with "6.1".
            out += c;
            ++dots;
        } else {
            break;
        }
    }
    // Without a leading digit, as in "v6.1", nothing was collected; "6.x" leaves a dangling "6.".
    // Both become "unknown", while a plain "6" is kept.
    if (out.empty() || out.back() == '.') return "unknown";
    return out;
}

KeychainQuery installIdentity() {
    KeychainQuery query;
    query.account = std::string(HeartbeatReporter::installIDAccount);
    return query;
}

// Kept for good once stored; when storing fails the next heartbeat makes another.
std::string installID(Keychain* keychain) {
    if (keychain) {
        if (const auto bytes = keychain->copy(installIdentity())) {
            std::string text(bytes->begin(), bytes->end());
            // Stored bytes that are not valid UTF-8 fall through, and the new identifier is saved
            // over them.
            if (text::isValidUTF8(text)) return text;
        }
    }
    std::string made = makeUUIDString();
    if (keychain)
        keychain->set(installIdentity().withData(std::vector<std::uint8_t>(made.begin(), made.end())),
                      "Morvane install identifier");
    return made;
}

} // namespace

HeartbeatReporter::Environment HeartbeatReporter::Environment::current() {
    Environment environment;
    environment.channel = std::string(BuildStamp::channel());
    environment.appVersion = orUnknown(BuildStamp::appVersion());
    environment.build = orUnknown(BuildStamp::buildNumber());
    environment.platform = "linux";
    struct utsname names {};
    if (::uname(&names) == 0) {
        environment.osVersion = majorMinor(names.release);
        environment.arch = orUnknown(names.machine);
    } else {
        environment.osVersion = "unknown";
        environment.arch = "unknown";
    }
    const char* localeName = nullptr;
    // The order is the precedence POSIX gives these variables for message language. One that is
    // set but empty is passed over like an unset one, so LC_ALL="" with LANG="de_DE.UTF-8" yields
    // "de".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            localeName = value;
            break;
        }
    }
    environment.locale = languageCode(localeName ? localeName : "");
    environment.now = [] { return std::chrono::system_clock::now(); };
    return environment;
}

// Keeps what stands before the first separator and accepts it only as two or three lower-case
// letters: "en_US.UTF-8" gives "en", while "C.UTF-8", "POSIX" and an empty name give "und", the
// standard code for an undetermined language.
std::string HeartbeatReporter::languageCode(std::string_view localeName) {
    std::string language;
    for (const char c : localeName) {
        if (c == '_' || c == '.' || c == '@' || c == '-') break;
        language += c;
    }
    const bool letters = language.size() >= 2 && language.size() <= 3 &&
                         std::all_of(language.begin(), language.end(),
                                     [](char c) { return std::islower(static_cast<unsigned char>(c)); });
    return letters ? language : "und";
}

std::string HeartbeatReporter::body(const Heartbeat& heartbeat) {
    std::string out;
    JSONLineWriter().write(heartbeat, out);
    return out;
}

// The coroutine holds its own shares of session and keychain, but settings is a plain reference
// that is used again after the network wait, so it must outlive the whole run.
boost::asio::awaitable<void> HeartbeatReporter::reportIfDue(std::shared_ptr<HTTPSClient> session,
                                                            SettingsStore& settings,
                                                            std::shared_ptr<Keychain> keychain,
                                                            Environment environment) {
    if (!session || !HeartbeatSettings::isEnabled(settings) || environment.channel == devChannel ||
        environment.channel == localChannel)
        co_return;
    // An Environment built without a clock falls back to the system's; calling an empty
    // std::function would throw.
    std::function<std::chrono::system_clock::time_point()> clock = environment.now;
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    if (!HeartbeatSchedule::isDue(settings, clock())) co_return;

    bool sent = false;
    try {
        // installID is called only once the earlier checks have passed, so a disabled, dev or
        // local run stores no identifier. The values are matched to Heartbeat's fields by
        // position, so their order must follow its declaration.
        const Heartbeat heartbeat{installID(keychain.get()), environment.platform,   environment.osVersion,
                                  environment.channel,       environment.appVersion, environment.build,
                                  environment.arch,          environment.locale};
        HTTPClientRequest request;
        request.method = "POST";
        request.url = HeartbeatSchedule::endpoint(settings);
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body(heartbeat);
        request.timeout = environment.timeout;
        // The body is ignored, so the head is the whole answer: a reply that never finishes its
        // body cannot hold the report past its time-out.
        const HTTPStreamingResponse response = co_await session->open(std::move(request));
        // Any 2xx status counts, such as 204; a redirect like 302 or an error like 500 leaves the
        // heartbeat unsent.
        sent = response.status >= 200 && response.status <= 299;
    } catch (...) {
        // Not logged or shown: the next start tries again.
    }
    if (!sent) co_return;
    try {
        // The clock is read anew, so the mark carries the time after the answer: a report begun at
        // 23:59 and answered at 00:01 is recorded with the later time.
        HeartbeatSchedule::markSent(settings, clock());
    } catch (...) {
        // The day stays unmarked; at worst a second heartbeat goes out today.
    }
}

} // namespace morvane
