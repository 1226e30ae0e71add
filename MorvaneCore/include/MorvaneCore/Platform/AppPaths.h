#pragma once

#include <filesystem>

namespace morvane {

// Where the application keeps its own files: $XDG_DATA_HOME/Morvane, or
// ~/.local/share/Morvane when that variable is unset or not an absolute path.
std::filesystem::path applicationSupportDirectory();

// Where the engine's settings live: $XDG_CONFIG_HOME/Morvane, or ~/.config/Morvane when that
// variable is unset or not an absolute path. Kept private like the data folder.
std::filesystem::path settingsDirectory();

// Creates `dir` (and missing parents) and leaves the leaf at mode 0700: it holds transcripts,
// account data and the metadata store, none of which other local users should read.
void ensurePrivateDirectory(const std::filesystem::path& dir);

} // namespace morvane
