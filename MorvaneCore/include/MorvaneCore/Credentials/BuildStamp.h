#pragma once

// What the build recorded about itself, the constants the install heartbeat reports and the
// window's build banner shows. Each is the build's own: none is read at run time.

#include <string_view>

namespace morvane::BuildStamp {

// The release channel the build was configured with ("release", "beta", "canary", "dev", ...).
std::string_view channel();
// The application's version; empty when the build has none.
std::string_view appVersion();
// The build number; empty when unknown.
std::string_view buildNumber();
// The source revision the build was made from, "unknown" when it was not recorded.
std::string_view sourceRevision();

} // namespace morvane::BuildStamp
