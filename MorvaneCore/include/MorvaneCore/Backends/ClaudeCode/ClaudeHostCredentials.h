#pragma once

#include <functional>
#include <map>
#include <string>

namespace morvane {

// GitHub access for one host command: variables that point git and gh at credential files, and
// the clean-up that removes those files once the command is over. Empty when GitHub access is
// off.
struct ClaudeHostCredentials {
    std::map<std::string, std::string> env;
    std::function<void()> cleanup;
};

// The credentials of the moment, provisioned afresh for each host command.
using ClaudeHostCredentialProvider = std::function<ClaudeHostCredentials()>;

} // namespace morvane
