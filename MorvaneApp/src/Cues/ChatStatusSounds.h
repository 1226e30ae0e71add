#pragma once

// The short sound a chat's status change gets: "Funk" when it is done, "Pop" when it waits on
// the user, each behind its setting.

#include <string_view>

#include "MorvaneCore/Store/ChatStatusSound.h"

namespace morvane {

class SettingsStore;
class SoundPlayer;

class ChatStatusSounds {
public:
    ChatStatusSounds() = delete;

    static constexpr std::string_view playOnDoneKey = "morvane.chat.sound.done";
    static constexpr std::string_view playOnBlockedKey = "morvane.chat.sound.blocked";
    static constexpr std::string_view escalatingAlarmKey = "morvane.chat.sound.alarm";

    static constexpr std::string_view doneSound = "Funk";
    static constexpr std::string_view blockedSound = "Pop";

    // Read at each use; a value that is absent or no boolean reads as the default (true, true,
    // false).
    static bool playOnDone(const SettingsStore& settings);
    static bool playOnBlocked(const SettingsStore& settings);
    static bool escalatingAlarm(const SettingsStore& settings);

    // Plays the sound of `sound` unless its setting is off; a missing sound plays nothing.
    static void play(ChatStatusSound sound, const SettingsStore& settings, SoundPlayer& player);
};

} // namespace morvane
