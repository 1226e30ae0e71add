#pragma once

// The one temporary folder of the tests: made private under the system's temporary folder,
// removed with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace morvane::testing {

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(const std::string& prefix = "morvane-test");
    // The folder under `parent` instead.
    TempDir(const std::string& prefix, const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `content` to `name` inside the folder with the given permissions; returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content,
                                std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write) const;
    // The contents of `name` inside the folder; empty when it cannot be read.
    std::string read(const std::string& name) const;
};

} // namespace morvane::testing
