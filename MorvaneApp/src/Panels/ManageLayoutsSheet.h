#pragma once

// The window-modal sheet in which the user manages the saved panel layouts: it lists them with
// a summary of their columns, marks and changes the default, applies, renames and deletes them,
// and saves the working arrangement under a new name. Every action goes straight to the store,
// which writes it at once; there is nothing to cancel, and "Done" closes the sheet. The list
// follows the store as it changes. Main thread only.

#include <QDialog>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"
#include "Theme/AppPalette.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class MainExecutor;
class PanelLayoutStore;
class TrackedReader;

class ManageLayoutsSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;
    static constexpr int sheetHeight = 420;

    ManageLayoutsSheet(PanelLayoutStore& panels, std::shared_ptr<MainExecutor> executor,
                       const AppPalette& palette, QWidget* parent = nullptr);
    ~ManageLayoutsSheet() override;

    // What a test drives and reads, one entry per saved layout in the store's order.
    struct Row {
        PanelLayoutID id;
        QToolButton* house = nullptr;
        QLabel* name = nullptr;      // null while the row is renamed
        QLineEdit* rename = nullptr; // set only while the row is renamed
        QLabel* summary = nullptr;
        QPushButton* apply = nullptr;
        QToolButton* more = nullptr; // its menu: "Rename", "Delete"
    };
    const std::vector<Row>& rows() const { return rows_; }
    bool showsEmptyState() const;
    QLineEdit* newNameField() const { return newName_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* doneButton() const { return done_; }
    const std::optional<PanelLayoutID>& renamingID() const { return renamingID_; }

    void startRename(const PanelLayoutID& id);
    void saveCurrent();

private:
    void render();
    void commitRename(const PanelLayoutID& id);

    PanelLayoutStore& panels_;
    AppPalette palette_;
    std::optional<PanelLayoutID> renamingID_;
    std::string renameDraft_;
    std::vector<Row> rows_;

    QStackedWidget* body_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLineEdit* newName_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* done_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
