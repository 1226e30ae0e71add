#pragma once

// The apps and common packages the Virtual Machines pane puts into macOS guests: which paths a
// choice or a drop adds, when everything listed is already in the base, and the counts and
// button titles the boxes show. Free of widgets.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Guests/MacVMBaseService.h"

namespace morvane::IncludedApps {

using FileExists = std::function<bool(const std::string& path)>;

// The list after adding `paths` (from a chooser or a drop), or none when nothing changes: only
// paths ending in ".app" (any letter case) that exist are taken, each appended once, in the
// order given, after those already listed.
std::optional<std::vector<std::string>> adding(const std::vector<std::string>& listed,
                                               const std::vector<std::string>& paths,
                                               const FileExists& exists);
std::vector<std::string> removing(const std::vector<std::string>& listed, const std::string& path);
// Every listed app is among the base's installed apps (and there is a base and a list).
bool allImported(const std::optional<MacVMBaseStatus>& base, const std::vector<std::string>& listed);

// "1 app", "2 apps".
std::string appCount(std::size_t count);
// "1 package selected", "2 packages selected".
std::string packageCount(std::size_t count);
// "Copy to 1 running VM", "Copy to 2 running VMs".
std::string copyTitle(std::size_t running);
// "Install in 1 running VM", "Install in 2 running VMs".
std::string installTitle(std::size_t running);
// The selected ids that are catalogue packages, in catalogue order.
std::vector<std::string> inCatalogueOrder(const std::set<std::string>& selected);

} // namespace morvane::IncludedApps
