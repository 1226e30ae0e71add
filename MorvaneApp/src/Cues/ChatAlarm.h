#pragma once

// The repeating alarm while chats wait on the user: "Submarine", again and again, each play
// followed by a short gap, until the store stops wanting it. Main thread only.

#include <chrono>
#include <memory>
#include <string_view>

namespace morvane {

class CueScheduler;
class CueWait;
class PlayingSound;
class SettingsStore;
class SoundPlayer;

class ChatAlarm {
public:
    static constexpr std::string_view sound = "Submarine";
    // Paused after each play.
    static constexpr std::chrono::milliseconds gap{500};
    // The period when the sound is missing or gives no length.
    static constexpr std::chrono::milliseconds fallbackPeriod{1500};

    ChatAlarm(SoundPlayer& player, CueScheduler& scheduler);
    ~ChatAlarm();
    ChatAlarm(const ChatAlarm&) = delete;
    ChatAlarm& operator=(const ChatAlarm&) = delete;

    // The application's alarm, over its sounds and the main thread's timers.
    static ChatAlarm& shared();

    // The store's alarm hook: rings while `wanted` and "morvane.chat.sound.alarm" is on (read
    // now); otherwise stops the ringing and the sound being played.
    void update(bool wanted, const SettingsStore& settings);
    bool isRinging() const { return loop_ != nullptr; }

private:
    void start();
    void stop();
    void ring();

    SoundPlayer& player_;
    CueScheduler& scheduler_;
    std::chrono::milliseconds period_ = fallbackPeriod;
    // Set while ringing: the wait for the next play.
    std::unique_ptr<CueWait> loop_;
    std::shared_ptr<PlayingSound> current_;
};

} // namespace morvane
