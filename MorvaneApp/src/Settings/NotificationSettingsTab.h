#pragma once

// The Notifications pane: the chat sounds, the escalating alarm and the taskbar's attention
// flag. Turning the alarm or the flag off ends what is under way at once; turning a switch on
// only stores it, and the cues read it when they next fire.

#include "Widgets/SettingsControls.h"

namespace morvane {

struct SettingsContext;

class NotificationSettingsTab : public SettingsPaneBody {
    Q_OBJECT
public:
    NotificationSettingsTab(SettingsContext& context, QWidget* parent = nullptr);

    BoundCheckBox* doneSound() const { return doneSound_; }
    BoundCheckBox* blockedSound() const { return blockedSound_; }
    BoundCheckBox* escalatingAlarm() const { return escalatingAlarm_; }
    BoundCheckBox* attentionFlag() const { return attentionFlag_; }

private:
    BoundCheckBox* doneSound_ = nullptr;
    BoundCheckBox* blockedSound_ = nullptr;
    BoundCheckBox* escalatingAlarm_ = nullptr;
    BoundCheckBox* attentionFlag_ = nullptr;
};

} // namespace morvane
