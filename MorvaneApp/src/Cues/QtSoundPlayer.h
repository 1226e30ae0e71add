#pragma once

// The application's sounds: the WAV files shipped as resources under ":/sounds/", each play a
// QSoundEffect of its own that goes away once it has ended.

#include <memory>

#include "Cues/SoundPlayer.h"

class QObject;

namespace morvane {

class QtSoundPlayer final : public SoundPlayer {
public:
    QtSoundPlayer();
    ~QtSoundPlayer() override;

    // The player the application's cues share; made on first use, on the main thread.
    static QtSoundPlayer& shared();

    std::shared_ptr<PlayingSound> play(std::string_view name) override;
    std::optional<std::chrono::microseconds> duration(std::string_view name) override;

private:
    // Parent of the effects still playing, so that none outlives the player.
    std::unique_ptr<QObject> effects_;
};

} // namespace morvane
