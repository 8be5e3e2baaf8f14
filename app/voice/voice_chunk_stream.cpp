/*
 * Implements a single-listener chunk stream. Events are kept until listen() is called, replayed in
 * order, and after that producer calls go straight to the handlers. An error or an end is
 * terminal: it sets _finished, and delivering it drops the handlers, so nothing more reaches the
 * listener. cancel() is the listener's exit and fires the producer's hook once.
 */
#include "voice/voice_chunk_stream.h"

#include <utility>

namespace lumaret {

void VoiceChunkStream::listen(Handlers handlers) {
    // A second listen, or one after cancel, is ignored and the first handlers stay.
    if (_handlers || _cancelled) {
        return;
    }
    _handlers = std::move(handlers);
    // _cancelled is re-checked because a handler may cancel mid-replay, which also clears _kept.
    while (!_kept.empty() && !_cancelled) {
        Kept event = std::move(_kept.front());
        _kept.pop_front();
        deliver(std::move(event));
    }
}

void VoiceChunkStream::cancel() {
    if (_cancelled) {
        return;
    }
    _cancelled = true;
    _kept.clear(); // SecretBytes wipe themselves
    _handlers.reset();
    if (auto hook = std::exchange(_onCancel, nullptr)) {
        hook();
    }
}

void VoiceChunkStream::add(ByteView chunk) {
    if (_finished || _cancelled || chunk.empty()) {
        return;
    }
    if (!_handlers) {
        // Before anyone listens, each chunk is copied, since the producer's bytes are only lent
        // for the call.
        _kept.push_back(Kept{SecretBytes(chunk), nullptr, false});
        return;
    }
    // Copied so that a listener that cancels from inside its handler cannot destroy the callable
    // that is running.
    auto data = _handlers->data;
    if (data) {
        data(chunk);
    }
}

void VoiceChunkStream::fail(std::exception_ptr error) {
    if (_finished || _cancelled) {
        return;
    }
    _finished = true;
    if (!_handlers) {
        _kept.push_back(Kept{SecretBytes(), std::move(error), false});
        return;
    }
    deliver(Kept{SecretBytes(), std::move(error), false});
}

void VoiceChunkStream::close() {
    if (_finished || _cancelled) {
        return;
    }
    _finished = true;
    if (!_handlers) {
        _kept.push_back(Kept{SecretBytes(), nullptr, true});
        return;
    }
    deliver(Kept{SecretBytes(), nullptr, true});
}

void VoiceChunkStream::deliver(Kept event) {
    if (!_handlers) {
        return;
    }
    if (event.error) {
        auto handler = _handlers->error;
        // The handlers are reset before the call, so the handler's own code runs with none
        // installed.
        _handlers.reset(); // terminal: nothing follows an error
        if (handler) {
            handler(event.error);
        }
    } else if (event.end) {
        auto handler = _handlers->end;
        _handlers.reset();
        if (handler) {
            handler();
        }
    } else {
        auto handler = _handlers->data;
        if (handler) {
            handler(event.chunk.view());
        }
    }
}

} // namespace lumaret
