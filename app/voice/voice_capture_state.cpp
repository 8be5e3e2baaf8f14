/*
 * Maps each capture state to the text "VoiceCaptureState." followed by its enumerator name.
 */
#include "voice/voice_capture_state.h"

namespace lumaret {

std::string toString(VoiceCaptureState state) {
    switch (state) {
    case VoiceCaptureState::idle:
        return "VoiceCaptureState.idle";
    case VoiceCaptureState::starting:
        return "VoiceCaptureState.starting";
    case VoiceCaptureState::recording:
        return "VoiceCaptureState.recording";
    case VoiceCaptureState::processing:
        return "VoiceCaptureState.processing";
    case VoiceCaptureState::ready:
        return "VoiceCaptureState.ready";
    }
    // Reached only by a value cast from outside the five enumerators, since each of them returns
    // inside the switch.
    return "VoiceCaptureState.unknown";
}

} // namespace lumaret
