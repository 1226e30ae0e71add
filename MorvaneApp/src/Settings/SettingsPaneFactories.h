/*
 * Declares the builders of the settings panes with one shared signature, so that SettingsView can
 * keep them in an array and call the one at the selected pane's number.
 */
#pragma once

// The view of each settings pane, built when the pane is selected and dropped when another is.

class QWidget;

namespace morvane {

// A declaration is enough, as the context is passed only by reference.
struct SettingsContext;

// Listed by pane number, though the array in SettingsView.cpp decides which number reaches which
// builder.
QWidget* makeGeneralSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeAppearanceSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeNotificationSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeChatSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeAgentsSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeSandboxSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeMacVMSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeControlSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeGitSettingsTab(SettingsContext& context, QWidget* parent);
// Stands at index 10 there, the number of SettingsPane::spanfield.
QWidget* makeRemoteSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeUsageSettingsTab(SettingsContext& context, QWidget* parent);
QWidget* makeDavevaSettingsTab(SettingsContext& context, QWidget* parent);

} // namespace morvane
