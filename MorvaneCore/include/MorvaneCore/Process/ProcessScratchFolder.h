#pragma once

#include <filesystem>
#include <string_view>

namespace morvane {

// A private scratch folder (0700) in the system's temporary folder ($TMPDIR, else /tmp), named
// "<prefix>-<pid>-<start time>-XXXXXX" after the process that makes it. A process killed outright
// removes nothing, so each call first removes the folders of that prefix whose process no longer
// runs (by pid and start time, so that a pid taken since by another process still counts as
// gone): what a killed engine left is gone by the next one's first use. Only this user's own
// folders are removed, never through a link. Throws std::system_error when none can be made.
std::filesystem::path makeProcessScratchFolder(std::string_view prefix);

// The removal alone: folders of `prefix` in `parent` whose process no longer runs.
void removeDeadProcessScratchFolders(const std::filesystem::path& parent, std::string_view prefix);

} // namespace morvane
