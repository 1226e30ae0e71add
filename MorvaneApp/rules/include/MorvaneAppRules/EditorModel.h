#pragma once

// The file open in a window's editor panels. One per window, shared by every panel of it;
// observed (a whole new value notifies only when it differs). Lives as long as the window,
// never stored. Main thread only.

#include <optional>
#include <string>

#include "MorvaneCore/AppStore/Observation.h"

namespace morvane {

class EditorModel {
public:
    EditorModel() = default;
    EditorModel(const EditorModel&) = delete;
    EditorModel& operator=(const EditorModel&) = delete;

    // The open file's path; none when no file is open.
    const std::optional<std::string>& file() const {
        registrar_.access(0);
        return file_;
    }
    void setFile(std::optional<std::string> path) {
        if (path == file_) return;
        registrar_.willSet(0);
        file_ = std::move(path);
        registrar_.didSet(0);
    }

private:
    ObservationRegistrar registrar_{1};
    std::optional<std::string> file_;
};

} // namespace morvane
