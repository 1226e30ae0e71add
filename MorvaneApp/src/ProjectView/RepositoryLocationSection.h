#pragma once

// The repository location card of the project settings sheet: where the repository lives and,
// for a project that is not a Control project yet, the buttons that open the move sheet and the
// conversion dialog (the sheet presents both). A Control project's card only says it cannot be
// moved. What it shows is decided by `ProjectSettings::locationCard`. Main thread.

#include <string>

#include "MorvaneAppRules/ProjectSettingsForm.h"
#include "Widgets/ProjectPageParts.h"

class QLabel;
class QPushButton;

namespace morvane {

class ElidedLineLabel;

class RepositoryLocationSection : public PageCard {
    Q_OBJECT
public:
    RepositoryLocationSection(const std::string& rootPath, QWidget* parent);

    void render(const ProjectSettings::LocationCard& card);

    QWidget* controlBadge() const { return badge_; }
    // The whole root path, however it is elided on screen.
    QString pathText() const;
    ElidedLineLabel* pathLine() const { return path_; }
    // Draws the path in the secondary colour of `reference`'s palette (an appearance change).
    void recolour(const QWidget& reference);
    QPushButton* convertButton() const { return convert_; }
    QPushButton* moveButton() const { return move_; }
    QLabel* caption() const { return caption_; }
    QLabel* serviceWarning() const { return warning_; }

Q_SIGNALS:
    void convertRequested();
    void moveRequested();

private:
    QWidget* badge_ = nullptr;
    ElidedLineLabel* path_ = nullptr;
    QPushButton* convert_ = nullptr;
    QPushButton* move_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* warning_ = nullptr;
};

} // namespace morvane
