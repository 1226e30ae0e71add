#pragma once

#include <map>
#include <string>
#include <vector>

namespace morvane {

// A process environment: variable names to values. Values are bytes, as on the platform.
using Environment = std::map<std::string, std::string>;

// The engine's own process environment, read now.
Environment engineEnvironment();

// "NAME=value" entries, for handing to a new process.
std::vector<std::string> environmentEntries(const Environment& env);

// The user's home directory: HOME when it is set and not empty, else the account's entry.
std::string homeDirectory();

} // namespace morvane
