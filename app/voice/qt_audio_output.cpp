#include "voice/qt_audio_output.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "voice/voice_dsp.h"
#include "voice/voice_tasks.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QFile>
#include <QMediaDevices>

namespace lumaret {

namespace {

constexpr const char* kCannotPlay = "无法播放语音，请检查音频输出设备";
constexpr int kPlayedOutPollMs = 20;
// A sink whose processed duration stands still this long plays nothing more (the server stopped
// consuming): its end is reported rather than waited for forever. The server always has something
// to consume (silence follows the samples), so only a server that stopped stands still.
constexpr int kStalledPolls = 5000 / kPlayedOutPollMs;
// Sample durations are rounded to whole microseconds on both sides.
constexpr qint64 kRoundingUs = 1000;

} // namespace

QtAudioOutput::QtAudioOutput() {
    _playedOut.setInterval(kPlayedOutPollMs);
    connect(&_playedOut, &QTimer::timeout, this, &QtAudioOutput::checkPlayedOut);
}

QtAudioOutput::~QtAudioOutput() {
    _life.invalidate();
    release();
}

void QtAudioOutput::setCompletionCallback(CompletionCallback callback) {
    _completion = std::move(callback);
}

QCoro::Task<> QtAudioOutput::setReleaseOnCompletion() {
    _releaseOnCompletion = true;
    co_return;
}

QCoro::Task<> QtAudioOutput::play(std::string path, std::string mediaType) {
    release();
    if (mediaType != "audio/wav") {
        throw Error(kCannotPlay);
    }
    auto file = std::make_unique<QFile>(QString::fromStdString(path));
    // Only the samples are handed to the sink: the header is the fixed changed-voice layout.
    if (!file->open(QIODevice::ReadOnly) || file->size() <= static_cast<qint64>(kVoiceWavHeaderBytes) ||
        !file->seek(static_cast<qint64>(kVoiceWavHeaderBytes))) {
        throw Error(kCannotPlay);
    }
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        throw Error(kCannotPlay);
    }
    QAudioFormat format;
    format.setSampleRate(kVoiceSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);

    const qint64 samples = (file->size() - static_cast<qint64>(kVoiceWavHeaderBytes)) / 2;
    auto source = std::make_unique<TrailingSilenceDevice>(std::move(file));
    auto sink = std::make_unique<QAudioSink>(device, format);
    const std::uint64_t play = ++_play;
    _completed = false;
    _durationUs = samples * 1000000 / kVoiceSampleRate;
    sink->start(source.get());
    if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
        sink->stop();
        throw Error(kCannotPlay);
    }
    _sink = std::move(sink);
    _device = std::move(source);
    _path = path;
    connect(_sink.get(), &QAudioSink::stateChanged, this,
            [this, play](QAudio::State) { stateChanged(play); });
    _lastProcessedUs = -1;
    _pollsWithoutProgress = 0;
    _playedOut.start();
    co_return;
}

void QtAudioOutput::stateChanged(std::uint64_t play) {
    // Signals of a sink that belongs to an earlier play never end the current one.
    if (play != _play || !_sink || _completed) {
        return;
    }
    // A sink that stopped by itself (the output device went away) has ended. An idle sink is
    // one the server ran dry for a moment (a loaded machine); it goes on with the next read.
    if (_sink->state() == QAudio::StoppedState) {
        complete(play);
    }
}

void QtAudioOutput::checkPlayedOut() {
    if (!_sink || _completed) {
        _playedOut.stop();
        return;
    }
    const std::uint64_t play = _play;
    const qint64 processed = _sink->processedUSecs();
    if (processed > _lastProcessedUs) {
        _lastProcessedUs = processed;
        _pollsWithoutProgress = 0;
    } else {
        ++_pollsWithoutProgress;
    }
    if (processed + kRoundingUs >= _durationUs || _pollsWithoutProgress >= kStalledPolls) {
        complete(play);
    }
}

void QtAudioOutput::complete(std::uint64_t play) {
    _completed = true;
    _playedOut.stop();
    const std::string path = _path;
    if (_releaseOnCompletion) {
        spawn(releaseLater(play));
    }
    if (auto completion = _completion) {
        completion(path);
    }
}

void QtAudioOutput::release() {
    // Qt 6.4's sink runs the event loop in its destructor, and a play started from there installs
    // a sink, device and path of its own: only what this release took is destroyed here.
    auto sink = std::move(_sink);
    auto device = std::move(_device);
    _path.clear();
    _playedOut.stop();
    if (sink) {
        sink->disconnect(this);
        sink->stop();
        sink.reset();
    }
    // After the sink, which reads from it until it is gone.
    device.reset();
}

QCoro::Task<> QtAudioOutput::releaseLater(std::uint64_t play) {
    // The sink is not destroyed from inside its own signal.
    const auto guard = _life.guard();
    co_await voice_detail::nextEventLoopTurn();
    if (guard.alive() && play == _play) {
        release();
    }
}

QCoro::Task<> QtAudioOutput::stop() {
    ++_play;
    _playedOut.stop();
    if (_sink) {
        _sink->disconnect(this);
    }
    const auto guard = _life.guard();
    const std::uint64_t play = _play;
    co_await voice_detail::nextEventLoopTurn();
    if (guard.alive() && play == _play) {
        release();
    }
}

QCoro::Task<> QtAudioOutput::dispose() {
    _completion = nullptr;
    co_await stop();
}

} // namespace lumaret
