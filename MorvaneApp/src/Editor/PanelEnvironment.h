#pragma once

// The window's objects that its panels share: the file selection, the editor model, the panel
// layout and the user's defaults. The window makes one, as a child of its root view, before it
// builds its workspace, and hands it down to each panel the workspace makes. Every object
// outlives the panels. Main thread only.

#include <QObject>
#include <functional>

namespace morvane {

struct Session;

class EditorModel;
class FileSelectionStore;
class PanelLayoutStore;
class UserDefaults;

class PanelEnvironment : public QObject {
    Q_OBJECT
public:
    PanelEnvironment(FileSelectionStore& fileSelection, EditorModel& editor, PanelLayoutStore& panels,
                     UserDefaults& defaults, QObject* parent = nullptr)
        : QObject(parent), fileSelection(fileSelection), editor(editor), panels(panels), defaults(defaults) {
        setObjectName(QStringLiteral("panelEnvironment"));
    }

    // The environment of the nearest ancestor of `object` (itself included) that holds one;
    // null outside a window that made one. The panels are handed theirs; this is for views the
    // window does not make through its workspace.
    static PanelEnvironment* of(const QObject* object) {
        for (const QObject* at = object; at; at = at->parent())
            if (auto* found = at->findChild<PanelEnvironment*>(QString(), Qt::FindDirectChildrenOnly))
                return found;
        return nullptr;
    }

    FileSelectionStore& fileSelection;
    EditorModel& editor;
    PanelLayoutStore& panels;
    UserDefaults& defaults;
    // The VM Monitor panel's content for a chat (none when no chat is open); unset, the panel
    // shows its placeholder. The panel's folder lies below the guests' views, so they are
    // handed in.
    std::function<QWidget*(const Session* session, QWidget* parent)> vmMonitor;
};

} // namespace morvane
