#pragma once

#include <string>

namespace lumaret {

// Where a recording stands; the order is the order a capture moves through.
enum class VoiceCaptureState { idle, starting, recording, processing, ready };

// "VoiceCaptureState." followed by the state's name.
std::string toString(VoiceCaptureState state);

} // namespace lumaret
