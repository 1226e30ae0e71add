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
    void setSelected(std::optional<std::string> path) {
        if (path == selected_) return;
        registrar_.willSet(0);
        selected_ = std::move(path);
        registrar_.didSet(0);
    }

private:
    ObservationRegistrar registrar_{1};
    std::optional<std::string> selected_;
};

} // namespace morvane
