#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// Why a Unix-socket listener could not be set up; `what()` is the description.
class UnixSocketError : public std::runtime_error {
public:
    explicit UnixSocketError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

} // namespace morvane
