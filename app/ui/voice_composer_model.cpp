/*
 * Drives the voice sheet: setup (called by setScreen or directly) installs the capture, player,
 * lifecycle and send callback and forwards their changed signals as this model's changed, which
 * refreshes every derived property. record, preview and send start coroutine tasks. Each task
 * takes a LifeGuard and a copy of _generation before awaiting, and writes state afterwards only
 * while the guard is alive, and where it checks, only while the generation is unchanged. A newer
 * recording, leaving the foreground or dispose therefore makes older outcomes fall silent. Sending
 * requires _previewed, which is set only after playing the exact buffer the capture still holds.
 */
#include "ui/voice_composer_model.h"

#include "ui/chat_screen_model.h"
#include "ui/voice_devices.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "voice/voice_dsp.h"

namespace lumaret {

const QString VoiceComposerModel::kLeftForeground =
    QStringLiteral("已离开录音窗口，录音已取消。需要时请重新录制。");

// Rethrows the stored exception only to classify it: FormatError and ApiException messages go
// through userFacingMessage, and any other type leaves `own` empty, so the fixed network text is
// returned.
QString voiceSendFailureText(std::exception_ptr error) {
    std::optional<std::string> own;
    try {
        std::rethrow_exception(error);
    } catch (const FormatError& format) {
        own = userFacingMessage(format.message());
    } catch (const ApiException& service) {
        own = userFacingMessage(service.message());
    } catch (...) {
    }
    // Only text written for the user is shown; internal detail never reaches the sheet.
    return own ? QString::fromStdString(*own) : QStringLiteral("发送未完成，请检查网络后重试");
}

QString voiceSeconds(std::int64_t ms) {
    // Whole tenths, rounded like the timer reads: 12,340 ms gives "12.3".
    const std::int64_t tenths = (ms + 50) / 100;
    // Splits the rounded tenths into whole and fraction: 12,349 ms gives (12,349 + 50) / 100 =
    // 123, shown as "12.3"; 12,350 ms gives 124, shown as "12.4"; 950 ms gives 10, shown as "1.0".
    return QString::number(tenths / 10) + QLatin1Char('.') + QString::number(tenths % 10);
}

VoiceComposerModel::VoiceComposerModel(QObject* parent) : QObject(parent) {}

VoiceComposerModel::~VoiceComposerModel() {
    // Runs dispose so that coroutines still suspended find a dead guard and a newer generation
    // when they resume.
    dispose();
}

void VoiceComposerModel::dispose() {
    // Bumping the generation and invalidating the life token make every suspended task skip its
    // state writes on resume.
    ++_generation;
    _life.invalidate();
    disconnect(_lifecycleConnection);
    if (_capture) {
        // Disconnected before dispose so that any changed signal the part emits while shutting
        // down no longer reaches this object.
        disconnect(_capture.get(), nullptr, this, nullptr);
        _capture->dispose();
    }
    if (_player) {
        disconnect(_player.get(), nullptr, this, nullptr);
        _player->dispose();
    }
}

void VoiceComposerModel::setup(std::unique_ptr<VoiceCapture> capture, std::unique_ptr<VoicePlayer> player,
                               std::shared_ptr<AppLifecycle> lifecycle, Send onSend) {
    _capture = std::move(capture);
    _player = std::move(player);
    _lifecycle = std::move(lifecycle);
    _onSend = std::move(onSend);
    connect(_capture.get(), &VoiceCapture::changed, this, &VoiceComposerModel::changed);
    connect(_player.get(), &VoicePlayer::changed, this, &VoiceComposerModel::changed);
    if (_lifecycle) {
        _lifecycleConnection = connect(_lifecycle.get(), &AppLifecycle::stateChanged, this,
                                       &VoiceComposerModel::lifecycleChanged);
    }
    Q_EMIT changed();
}

void VoiceComposerModel::setScreen(ChatScreenModel* screen) {
    // Ignores a repeated value and any call once parts exist, so devices are built at most once; a
    // later screen change does not rebuild them.
    if (screen == _screen || _capture) {
        return;
    }
    _screen = screen;
    if (_screen != nullptr) {
        // A lifecycle put in through VoiceDevices takes precedence over the screen's own.
        std::shared_ptr<AppLifecycle> lifecycle = VoiceDevices::lifecycleOverride();
        setup(VoiceDevices::capture(), VoiceDevices::player(), lifecycle ? lifecycle : _screen->lifecycle(),
              _screen->voiceSend());
    }
    Q_EMIT screenChanged();
}

QString VoiceComposerModel::face() const {
    if (!_capture) {
        return QStringLiteral("idle");
    }
    const VoiceCaptureState state = _capture->state();
    // Checked first: recording shows even while a send is still running.
    if (state == VoiceCaptureState::recording) {
        return QStringLiteral("recording");
    }
    if (_sending || state == VoiceCaptureState::starting || state == VoiceCaptureState::processing) {
        return QStringLiteral("busy");
    }
    // A ready state without a result falls through to "idle".
    if (state == VoiceCaptureState::ready && _capture->result()) {
        return QStringLiteral("ready");
    }
    return QStringLiteral("idle");
}

QString VoiceComposerModel::busyLine() const {
    if (_sending) {
        return QStringLiteral("正在发送变声语音…");
    }
    if (_capture && _capture->state() == VoiceCaptureState::starting) {
        return QStringLiteral("正在准备麦克风…");
    }
    return QStringLiteral("正在本机变声，原声不会上传…");
}

QString VoiceComposerModel::recordingLine() const {
    return QStringLiteral("正在录音 ") + voiceSeconds(_capture ? _capture->elapsedMs() : 0) +
           QStringLiteral(" / 30 秒");
}

QString VoiceComposerModel::recordingAnnouncement() const {
    const std::int64_t elapsed = _capture ? _capture->elapsedMs() : 0;
    // Integer division truncates, so 12,999 ms still reads 12 seconds and the text changes only on
    // whole seconds.
    return QStringLiteral("正在录音 ") + QString::number(elapsed / 1000) + QStringLiteral(" 秒");
}

QString VoiceComposerModel::resultLine() const {
    const auto result = _capture ? _capture->result() : std::nullopt;
    if (!result) {
        return {};
    }
    return QStringLiteral("变声完成 · ") + voiceSeconds(voiceWavDurationMs(*result)) + QStringLiteral(" 秒");
}

QString VoiceComposerModel::message() const {
    if (_message) {
        return *_message;
    }
    if (_capture && _capture->message()) {
        return QString::fromStdString(*_capture->message());
    }
    return {};
}

// Compares buffer identity, not content: true only while the capture still holds the very buffer
// the caller read. Callers check that _capture is set first.
bool VoiceComposerModel::sameResult(ByteView bytes) const {
    const auto result = _capture->result();
    return result && result->data() == bytes.data() && result->size() == bytes.size();
}

void VoiceComposerModel::record() {
    spawn(recordTask());
}

void VoiceComposerModel::finish() {
    if (_capture) {
        // Unlike the other actions this takes no guard or generation; the capture's task runs on
        // its own.
        spawn(_capture->finish());
    }
}

void VoiceComposerModel::preview() {
    spawn(previewTask());
}

void VoiceComposerModel::send() {
    spawn(sendTask());
}

QCoro::Task<> VoiceComposerModel::recordTask() {
    if (!_capture) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    // The increment overtakes any preview or send still in flight; their later checks against
    // _generation fail.
    const std::uint64_t generation = ++_generation;
    // A new recording always needs a new preview before send is enabled again.
    _previewed = false;
    _message.reset();
    Q_EMIT changed();
    bool failed = false;
    try {
        // The preview is stopped before the microphone starts, and the capture starts only if
        // nothing overtook this call during the stop.
        QCoro::Task<> stop = _player->stop();
        co_await stop;
        if (guard && generation == _generation) {
            QCoro::Task<> start = _capture->start();
            co_await start;
        }
    } catch (...) {
        failed = true;
    }
    // The error text is shown only for the current recording; an overtaken one fails silently.
    if (failed && guard && generation == _generation) {
        _message = QStringLiteral("无法准备录音，请重试");
        Q_EMIT changed();
    }
}

QCoro::Task<> VoiceComposerModel::previewTask() {
    // _previewBusy makes a second tap while a preview task runs a no-op.
    if (!_capture || !_capture->result() || _previewBusy) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    // Reads the generation without bumping it, so previewing never overtakes a recording.
    const std::uint64_t generation = _generation;
    _previewBusy = true;
    _message.reset();
    Q_EMIT changed();
    bool failed = false;
    try {
        // Toggles: a tap while playing stops the preview. A VoiceCancelled from the interrupted
        // play is expected and sets no error.
        if (_player->playing()) {
            QCoro::Task<> stop = _player->stop();
            co_await stop;
        } else {
            const ByteView result = *_capture->result();
            QCoro::Task<> play = _player->play(result);
            co_await play;
            // The preview counts only if the played buffer is still the capture's result when
            // playback ends.
            if (guard && generation == _generation && sameResult(result)) {
                _previewed = true;
            }
        }
    } catch (const VoiceCancelled&) {
    } catch (...) {
        failed = true;
    }
    // If the model is gone nothing is touched. Otherwise _previewBusy is cleared even when the
    // generation moved on, so the button recovers.
    if (!guard) {
        co_return;
    }
    if (failed) {
        _message = QStringLiteral("无法播放预览，请重试");
    }
    _previewBusy = false;
    Q_EMIT changed();
}

QCoro::Task<> VoiceComposerModel::sendTask() {
    if (!_capture || !_previewed || !_capture->result() || _sending) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    const std::uint64_t generation = _generation;
    const ByteView result = *_capture->result();
    // The send callback gets its own SecretBytes copy, so the capture's buffer and the sent bytes
    // have separate lifetimes.
    auto copy = std::make_shared<SecretBytes>(result);
    _sending = true;
    _message.reset();
    Q_EMIT changed();
    std::exception_ptr failure;
    bool sent = false;
    try {
        QCoro::Task<> stop = _player->stop();
        co_await stop;
        // Re-checked after awaiting the stop: if the recording changed meanwhile, nothing is sent,
        // `sent` stays false and the sheet stays open.
        if (guard && generation == _generation && sameResult(result)) {
            QCoro::Task<> task = _onSend(copy);
            co_await task;
            sent = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The copy is wiped in place, so whoever still holds it sees only zeros.
    wipe(copy->data(), copy->size());
    if (!guard) {
        co_return;
    }
    if (failure) {
        _message = voiceSendFailureText(failure);
    }
    _sending = false;
    Q_EMIT changed();
    // Close is requested only when _onSend completed without throwing.
    if (sent) {
        Q_EMIT closeRequested();
    }
}

void VoiceComposerModel::lifecycleChanged(LifecycleState state) {
    // Any state other than Resumed counts as leaving the foreground.
    if (state == LifecycleState::Resumed || !_capture) {
        return;
    }
    // The bump drops the outcomes of running record, preview and send checks, and the recording is
    // cancelled with the fixed text as its message.
    ++_generation;
    _previewed = false;
    // Stop errors are swallowed because no caller is waiting for them.
    spawn(VoiceDevices::stopQuietly(_player.get()));
    spawn(_capture->cancel(kLeftForeground.toStdString()));
    Q_EMIT changed();
}

} // namespace lumaret
