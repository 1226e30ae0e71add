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

// Creates `dir` when it is missing (missing parents as usual, the leaf 0700), then checks that
// it is a real folder (not a link) of this user that grants nothing to group or others. Throws
// `std::runtime_error` naming the folder when it is not: a socket or secret placed in a folder
// that someone else controls could be replaced or read.
void ensureOwnedPrivateDirectory(const std::filesystem::path& dir);

// Where the engine's sockets live: $XDG_RUNTIME_DIR/morvane, or `run` under the data folder
// when that variable is unset or not an absolute path; never a shared folder such as /tmp.
// Created and checked with `ensureOwnedPrivateDirectory`.
std::filesystem::path runtimeDirectory();

} // namespace morvane
