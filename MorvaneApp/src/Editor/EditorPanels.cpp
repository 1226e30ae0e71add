/*
 * Makes the explorer, the editor and the editor's header buttons from what the window's
 * environment holds, and keeps an open editor's palette in step with the stored colour vision.
 */
#include "Editor/EditorPanels.h"

#include "Editor/EditorPanel.h"
#include "Editor/FileExplorerPanel.h"
#include "Editor/PanelEnvironment.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/PanelContent.h"

namespace morvane::EditorPanels {

namespace {
constexpr const char* colorVisionKey = "morvane.colorVision";
} // namespace

QWidget* makeContent(const PanelInstance& panel, const Session* session, PanelEnvironment* environment,
                     QWidget* host) {
    if (panel.kind != PanelKind::fileExplorer && panel.kind != PanelKind::editor) return nullptr;
    if (!environment) return nullptr;
    if (panel.kind == PanelKind::fileExplorer)
        return new FileExplorerPanel(PanelContent::worktreeOf(session), panel.id, environment->fileSelection,
                                     environment->panels, host);
    UserDefaults& defaults = environment->defaults;
    // Refers to the environment's defaults rather than copying them, so they must outlive the
    // editor; a missing value reads as "standard".
    auto colorVision = [&defaults] {
        return defaults.store().stringValue(colorVisionKey).value_or("standard");
    };
    auto* editor = new EditorPanel(environment->editor, environment->fileSelection, colorVision(), host);
    // The editor is the connection's context, so the connection ends when the editor is destroyed.
    // Changes to other keys are ignored.
    QObject::connect(&defaults, &UserDefaults::changed, editor, [editor, colorVision](const QString& key) {
        if (key == QLatin1String(colorVisionKey)) editor->setColorVisionRaw(colorVision());
    });
    return editor;
}

QWidget* makeHeaderAccessory(const PanelInstance& panel, PanelEnvironment* environment, QWidget* parent) {
    if (panel.kind != PanelKind::editor) return nullptr;
    if (!environment) return nullptr;
    return new EditorHeaderControls(environment->editor, environment->defaults, parent);
}

} // namespace morvane::EditorPanels
