#include "MorvaneCore/Transport/DirectPathSetting.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

bool DirectPathSetting::enabled(const std::map<std::string, std::string>& environment,
                                const SettingsStore& defaults) {
    std::string text;
    if (const auto found = environment.find(std::string(envKey)); found != environment.end())
        text = found->second;
    else if (auto stored = defaults.textValue(defaultsKey))
        text = std::move(*stored);
    else
        return true;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text != "off" && text != "0" && text != "false" && text != "no";
}

bool DirectDebug::enabledBy(const char* value) {
    return value && std::strcmp(value, "1") == 0;
}

bool DirectDebug::on() {
    // A function-local static is initialised once, thread-safely, at the first call.
    static const bool decided = enabledBy(std::getenv("MORVANE_DIRECT_DEBUG"));
    return decided;
}

void DirectDebug::log(std::string_view message) {
    if (!on()) return;
    std::string line;
    line.reserve(message.size() + 9);
    line.append("DIRECT: ").append(message).push_back('\n');
    // One write per line, so that lines of concurrent callers never interleave mid-line.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace morvane
