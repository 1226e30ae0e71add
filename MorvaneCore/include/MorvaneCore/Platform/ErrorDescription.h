#pragma once

#include <exception>
#include <string>

namespace morvane {

// What went wrong, as text: the `what()` of a standard exception, "Unknown error" for anything
// else thrown, and the empty text for no exception at all.
std::string describe(const std::exception_ptr& error);

} // namespace morvane
