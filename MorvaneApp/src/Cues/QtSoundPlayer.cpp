#include "Cues/QtSoundPlayer.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QObject>
#include <QPointer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include "Cues/WAVDuration.h"

// The sounds live in the application's static library, whose resource object the linker keeps
// only when something names it.
static void registerSoundResources() {
    Q_INIT_RESOURCE(MorvaneApp);
}

namespace morvane {

namespace {

QString resourcePath(std::string_view name) {
    return QStringLiteral(":/sounds/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".wav");
}

class EffectPlay final : public PlayingSound {
public:
    explicit EffectPlay(QSoundEffect* effect) : effect_(effect) {}
    void stop() override {
        if (!effect_) return;
        effect_->stop();
        effect_->deleteLater();
    }

private:
    QPointer<QSoundEffect> effect_;
};

// A play with nothing to play on.
class SilentPlay final : public PlayingSound {
public:
    void stop() override {}
};

// An effect that has not ended by then (no audio device ever took it) is dropped anyway, so
// that a silent machine does not collect one per alarm ring.
constexpr int abandonAfterMilliseconds = 30'000;

} // namespace

QtSoundPlayer::QtSoundPlayer() : effects_(std::make_unique<QObject>()) {
    registerSoundResources();
}
QtSoundPlayer::~QtSoundPlayer() = default;

QtSoundPlayer& QtSoundPlayer::shared() {
    // Never destroyed: the effects must not outlive the application object at exit.
    static QtSoundPlayer* player = new QtSoundPlayer();
    return *player;
}

std::shared_ptr<PlayingSound> QtSoundPlayer::play(std::string_view name) {
    const QString path = resourcePath(name);
    if (!QFile::exists(path)) return nullptr;
    // With no output device there is nothing to hear, and Qt 6.4's shared sample cache would
    // only start loading: its destructor at exit waits for a load that waits for it.
    if (QMediaDevices::audioOutputs().isEmpty()) return std::make_shared<SilentPlay>();
    auto* effect = new QSoundEffect(effects_.get());
    // The effect reports "not playing" while it loads, so it is let go only after it has started.
    auto started = std::make_shared<bool>(false);
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect, started] {
        if (effect->isPlaying())
            *started = true;
        else if (*started)
            effect->deleteLater();
    });
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Error) effect->deleteLater();
    });
    QTimer::singleShot(abandonAfterMilliseconds, effect, &QObject::deleteLater);
    effect->setSource(QUrl(QStringLiteral("qrc") + path));
    effect->play();
    return std::make_shared<EffectPlay>(effect);
}

std::optional<std::chrono::microseconds> QtSoundPlayer::duration(std::string_view name) {
    QFile file(resourcePath(name));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    return wavDuration(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace morvane
