#pragma once

// The chat workspace's text editor: whatever the window's file selection names, in the code
// editor or, for markdown, rendered; a notice in its place for a file that can't be edited, and
// the last failed save under it. `EditorHeaderControls` are the buttons of its header: the
// preview toggle, the unsaved-changes dot, revert and save. Both show the window's one editor
// model, so every editor panel of a window shows the same file. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Theme/AppPalette.h"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;

namespace morvane {

class CodeEditorView;
class EditorModel;
class FileSelectionStore;
class MarkdownText;
class TrackedReader;
class UserDefaults;

class EditorPanel : public QWidget {
    Q_OBJECT
public:
    // `colorVisionRaw`: the stored "morvane.colorVision" value; one that names no mode counts as
    // standard. The model and the selection are the window's and outlive the panel.
    EditorPanel(EditorModel& editor, FileSelectionStore& selection, std::string colorVisionRaw,
                QWidget* parent = nullptr);
    ~EditorPanel() override;

    // What shows now: the notice (symbol and sentence), the code editor or the preview.
    QLabel* placeholderSymbol() const { return placeholderSymbol_; }
    QLabel* placeholderLabel() const { return placeholderText_; }
    std::optional<std::string> placeholderSymbolName() const { return placeholderSymbolName_; }
    CodeEditorView* codeEditor() const { return code_; }
    MarkdownText* preview() const { return preview_; }
    QLabel* errorBar() const { return errorBar_; }
    bool showsEditing() const;
    // The stored colour-vision value changed: the open code recolours in the new palette.
    void setColorVisionRaw(const std::string& colorVisionRaw);

private:
    void loadSelection();
    void renderStructure();
    void renderText();
    void renderError();
    void showPlaceholder(const char* symbol, const std::string& message);

    EditorModel& editor_;
    FileSelectionStore& selection_;
    ColorVisionMode colorVision_;
    QStackedLayout* stack_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* placeholderSymbol_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    std::optional<std::string> placeholderSymbolName_;
    QWidget* editing_ = nullptr;
    QWidget* bodyHolder_ = nullptr;
    QWidget* body_ = nullptr;
    CodeEditorView* code_ = nullptr;
    QScrollArea* previewScroll_ = nullptr;
    MarkdownText* preview_ = nullptr;
    QLabel* errorBar_ = nullptr;
    // What the body was built for: the open file and whether it shows the preview.
    std::optional<std::string> bodyFile_;
    bool bodyPreview_ = false;
    bool crlf_ = false;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

class EditorHeaderControls : public QWidget {
    Q_OBJECT
public:
    EditorHeaderControls(EditorModel& editor, UserDefaults& defaults, QWidget* parent = nullptr);
    ~EditorHeaderControls() override;

    QToolButton* previewToggle() const { return toggle_; }
    QWidget* unsavedDot() const { return dot_; }
    QToolButton* revertButton() const { return revert_; }
    QToolButton* saveButton() const { return save_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    EditorModel& editor_;
    UserDefaults& defaults_;
    QToolButton* toggle_ = nullptr;
    QWidget* dot_ = nullptr;
    QToolButton* revert_ = nullptr;
    QToolButton* save_ = nullptr;
    bool restyling_ = false;
    std::vector<std::unique_ptr<TrackedReader>> readers_;
};

} // namespace morvane
