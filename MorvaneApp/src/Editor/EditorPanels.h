#pragma once

// The contents the panel host and the workspace make for the explorer and editor kinds, from
// the window's panel environment they are given: null without one (a workspace outside a
// window), and for other kinds.

#include "MorvaneAppRules/PanelLayout.h"

class QWidget;

namespace morvane {

class PanelEnvironment;
struct Session;

namespace EditorPanels {

// The explorer of the chat's worktree, or the editor; `host` becomes the parent.
QWidget* makeContent(const PanelInstance& panel, const Session* session, PanelEnvironment* environment,
                     QWidget* host);
// The editor's header buttons; `parent` becomes the parent.
QWidget* makeHeaderAccessory(const PanelInstance& panel, PanelEnvironment* environment, QWidget* parent);

} // namespace EditorPanels

} // namespace morvane
