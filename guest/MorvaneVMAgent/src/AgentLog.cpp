#include "AgentLog.h"

#include <unistd.h>

#include <cstring>

namespace morvane::vmagent {

void agentLog(std::string_view message) {
    // One write per line, so that lines of concurrent connections never interleave.
    std::string line = "[MorvaneVMAgent] ";
    line.append(message);
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string AgentError::text() const {
    char buffer[256];
    return description + " failed: " + ::strerror_r(number, buffer, sizeof buffer);
}

} // namespace morvane::vmagent
