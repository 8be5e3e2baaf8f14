#pragma once

#include "voice/voice_chunk_stream.h"

#include <QCoro/QCoroTask>

namespace lumaret {

// The microphone as the capture sees it: whole 16-bit little-endian mono samples at 16 kHz.
class VoiceRecorder {
public:
    virtual ~VoiceRecorder() = default;

    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts recording; the stream ends when the recording stops, fails on a device or format
    // error, and ends quietly once a later start, cancel or dispose superseded it.
    virtual QCoro::Task<VoiceChunkStreamPtr> start() = 0;
    // Completes once the stream has delivered what was recorded up to the call (and nothing after).
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> cancel() = 0;
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace lumaret
