#pragma once

// A real git server on loopback: `git daemon` serving, read only, every repository below one
// folder over the git:// protocol, for tests of clones that must not reach the file system's
// own transport. The daemon and the children it forks end with the object.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace morvane::testing {

class GitDaemon {
public:
    // Starts the daemon and waits until it accepts connections; throws std::runtime_error when
    // it does not within a few seconds.
    explicit GitDaemon(const std::filesystem::path& basePath);
    ~GitDaemon();
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;

    // "git://127.0.0.1:<port>/" followed by `relative`, a path below the served folder.
    std::string url(const std::string& relative) const;

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace morvane::testing
