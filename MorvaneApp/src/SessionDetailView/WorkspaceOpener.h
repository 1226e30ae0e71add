#pragma once

// Where the detail column sends a chat's worktree: the desktop's terminal, started in the
// folder, and its file manager, showing the folder selected. Each is started as a program with
// the path as a value of its own, never through a shell, so no file name is read as a command.
// Main thread only.

#include <memory>
#include <string>

namespace morvane {

class WorkspaceOpener {
public:
    virtual ~WorkspaceOpener() = default;
    // False when nothing could be started.
    virtual bool openTerminal(const std::string& folder) = 0;
    virtual bool reveal(const std::string& path) = 0;
};

class DesktopWorkspaceOpener final : public WorkspaceOpener {
public:
    struct Programs {
        // Debian's choice of the user's terminal; started in the folder, since terminals take
        // their directory argument each in its own way.
        std::string terminal = "x-terminal-emulator";
        // Opens the folder (a file's own folder) where no file manager answers on the session
        // bus.
        std::string opener = "xdg-open";
        // Ask org.freedesktop.FileManager1 first, which selects the item in its parent.
        bool askFileManagerBus = true;
    };
    DesktopWorkspaceOpener() = default;
    explicit DesktopWorkspaceOpener(Programs programs) : programs_(std::move(programs)) {}

    bool openTerminal(const std::string& folder) override;
    bool reveal(const std::string& path) override;

private:
    bool openWithOpener(const std::string& path) const;

    Programs programs_;
};

} // namespace morvane
