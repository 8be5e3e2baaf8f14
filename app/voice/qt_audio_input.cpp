#include "voice/qt_audio_input.h"

#include "core/async/qt_timer_factory.h"
#include "core/async/spawn.h"
#include "core/errors.h"
#include "voice/voice_tasks.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

namespace lumaret {

namespace {

constexpr int kRouteCheckMs = 500;
// Short fragments, so that what is read follows what is recorded in small steps (Qt's own
// request is 50 ms).
constexpr qint64 kFragmentUs = 20000;

} // namespace

// Qt's PulseAudio input may delete its reading device when it is stopped; stopping from inside
// a delivery (a capture that cancels on a bad chunk) would pull the device out from under the
// read loop. Device changes are therefore made on a later turn of the event loop.

QtAudioInput::QtAudioInput()
    : _clock(std::make_shared<SystemClock>()), _timers(std::make_shared<QtTimerFactory>()),
      _devices(new QMediaDevices(this)), _routeCheck(new QTimer(this)) {
    connect(_devices, &QMediaDevices::audioInputsChanged, this, [this]() { inputsChanged(); });
    // Qt 6.4 on PulseAudio updates its device list when an input goes away but did not deliver
    // audioInputsChanged to us, and a stream whose source vanished just falls silent: the route
    // is therefore also checked every half second while recording.
    _routeCheck->setInterval(kRouteCheckMs);
    connect(_routeCheck, &QTimer::timeout, this, [this]() { inputsChanged(); });
}

QtAudioInput::~QtAudioInput() {
    // First, so that a waiting stop and the stream's cancel hook leave this object alone.
    _life.invalidate();
    release(nullptr);
}

QCoro::Task<bool> QtAudioInput::hasPermission() {
    co_return true;
}

void QtAudioInput::setConfigurationCallback(ConfigurationCallback callback) {
    _configuration = std::move(callback);
}

QCoro::Task<VoiceChunkStreamPtr> QtAudioInput::startStream(AudioInputRequest request) {
    release(nullptr);
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        throw Error("no audio input device");
    }
    QAudioFormat format;
    format.setSampleRate(request.sampleRate);
    format.setChannelCount(request.channels);
    format.setSampleFormat(QAudioFormat::Int16);

    auto source = std::make_unique<QAudioSource>(device, format);
    source->setBufferSize(format.bytesForDuration(kFragmentUs));
    QIODevice* io = source->start();
    if (io == nullptr || source->error() != QAudio::NoError || source->state() == QAudio::StoppedState) {
        source->stop();
        throw Error("audio input did not start");
    }
    auto stream = std::make_shared<VoiceChunkStream>();
    ++_recording;
    _source = std::move(source);
    _io = io;
    _device = device;
    _stream = stream;
    const QAudioFormat used = _source->format();
    QPointer<QIODevice> reading = io;
    QPointer<QAudioSource> recording = _source.get();
    _paced = std::make_shared<PacedInput>(
        [reading](std::uint8_t* into, std::size_t capacity) -> std::size_t {
            if (!reading) {
                return 0;
            }
            const qint64 count = reading->read(reinterpret_cast<char*>(into), static_cast<qint64>(capacity));
            return count > 0 ? static_cast<std::size_t>(count) : 0;
        },
        // The sound server's count of what the source has recorded for this stream, read or not.
        [recording, used]() -> std::size_t {
            if (!recording) {
                return 0;
            }
            const qint64 bytes = used.bytesForDuration(recording->processedUSecs());
            return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
        },
        stream, used.bytesPerFrame(), used.sampleRate(), _clock, _timers);
    // The recording's time runs from here: the source records from its start.
    _paced->start();
    connect(io, &QIODevice::readyRead, this, [this]() {
        if (_paced) {
            _paced->poll();
        }
    });
    // A listener that leaves ends a stop's drain at once: a cancel never waits for it.
    const auto guard = _life.guard();
    stream->onCancel([this, guard, paced = std::weak_ptr<PacedInput>(_paced)]() {
        if (const auto current = paced.lock(); guard.alive() && current) {
            current->abandon();
        }
    });
    _routeCheck->start();
    connect(_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State) { stateChanged(); });

    // Reported before any audio can be read: reading needs this thread's event loop.
    if (_configuration) {
        _configuration(AudioInputFormat{used.sampleFormat() == QAudioFormat::Int16, used.sampleRate(),
                                        used.channelCount()});
    }
    co_return stream;
}

void QtAudioInput::stateChanged() {
    if (!_source || !_stream) {
        return;
    }
    // A suspended input (the system took the device for a while) simply delivers nothing until
    // it resumes. A stop we did not ask for ends the recording.
    if (_source->state() != QAudio::StoppedState) {
        return;
    }
    const QAudio::Error error = _source->error();
    if (error != QAudio::NoError) {
        _stream->fail(std::make_exception_ptr(Error("audio input failed")));
    } else {
        _stream->close();
    }
    spawn(releaseLater());
}

void QtAudioInput::inputsChanged() {
    if (!_source || !_stream) {
        return;
    }
    // The recording follows the device it started on; when that device goes away or another
    // input becomes the default, the route changed and the recording stops.
    const QAudioDevice current = QMediaDevices::defaultAudioInput();
    if (current.isNull() || current.id() != _device.id()) {
        _stream->close();
        spawn(releaseLater());
    }
}

void QtAudioInput::release(std::exception_ptr error) {
    // Qt 6.4's source runs the event loop in its destructor, and a recording started from there
    // installs a source, stream and pacer of its own: only what this release took is ended here.
    auto paced = std::exchange(_paced, nullptr);
    auto source = std::move(_source);
    const QPointer<QIODevice> io = std::exchange(_io, nullptr);
    auto stream = std::exchange(_stream, nullptr);
    _routeCheck->stop();
    if (paced) {
        paced->abandon();
    }
    if (source) {
        source->disconnect(this);
        if (io) {
            io->disconnect(this);
        }
        source->stop();
        source.reset();
    }
    if (stream) {
        error ? stream->fail(error) : stream->close();
    }
}

QCoro::Task<> QtAudioInput::releaseLater() {
    // Detach from the device's signals now, release it once this delivery has unwound.
    if (_source) {
        _source->disconnect(this);
    }
    if (_io) {
        _io->disconnect(this);
    }
    co_await releaseOnNextTurn(_recording);
}

QCoro::Task<> QtAudioInput::releaseOnNextTurn(std::uint64_t recording) {
    const auto guard = _life.guard();
    co_await voice_detail::nextEventLoopTurn();
    // A recording started in the meantime is not this call's to end.
    if (guard.alive() && _recording == recording) {
        release(nullptr);
    }
}

QCoro::Task<> QtAudioInput::stop() {
    // The recording running now is the one to release, even if another starts during the drain.
    const std::uint64_t stopping = _recording;
    // Everything recorded up to this moment reaches the stream before it ends.
    if (auto paced = _paced) {
        const auto guard = _life.guard();
        co_await paced->stop();
        if (!guard.alive()) {
            co_return;
        }
    }
    co_await releaseOnNextTurn(stopping);
}

QCoro::Task<> QtAudioInput::cancel() {
    // Nothing more reaches the listener from here on, even before the device is released.
    if (auto paced = _paced) {
        paced->abandon();
    }
    if (auto stream = std::exchange(_stream, nullptr)) {
        stream->close();
    }
    co_await releaseOnNextTurn(_recording);
}

QCoro::Task<> QtAudioInput::dispose() {
    co_await cancel();
}

} // namespace lumaret
