/*
 * Drives one voice message's play button. setup wires the player, the lifecycle and the loader.
 * setupFromScreen builds them lazily once both screen and message id are set. playTask either
 * stops the player or loads the bytes and starts playback. A generation counter is bumped by each
 * press, by leaving the resumed state and by destruction, and keeps an outdated load from starting
 * sound. The LifeGuard keeps a finishing task from writing to a destroyed model.
 */
#include "ui/voice_bubble_model.h"

#include "ui/chat_screen_model.h"
#include "ui/voice_composer_model.h"
#include "ui/voice_devices.h"

#include "core/async/spawn.h"
#include "core/errors.h"

namespace lumaret {

VoiceBubbleModel::VoiceBubbleModel(QObject* parent) : QObject(parent) {}

VoiceBubbleModel::~VoiceBubbleModel() {
    // Bumping the generation and invalidating the guard leave any running playTask unable to start
    // sound or write members. The player's signals are cut before dispose, so nothing is forwarded
    // from an object being torn down.
    ++_generation;
    _life.invalidate();
    disconnect(_lifecycleConnection);
    if (_player) {
        disconnect(_player.get(), nullptr, this, nullptr);
        _player->dispose();
    }
}

void VoiceBubbleModel::setup(std::unique_ptr<VoicePlayer> player, std::shared_ptr<AppLifecycle> lifecycle,
                             Load onLoad) {
    _player = std::move(player);
    _lifecycle = std::move(lifecycle);
    _onLoad = std::move(onLoad);
    connect(_player.get(), &VoicePlayer::changed, this, &VoiceBubbleModel::changed);
    if (_lifecycle) {
        _lifecycleConnection =
            connect(_lifecycle.get(), &AppLifecycle::stateChanged, this, &VoiceBubbleModel::lifecycleChanged);
    }
    Q_EMIT changed();
}

void VoiceBubbleModel::setScreen(ChatScreenModel* screen) {
    if (screen != _screen) {
        _screen = screen;
        setupFromScreen();
        Q_EMIT screenChanged();
    }
}

void VoiceBubbleModel::setMessageId(const QString& id) {
    if (id != _messageId) {
        _messageId = id;
        setupFromScreen();
        Q_EMIT screenChanged();
    }
}

void VoiceBubbleModel::setupFromScreen() {
    // Builds once: after a player exists, later screen or id changes leave it as it is. E.g. an id
    // set while the screen is still null returns here, and the later setScreen completes the
    // setup.
    if (_player || _screen == nullptr || _messageId.isEmpty()) {
        return;
    }
    ChatScreenModel* screen = _screen;
    const std::string messageId = _messageId.toStdString();
    // The lifecycle override, when present, takes precedence over the screen's own lifecycle.
    std::shared_ptr<AppLifecycle> lifecycle = VoiceDevices::lifecycleOverride();
    setup(VoiceDevices::player(), lifecycle ? lifecycle : screen->lifecycle(),
          [screen, messageId] { return screen->loadVoice(messageId); });
}

void VoiceBubbleModel::setDurationMs(qint64 ms) {
    if (ms != _durationMs) {
        _durationMs = ms;
        Q_EMIT changed();
    }
}

QString VoiceBubbleModel::label() const {
    return QStringLiteral("变声语音 · ") + voiceSeconds(_durationMs) + QStringLiteral(" 秒");
}

void VoiceBubbleModel::play() {
    spawn(playTask());
}

QCoro::Task<> VoiceBubbleModel::playTask() {
    // _loading makes a second press during a load or a stop a no-op.
    if (!_player || _loading) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    const std::uint64_t generation = ++_generation;
    _loading = true;
    _error.reset();
    Q_EMIT changed();
    bool failed = false;
    SecretBytes bytes;
    try {
        if (_player->playing()) {
            QCoro::Task<> stop = _player->stop();
            co_await stop;
        } else {
            QCoro::Task<SecretBytes> load = _onLoad();
            bytes = co_await load;
            // A later press, a lifecycle change or destruction bumps _generation, so a load that
            // finishes after any of them plays nothing.
            if (guard && generation == _generation) {
                QCoro::Task<> start = _player->play(bytes.view());
                co_await start;
            }
        }
    } catch (const VoiceCancelled&) {
    } catch (...) {
        failed = true;
    }
    // Started, failed or overtaken: the decrypted voice is not kept.
    bytes.clear();
    if (!guard) {
        co_return;
    }
    if (failed) {
        _error = QStringLiteral("暂时无法播放，点击重试");
    }
    _loading = false;
    Q_EMIT changed();
}

void VoiceBubbleModel::lifecycleChanged(LifecycleState state) {
    // Any state other than Resumed stops playback and, through the generation bump, voids a load
    // still in flight.
    if (state == LifecycleState::Resumed || !_player) {
        return;
    }
    ++_generation;
    spawn(VoiceDevices::stopQuietly(_player.get()));
}

} // namespace lumaret
