/*
 * Binds the store's sound, alarm and bounce hooks to the services that act on them; the short
 * overload only fills in the shared services and calls the long one.
 */
#include "Cues/ChatCues.h"

#include "Cues/ChatAlarm.h"
#include "Cues/ChatStatusSounds.h"
#include "Cues/DockBounce.h"
#include "Cues/QtSoundPlayer.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

void installChatCueHooks(AppStoreState& store, UserDefaults& defaults) {
    installChatCueHooks(store, defaults, QtSoundPlayer::shared(), ChatAlarm::shared(), DockBounce::shared());
}

void installChatCueHooks(AppStoreState& store, UserDefaults& defaults, SoundPlayer& player, ChatAlarm& alarm,
                         DockBounce& bounce) {
    SettingsStore& settings = defaults.store();
    store.setChatStatusSoundHook(
        [&settings, &player](ChatStatusSound sound) { ChatStatusSounds::play(sound, settings, player); });
    // A false `wanted` must be passed on too, since that call is what stops a ringing alarm.
    store.setChatAlarmHook([&settings, &alarm](bool wanted) { alarm.update(wanted, settings); });
    store.setChatDockBounceHook([&settings, &bounce](bool wanted) { bounce.update(wanted, settings); });
}

} // namespace morvane
