#pragma once

// The sheet that brings an ordinary project under Morvane Control, in one of two ways: a clone
// into the Control folder beside the untouched original ("Keep my copy"), or the whole folder
// moved in ("Move it in"). It hands the chosen way to the store and closes at once; progress,
// refusals and failures are the store's. Window-modal over its presenter.

#include <QDialog>
#include <memory>

#include "MorvaneCore/Store/Project.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace morvane {

class AppStoreState;
class ProjectRegistry;
class UserDefaults;

class ConvertToControlSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;

    // The container service's setting is read again whenever `defaults` announces a change.
    ConvertToControlSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<ProjectRegistry> projects,
                          UserDefaults& defaults, Project project, QWidget* parent = nullptr);
    ~ConvertToControlSheet() override;

    bool keepOriginal() const;
    void setKeepOriginal(bool keep);
    QAbstractButton* segment(bool keepOriginal) const;
    QLabel* explanationLabel() const;
    // The whole "New location: …" line, however it is elided on screen.
    QString locationText() const;
    QLabel* serviceWarning() const;
    QPushButton* convertButton() const;
    QPushButton* cancelButton() const;

    // Starts the chosen store operation, without waiting for it, and closes the sheet.
    void convert();

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
