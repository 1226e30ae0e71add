#pragma once

// The home folder of one test, and so its Control folder and its global git configuration:
// HOME points into a temporary folder while the object lives, and comes back after.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/TempDir.h"

namespace morvane::testing {

class ScopedHome {
public:
    ScopedHome() {
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", dir_.path.c_str(), 1);
    }
    ~ScopedHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    std::filesystem::path path() const { return dir_.path; }
    std::filesystem::path control() const { return dir_.path / ".morvane" / "control"; }
    // A folder holding a ".git" folder, as a clone leaves it.
    std::filesystem::path makeRepository(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path / ".git");
        return path;
    }

private:
    TempDir dir_{"morvane-home"};
    std::optional<std::string> old_;
};

} // namespace morvane::testing
