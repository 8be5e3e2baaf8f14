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
// consuming): its end is reported rather than waited for forever.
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

    auto sink = std::make_unique<QAudioSink>(device, format);
    const std::uint64_t play = ++_play;
    _completed = false;
    const qint64 samples = (file->size() - static_cast<qint64>(kVoiceWavHeaderBytes)) / 2;
    _durationUs = samples * 1000000 / kVoiceSampleRate;
    sink->start(file.get());
    if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
        sink->stop();
        throw Error(kCannotPlay);
    }
    _sink = std::move(sink);
    _file = std::move(file);
    _path = path;
    connect(_sink.get(), &QAudioSink::stateChanged, this,
            [this, play](QAudio::State) { stateChanged(play); });
    co_return;
}

void QtAudioOutput::stateChanged(std::uint64_t play) {
    // Signals of a sink that belongs to an earlier play never end the current one.
    if (play != _play || !_sink || _completed) {
        return;
    }
    const QAudio::State state = _sink->state();
    // A sink that stopped by itself (the output device went away) has ended.
    if (state == QAudio::StoppedState) {
        complete(play);
        return;
    }
    if (state != QAudio::IdleState || !_file || !_file->atEnd() || _playedOut.isActive()) {
        return;
    }
    // Everything is handed over; the server still plays what it buffered.
    _lastProcessedUs = -1;
    _pollsWithoutProgress = 0;
    _playedOut.start();
    checkPlayedOut();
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
    _playedOut.stop();
    if (_sink) {
        _sink->disconnect(this);
        _sink->stop();
        _sink.reset();
    }
    if (_file) {
        _file->close();
        _file.reset();
    }
    _path.clear();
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
