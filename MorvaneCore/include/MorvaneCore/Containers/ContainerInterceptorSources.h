#pragma once

#include <string>

namespace morvane {

// The git and gh interceptors installed into containers as /usr/local/bin/git and
// /usr/local/bin/gh: Node.js programs that run the real tool and then report reportable
// commands to the sandbox's approval server.
const std::string& gitInterceptorSource();
const std::string& ghInterceptorSource();

} // namespace morvane
