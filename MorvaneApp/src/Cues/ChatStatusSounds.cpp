/*
 * Maps a chat's status to a named sound and plays it if its setting allows, reading the settings
 * on each call and keeping no state.
 */
#include "Cues/ChatStatusSounds.h"

#include "Cues/SoundPlayer.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

bool ChatStatusSounds::playOnDone(const SettingsStore& settings) {
    return settings.boolValue(playOnDoneKey).value_or(true);
}

bool ChatStatusSounds::playOnBlocked(const SettingsStore& settings) {
    return settings.boolValue(playOnBlockedKey).value_or(true);
}

bool ChatStatusSounds::escalatingAlarm(const SettingsStore& settings) {
    // Unlike the two above, off until set: with the key absent, ChatAlarm::update takes its stop
    // branch.
    return settings.boolValue(escalatingAlarmKey).value_or(false);
}

void ChatStatusSounds::play(ChatStatusSound sound, const SettingsStore& settings, SoundPlayer& player) {
    switch (sound) {
    case ChatStatusSound::blocked:
        if (playOnBlocked(settings)) player.play(blockedSound);
        return;
    case ChatStatusSound::done:
        if (playOnDone(settings)) player.play(doneSound);
        return;
    }
}

} // namespace morvane
