#pragma once

// The named sounds the chat cues play, behind an interface so that what plays can be recorded.
// Main thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace morvane {

// One play of a sound, kept so that it can be cut short.
class PlayingSound {
public:
    virtual ~PlayingSound() = default;
    // Silences it at once; nothing once it has ended.
    virtual void stop() = 0;
};

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts a fresh copy of the named sound and answers it; none, and silence, when there is no
    // sound of that name.
    virtual std::shared_ptr<PlayingSound> play(std::string_view name) = 0;
    // How long the named sound lasts; none when there is no such sound or its length is unknown.
    virtual std::optional<std::chrono::microseconds> duration(std::string_view name) = 0;
};

} // namespace morvane
