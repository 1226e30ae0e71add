#include "Cues/ChatAlarm.h"

#include "Cues/ChatStatusSounds.h"
#include "Cues/CueScheduler.h"
#include "Cues/QtSoundPlayer.h"
#include "Cues/SoundPlayer.h"

namespace morvane {

ChatAlarm::ChatAlarm(SoundPlayer& player, CueScheduler& scheduler) : player_(player), scheduler_(scheduler) {}
ChatAlarm::~ChatAlarm() = default;

ChatAlarm& ChatAlarm::shared() {
    static ChatAlarm* alarm = new ChatAlarm(QtSoundPlayer::shared(), CueScheduler::application());
    return *alarm;
}

void ChatAlarm::update(bool wanted, const SettingsStore& settings) {
    if (wanted && ChatStatusSounds::escalatingAlarm(settings))
        start();
    else
        stop();
}

void ChatAlarm::start() {
    if (loop_) return;
    // The first play waits for the next turn of the loop, so that an alarm wanted and unwanted
    // again in one turn makes no sound.
    loop_ = scheduler_.after(std::chrono::milliseconds(0), [this] {
        const auto length = player_.duration(sound);
        period_ = length && length->count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(*length)
                                                : fallbackPeriod;
        ring();
    });
}

void ChatAlarm::ring() {
    current_ = player_.play(sound);
    loop_ = scheduler_.after(period_ + gap, [this] { ring(); });
}

void ChatAlarm::stop() {
    loop_.reset();
    if (const auto playing = std::exchange(current_, nullptr)) playing->stop();
}

} // namespace morvane
