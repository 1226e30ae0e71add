#pragma once

#include <filesystem>

namespace morvane::testing {

// The application program this build made, which the start-up and start-to-finish tests run.
std::filesystem::path appProgram();

// The power helper daemon this build made (power-helper/).
std::filesystem::path powerHelperProgram();

// Where the tests save the PNGs of the views they draw (the build folder's test-output).
std::filesystem::path testOutputDirectory();

} // namespace morvane::testing
