#pragma once

#include "core/bytes.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace lumaret {

// A single-listener stream of audio byte chunks between a device and its reader, on the event
// loop's thread. Events that arrive before someone listens are kept (chunks as wiped-on-drop
// copies) and handed over when listening starts; afterwards they are delivered synchronously.
// A chunk handed to a listener is only borrowed: the producer zero-fills it after delivery.
class VoiceChunkStream {
public:
    struct Handlers {
        std::function<void(ByteView)> data;
        std::function<void(std::exception_ptr)> error;
        std::function<void()> end;
    };

    VoiceChunkStream() = default;
    VoiceChunkStream(const VoiceChunkStream&) = delete;
    VoiceChunkStream& operator=(const VoiceChunkStream&) = delete;

    // Starts delivery (once). Events kept so far are delivered before this returns.
    void listen(Handlers handlers);
    // The listener leaves: nothing more is delivered, kept chunks are wiped, and the producer's
    // cancel hook runs (once).
    void cancel();

    // Producer side. Calls after the stream ended or was cancelled are ignored.
    void add(ByteView chunk);
    void fail(std::exception_ptr error);
    void close();
    void onCancel(std::function<void()> hook) { _onCancel = std::move(hook); }

    // True once the stream ended, failed or was cancelled.
    bool finished() const noexcept { return _finished || _cancelled; }
    bool cancelled() const noexcept { return _cancelled; }

private:
    struct Kept {
        SecretBytes chunk;
        std::exception_ptr error;
        bool end = false;
    };
    void deliver(Kept event);

    std::optional<Handlers> _handlers;
    std::deque<Kept> _kept;
    std::function<void()> _onCancel;
    bool _finished = false;
    bool _cancelled = false;
};

using VoiceChunkStreamPtr = std::shared_ptr<VoiceChunkStream>;

} // namespace lumaret
