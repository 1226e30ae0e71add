#pragma once

#include <string>

namespace morvane::testing {

// The guest agent this build made, for the tests that start it or build a guest image around it.
std::string builtVMAgentExecutable();

} // namespace morvane::testing
