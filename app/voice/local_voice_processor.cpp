#include "voice/local_voice_processor.h"

#include "core/errors.h"
#include "voice/voice_dsp.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <utility>

namespace lumaret {

namespace {

constexpr const char* kWorkerFailed = "变声处理失败，请重新录制";

} // namespace

void VoiceWorkerPort::listen(Receiver receiver) {
    _receiver = std::move(receiver);
}

void VoiceWorkerPort::send(VoiceWorkerReply reply) {
    // std::function needs a copyable callable: the reply travels in a shared box and is wiped
    // with it wherever the last reference goes.
    auto box = std::make_shared<VoiceWorkerReply>(std::move(reply));
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return; // the application is shutting down; nobody is left to answer
    }
    QMetaObject::invokeMethod(
        app, [self = shared_from_this(), box]() { self->deliver(box); }, Qt::QueuedConnection);
}

void VoiceWorkerPort::close() {
    _closed = true;
    _receiver = nullptr;
}

void VoiceWorkerPort::deliver(std::shared_ptr<VoiceWorkerReply> reply) {
    if (_closed || !_receiver) {
        return;
    }
    auto receiver = _receiver;
    receiver(std::move(*reply));
}

LocalVoiceProcessor::LocalVoiceProcessor(ShiftSource shift, Transform transform)
    : _shift(shift ? std::move(shift) : ShiftSource(&drawShift)),
      _transform(transform ? std::move(transform)
                           : Transform([](ByteView pcm, double semitones, std::stop_token) {
                                 return transformVoicePcm(pcm, semitones);
                             })) {}

LocalVoiceProcessor::~LocalVoiceProcessor() {
    _life.invalidate();
    cancel();
}

void LocalVoiceProcessor::_transformInWorker(VoiceWorkerRequest request, const Transform& transform,
                                             std::stop_token stop) {
    const auto port = std::move(request.port);
    SecretBytes pcm = std::move(request.pcm);
    try {
        if (stop.stop_requested()) {
            return; // `pcm` is wiped on the way out
        }
        SecretBytes wav = transform(pcm.view(), request.semitones, stop);
        pcm.clear();
        if (stop.stop_requested()) {
            return;
        }
        port->send(std::move(wav)); // the moved-from buffer is empty; the port's copy is wiped after use
    } catch (...) {
        pcm.clear();
        try {
            port->send(std::string(kWorkerFailed));
        } catch (...) {
            // Nobody can be told; the caller's time limit is the user's cancel.
        }
    }
}

QCoro::Task<SecretBytes> LocalVoiceProcessor::process(SecretBytes pcm) {
    return run(std::move(pcm));
}

QCoro::Task<SecretBytes> LocalVoiceProcessor::run(SecretBytes pcm) {
    cancel();
    const std::uint64_t generation = _generation;
    PendingResult<SecretBytes> completer;
    auto port = std::make_shared<VoiceWorkerPort>();
    _completer = completer;
    _port = port;

    port->listen([completer](VoiceWorkerReply reply) mutable {
        if (auto* wav = std::get_if<SecretBytes>(&reply)) {
            completer.resolve(std::move(*wav));
        } else {
            completer.fail(FormatError(kWorkerFailed));
        }
    });

    try {
        VoiceWorkerRequest request{port, SecretBytes(), _shift()};
        // The recording moves to the worker: the one copy of it now belongs to that thread.
        request.pcm = std::move(pcm);
        auto stop = std::make_unique<std::stop_source>();
        // A pooled thread: no thread start per recording, and its allocator arena is already warm.
        // The job owns the request; the pool needs a copyable callable, hence the shared box.
        auto job = std::make_shared<VoiceWorkerRequest>(std::move(request));
        QThreadPool::globalInstance()->start([job, transform = _transform, token = stop->get_token()]() {
            _transformInWorker(std::move(*job), transform, token);
        });
        // The job is queued once start() returned, so no newer call can have come in between; it
        // is kept as this call's worker.
        if (_generation == generation) {
            _worker = std::move(stop);
        } else {
            stop->request_stop();
        }
    } catch (...) {
        completer.fail(std::current_exception());
    }
    pcm.clear();

    const auto guard = _life.guard();
    std::exception_ptr failure;
    std::optional<SecretBytes> wav;
    try {
        wav.emplace(co_await completer);
    } catch (...) {
        failure = std::current_exception();
    }
    port->close();
    if (guard.alive() && _completer && *_completer == completer) {
        kill();
        _port.reset();
        _completer.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    SecretBytes result = std::move(*wav);
    co_return result;
}

void LocalVoiceProcessor::kill() {
    if (auto worker = std::exchange(_worker, nullptr)) {
        worker->request_stop();
    }
}

void LocalVoiceProcessor::cancel() {
    ++_generation;
    kill();
    if (auto port = std::exchange(_port, nullptr)) {
        port->close();
    }
    if (auto completer = std::exchange(_completer, std::nullopt)) {
        completer->fail(VoiceCancelled());
    }
}

} // namespace lumaret
