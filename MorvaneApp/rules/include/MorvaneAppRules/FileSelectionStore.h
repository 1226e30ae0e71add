#pragma once

// The file the user chose in a file explorer panel, shared by every panel of one window: the
// editor shows it and the workspace names it in the editor's header. Observed; a whole new
// value notifies its readers only when it differs. Lives as long as the window, is never
// stored. Main thread only.

#include <optional>
#include <string>

#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {

class FileSelectionStore {
public:
    FileSelectionStore() = default;
    FileSelectionStore(const FileSelectionStore&) = delete;
    FileSelectionStore& operator=(const FileSelectionStore&) = delete;

    // The chosen file's path; none when no file is chosen.
    const std::optional<std::string>& selected() const {
        registrar_.access(0);
        return selected_;
    }
    // The folder it was chosen in (the chat's worktree); none when it was chosen in none. The
    // editor reads and writes nothing outside it.
    const std::optional<std::string>& root() const {
        registrar_.access(0);
        return root_;
    }
    void setSelected(std::optional<std::string> path, std::optional<std::string> root = std::nullopt) {
        if (path == selected_ && root == root_) return;
        registrar_.willSet(0);
        selected_ = std::move(path);
        root_ = std::move(root);
        registrar_.didSet(0);
    }

private:
    ObservationRegistrar registrar_{1};
    std::optional<std::string> selected_;
    std::optional<std::string> root_;
};

} // namespace morvane
