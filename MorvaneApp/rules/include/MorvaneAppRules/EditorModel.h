#pragma once

// The file open in a window's editor panels. One per window, shared by every panel of it;
// observed (a whole new value notifies only when it differs). Lives as long as the window,
// never stored. Main thread only: the file is read and written there, bounded by the 2 MiB
// limit on what it loads.

#include <optional>
#include <string>

#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {

class EditorModel {
public:
    // What the panel shows in the editor's place, or that the text is open.
    struct Status {
        enum class Kind { empty, readOnly, editing };
        Kind kind = Kind::empty;
        // The sentence of `readOnly`; empty otherwise.
        std::string sentence;

        static Status empty() { return {}; }
        static Status editing() { return {Kind::editing, {}}; }
        static Status readOnly(std::string sentence) { return {Kind::readOnly, std::move(sentence)}; }
        bool operator==(const Status&) const = default;
    };
    enum class Mode { edit, preview };

    EditorModel() = default;
    EditorModel(const EditorModel&) = delete;
    EditorModel& operator=(const EditorModel&) = delete;

    // The open file's path; none when no file is open.
    const std::optional<std::string>& url() const { return read(0, url_); }
    // The file's text as last loaded or saved (UTF-8).
    const std::string& original() const { return read(1, original_); }
    // The text being edited (UTF-8).
    const std::string& text() const { return read(2, text_); }
    void setText(std::string text) { write(2, text_, std::move(text)); }
    const Status& status() const { return read(3, status_); }
    Mode mode() const { return read(4, mode_); }
    void setMode(Mode mode) { write(4, mode_, mode); }
    // The sentence of the last failed save.
    const std::optional<std::string>& errorMessage() const { return read(5, errorMessage_); }

    // True while the open text differs from `original` (compared as canonically equivalent
    // Unicode); never in the empty and read-only states.
    bool isDirty() const;

    // Shows `path`, or nothing. Never fails: every problem ends in a state. The path already
    // open keeps its text, unsaved edits included; another path discards them. With `root` (the
    // chat's worktree, which its agent writes), a file that a link leads out of it is not read:
    // the state says that it is a link and where it leads. What is read is opened beneath the
    // root through no link, so a folder swapped for a link meanwhile fails the load.
    void load(const std::optional<std::string>& path, const std::optional<std::string>& root = std::nullopt);
    // Writes `text` back as UTF-8 when a file is open for editing. The file is replaced
    // atomically (a temporary file beside it, flushed to disk, renamed over it); a symbolic
    // link is written through to its target and stays a link; the file keeps its mode. A failure
    // leaves the text dirty and says why in `errorMessage`. Opened with a root, the save writes
    // only beneath it: where a link now leads out of it, or a folder on the way became one, the
    // save fails.
    void save();

    // A markdown file by its lowercased extension: the panel previews these.
    static bool isMarkdownFile(const std::optional<std::string>& path);

    // The load limit in bytes; a file of exactly this size still loads.
    static constexpr long long sizeLimit = 2'097'152;

private:
    template <typename T> const T& read(ObservationKey key, const T& value) const {
        registrar_.access(key);
        return value;
    }
    template <typename T> void write(ObservationKey key, T& field, T value) {
        if (field == value) return;
        registrar_.willSet(key);
        field = std::move(value);
        registrar_.didSet(key);
    }
    void showNothing();
    void refuse(const std::string& path, std::string sentence);

    ObservationRegistrar registrar_{6};
    std::optional<std::string> url_;
    std::optional<std::string> root_;
    std::string original_;
    std::string text_;
    Status status_;
    Mode mode_ = Mode::edit;
    std::optional<std::string> errorMessage_;
};

} // namespace morvane
