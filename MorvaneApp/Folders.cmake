# The folders of src/ and the folders whose headers each includes, by height: a folder includes
# only folders on earlier lines, and only those its DEPENDS names. The app-area-graph test
# (cmake/CheckAreaGraph.cmake) fails on an include of an undeclared folder, on a file outside
# every folder (but main.cpp and README.md) and on a cycle. A folder may include the engine's
# and the rules' headers freely.
morvane_app_folder(Diagnostics)
morvane_app_folder(Foundation)
morvane_app_folder(MacVM)
morvane_app_folder(Power)
morvane_app_folder(Updates)
morvane_app_folder(Cues DEPENDS Foundation)
morvane_app_folder(Theme DEPENDS Foundation)
morvane_app_folder(SignIn DEPENDS Cues)
morvane_app_folder(Widgets DEPENDS Theme Foundation)
morvane_app_folder(AFMQueueView DEPENDS Widgets Theme)
morvane_app_folder(HostCards DEPENDS Widgets Theme Foundation)
morvane_app_folder(Indicators DEPENDS Widgets Theme Foundation)
morvane_app_folder(Markdown DEPENDS Widgets Theme)
morvane_app_folder(MeshViewer DEPENDS Widgets Foundation)
morvane_app_folder(Remote DEPENDS Widgets Theme Foundation)
morvane_app_folder(Terminal DEPENDS Widgets Theme Foundation)
morvane_app_folder(TranscriptList DEPENDS Widgets)
morvane_app_folder(WorkPanels DEPENDS Widgets Theme Foundation)
morvane_app_folder(Composer DEPENDS Indicators Widgets Theme Foundation)
morvane_app_folder(Editor DEPENDS Markdown Widgets Theme Foundation)
morvane_app_folder(TranscriptRows DEPENDS Markdown Widgets Theme)
morvane_app_folder(WorkCards DEPENDS Markdown Widgets Theme Foundation)
morvane_app_folder(ControlPane DEPENDS Editor Widgets Theme)
morvane_app_folder(Dashboard DEPENDS Composer Markdown Widgets Theme Foundation)
morvane_app_folder(GroupCards DEPENDS TranscriptRows Markdown Widgets Theme Foundation)
morvane_app_folder(Panels DEPENDS Editor Terminal WorkPanels Widgets Theme Foundation)
morvane_app_folder(Fleet DEPENDS Dashboard WorkCards Widgets Theme Foundation)
morvane_app_folder(ProjectView DEPENDS Dashboard WorkPanels Widgets Theme Foundation)
morvane_app_folder(Transcript DEPENDS GroupCards TranscriptRows WorkCards HostCards Markdown TranscriptList Theme
                                      Foundation)
morvane_app_folder(SessionDetailView DEPENDS ProjectView Transcript Panels Composer Editor WorkCards HostCards
                                             Indicators Markdown TranscriptList SignIn Widgets Theme Foundation)
morvane_app_folder(VMViews DEPENDS SessionDetailView Panels Widgets)
morvane_app_folder(Views DEPENDS SessionDetailView Transcript Composer TranscriptRows MeshViewer TranscriptList
                                 Widgets Theme Foundation)
morvane_app_folder(RootView DEPENDS VMViews Views SessionDetailView Fleet ProjectView ControlPane Dashboard Panels
                                    Composer Editor AFMQueueView Remote SignIn Widgets Theme Foundation Updates)
morvane_app_folder(Settings DEPENDS Views SessionDetailView Dashboard Panels Composer Remote Widgets Cues Theme
                                    Foundation MacVM Power Updates)
morvane_app_folder(Shell DEPENDS RootView Settings VMViews Views SessionDetailView Panels Composer AFMQueueView
                                 SignIn Widgets Cues Theme Diagnostics Foundation MacVM Power Updates)

# The composer opens two windows of Views (the Add Project sheet from its project menu, a scratch
# chat's window once the chat starts): upward calls still to become what the window above hands
# the composer. Allowed where they stand and nowhere else; the check fails once one is gone, so
# that the list only shrinks.
morvane_app_upward_include(Composer/NewChatComposer.cpp Views/AddProjectSheet.h)
morvane_app_upward_include(Composer/ComposerStoreActions.cpp Views/EphemeralChatWindowController.h)
