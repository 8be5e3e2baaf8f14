#pragma once

#include "core/bytes.h"

#include <QCoro/QCoroTask>

namespace lumaret {

// The voice changer as the capture sees it.
class VoiceProcessor {
public:
    virtual ~VoiceProcessor() = default;

    // The changed voice (WAV) of `pcm`, which the processor takes and wipes. A newer call or
    // cancel() fails a running call with VoiceCancelled.
    virtual QCoro::Task<SecretBytes> process(SecretBytes pcm) = 0;
    virtual void cancel() = 0;
};

} // namespace lumaret
