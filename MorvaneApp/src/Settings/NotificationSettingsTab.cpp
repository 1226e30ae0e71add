#include "Settings/NotificationSettingsTab.h"

#include "Cues/ChatAlarm.h"
#include "Cues/ChatStatusSounds.h"
#include "Cues/DockBounce.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "Settings/SettingsPaneFactories.h"

namespace morvane {

NotificationSettingsTab::NotificationSettingsTab(SettingsContext& context, QWidget* parent)
    : SettingsPaneBody(parent) {
    UserDefaults& defaults = context.defaults;
    auto* sounds = new SettingsSection(QStringLiteral("Sounds"), this);
    doneSound_ = new BoundCheckBox(defaults, std::string(ChatStatusSounds::playOnDoneKey), true,
                                   QStringLiteral("Play a sound when a chat finishes"));
    blockedSound_ = new BoundCheckBox(defaults, std::string(ChatStatusSounds::playOnBlockedKey), true,
                                      QStringLiteral("Play a sound when a chat needs you"));
    escalatingAlarm_ = new BoundCheckBox(defaults, std::string(ChatStatusSounds::escalatingAlarmKey), false,
                                         QStringLiteral("Escalating alarm until you return"));
    sounds->addWide(doneSound_);
    sounds->addWide(blockedSound_);
    sounds->addWide(escalatingAlarm_);
    addSection(sounds);

    auto* taskbar = new SettingsSection(QStringLiteral("Taskbar"), this);
    attentionFlag_ = new BoundCheckBox(defaults, std::string(DockBounce::isEnabledKey), true,
                                       QStringLiteral("Flag the window in the taskbar until you return"));
    taskbar->addWide(attentionFlag_);
    addSection(taskbar);

    ChatAlarm* alarm = context.chatAlarm;
    connect(escalatingAlarm_, &BoundCheckBox::userChanged, this, [alarm, &defaults](bool on) {
        if (!on && alarm) alarm->update(false, defaults.store());
    });
    DockBounce* bounce = context.dockBounce;
    connect(attentionFlag_, &BoundCheckBox::userChanged, this, [bounce, &defaults](bool on) {
        if (!on && bounce) bounce->update(false, defaults.store());
    });
}

QWidget* makeNotificationSettingsTab(SettingsContext& context, QWidget* parent) {
    return new NotificationSettingsTab(context, parent);
}

} // namespace morvane
