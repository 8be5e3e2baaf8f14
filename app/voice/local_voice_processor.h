#pragma once

#include "core/async/life_token.h"
#include "services/pending_result.h"
#include "voice/voice_processor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>

namespace lumaret {

// One reply of the voice worker: the WAV, or a text (a failure).
using VoiceWorkerReply = std::variant<SecretBytes, std::string>;

// The mailbox through which the worker thread answers. Replies are carried to the event loop's
// thread; once the port is closed, replies are dropped (and their bytes wiped) unread.
class VoiceWorkerPort : public std::enable_shared_from_this<VoiceWorkerPort> {
public:
    using Receiver = std::function<void(VoiceWorkerReply)>;

    // Set on the event loop's thread before the worker starts.
    void listen(Receiver receiver);
    // Any thread.
    void send(VoiceWorkerReply reply);
    // Event loop's thread.
    void close();

private:
    void deliver(std::shared_ptr<VoiceWorkerReply> reply);

    Receiver _receiver;
    bool _closed = false; // only touched on the event loop's thread
};

// What the worker is started with: the port for its reply (and for the report of a failure it
// did not handle), the recording it now owns, and the pitch shift.
struct VoiceWorkerRequest {
    std::shared_ptr<VoiceWorkerPort> port;
    SecretBytes pcm;
    double semitones = 0;
};

// The voice changer on a worker thread (from the application's thread pool). The job owns the
// recording it was given and everything it makes from it; it is never waited for: cancel() tells
// it to stop, closes its port so that a late reply is dropped, and fails the running call at once.
// The job checks the stop request before and after the transformation and then wipes what it holds.
class LocalVoiceProcessor final : public VoiceProcessor {
public:
    using Transform = std::function<SecretBytes(ByteView pcm, double semitones, std::stop_token stop)>;
    using ShiftSource = std::function<double()>;

    // Empty functions mean the real voice changer and a fresh secure random shift per call; tests
    // fix the shift or observe the worker through them.
    explicit LocalVoiceProcessor(ShiftSource shift = {}, Transform transform = {});
    ~LocalVoiceProcessor() override;

    QCoro::Task<SecretBytes> process(SecretBytes pcm) override;
    void cancel() override;

    // The worker's entry; runs on the worker thread.
    static void _transformInWorker(VoiceWorkerRequest request, const Transform& transform,
                                   std::stop_token stop);

private:
    QCoro::Task<SecretBytes> run(SecretBytes pcm);
    void kill();

    ShiftSource _shift;
    Transform _transform;
    std::unique_ptr<std::stop_source> _worker;
    std::shared_ptr<VoiceWorkerPort> _port;
    std::optional<PendingResult<SecretBytes>> _completer;
    std::uint64_t _generation = 0;
    LifeToken _life;
};

} // namespace lumaret
