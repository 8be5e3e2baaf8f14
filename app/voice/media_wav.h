#pragma once

#include "core/bytes.h"

namespace lumaret {

// The media store's check of a changed voice, before it is encrypted and after a downloaded one
// is decrypted. Its size limit follows from the largest encrypted object the service accepts.
class MediaWav {
public:
    // Duration in ms (rounded up) of a WAV in the changed-voice layout; FormatError otherwise.
    static int durationMs(ByteView wav);
};

} // namespace lumaret
