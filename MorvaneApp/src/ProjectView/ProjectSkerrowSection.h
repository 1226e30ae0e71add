#pragma once

// The trunk card of the project settings sheet, shown for Morvane Control projects only: the
// trunk on or off, its keep-warm window and pre-land check, and the promotion of the stored
// trunk into the default branch, the one action of the card that works at once. It edits the
// sheet's values; what it shows is decided by `ProjectSettings::skerrowCard`. Main thread.

#include <functional>

#include "MorvaneAppRules/ProjectSettingsForm.h"
#include "Widgets/ProjectPageParts.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace morvane {

class ProjectSkerrowSection : public PageCard {
    Q_OBJECT
public:
    ProjectSkerrowSection(ProjectSettings::Form& form, QWidget* parent);

    void render(const ProjectSettings::SkerrowCard& card);

    QCheckBox* toggle() const { return toggle_; }
    QLabel* unavailableCaption() const { return unavailable_; }
    QWidget* details() const { return details_; }
    QSpinBox* keepWarmStepper() const { return keepWarm_; }
    QLineEdit* prelandField() const { return preland_; }
    QPushButton* promoteButton() const { return promote_; }
    QLabel* promoteCaption() const { return promoteCaption_; }

Q_SIGNALS:
    // The trunk was switched on or off: the sheet redraws.
    void toggled();
    void promoteRequested();

private:
    ProjectSettings::Form& form_;
    QCheckBox* toggle_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QWidget* details_ = nullptr;
    QSpinBox* keepWarm_ = nullptr;
    QLineEdit* preland_ = nullptr;
    QPushButton* promote_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* promoteCaption_ = nullptr;
};

} // namespace morvane
