#pragma once

// System sleep set through a power-management tool in the manner of "pmset": "-g" prints the
// settings, one per line ("SleepDisabled" and its value among them), and "-a disablesleep 1|0"
// sets it. The setting outlives this process, which is why the coordinator keeps a recovery file.

#include <string>
#include <string_view>
#include <vector>

#include "SleepControl.h"

namespace morvane::powerhelper {

// Whether the tool's "-g" output says sleep is disabled: some line whose first two words (split
// at spaces and tabs) are exactly "SleepDisabled" and "1".
bool sleepDisabledInToolOutput(std::string_view output);

class ToolSleepControl final : public SleepControl {
public:
    explicit ToolSleepControl(std::string toolPath);

    std::variant<bool, RemoteError> readDisabled() override;
    std::optional<RemoteError> setDisabled(bool disabled) override;

    struct Run {
        int status = 0;     // the exit status, -1 when the tool could not be started
        std::string output; // standard output and error together, trimmed; UTF-8 or empty
    };
    Run run(const std::vector<std::string>& arguments) const;

private:
    RemoteError failure(const Run& run) const;

    std::string toolPath_;
};

} // namespace morvane::powerhelper
