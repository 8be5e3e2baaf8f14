/*
 * Holds one process-wide VoiceDevices in a function-local static. set replaces it, and capture,
 * player and lifecycleOverride read it on each call, using a factory when one is set and the
 * default classes otherwise.
 */
#include "ui/voice_devices.h"

#include "voice/voice_playback.h"

namespace lumaret {

namespace {

VoiceDevices& slot() {
    static VoiceDevices devices;
    return devices;
}

} // namespace

void VoiceDevices::set(VoiceDevices devices) {
    slot() = std::move(devices);
}

std::unique_ptr<VoiceCapture> VoiceDevices::capture() {
    return slot().makeCapture ? slot().makeCapture() : std::make_unique<VoiceCapture>();
}

std::unique_ptr<VoicePlayer> VoiceDevices::player() {
    return slot().makePlayer ? slot().makePlayer() : std::make_unique<VoicePlayback>();
}

std::shared_ptr<AppLifecycle> VoiceDevices::lifecycleOverride() {
    return slot().lifecycle;
}

QCoro::Task<> VoiceDevices::stopQuietly(VoicePlayer* player) {
    try {
        // Any exception from stop is swallowed.
        QCoro::Task<> task = player->stop();
        co_await task;
    } catch (...) {
    }
}

} // namespace lumaret
