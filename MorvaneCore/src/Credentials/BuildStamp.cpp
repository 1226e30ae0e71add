/*
 * Exposes the build's channel, version, build number and source revision as string views, taken
 * from macros the build may define, with fallbacks for those it does not.
 */
#include "MorvaneCore/Credentials/BuildStamp.h"

#ifndef MORVANE_BUILD_CHANNEL
#define MORVANE_BUILD_CHANNEL "release"
#endif
#ifndef MORVANE_APP_VERSION
#define MORVANE_APP_VERSION ""
#endif
#ifndef MORVANE_BUILD_NUMBER
#define MORVANE_BUILD_NUMBER ""
#endif
#ifndef MORVANE_SOURCE_REVISION
#define MORVANE_SOURCE_REVISION "unknown"
#endif

namespace morvane::BuildStamp {

std::string_view channel() {
    return MORVANE_BUILD_CHANNEL;
}

std::string_view appVersion() {
    return MORVANE_APP_VERSION;
}

std::string_view buildNumber() {
    return MORVANE_BUILD_NUMBER;
}

std::string_view sourceRevision() {
    std::string_view revision = MORVANE_SOURCE_REVISION;
    // A macro defined as an empty string gets past the #ifndef, so emptiness is handled here as
    // well.
    return revision.empty() ? std::string_view("unknown") : revision;
}

} // namespace morvane::BuildStamp
