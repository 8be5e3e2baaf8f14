#pragma once

#include "engine/app_lifecycle.h"
#include "voice/voice_capture.h"
#include "voice/voice_player.h"

#include <functional>
#include <memory>

namespace lumaret {

// The audio parts the voice views build for themselves: the system's microphone, voice changer
// and speaker unless a test put fakes in. `lifecycle`, when set, replaces the controller's.
struct VoiceDevices {
    std::function<std::unique_ptr<VoiceCapture>()> makeCapture;
    std::function<std::unique_ptr<VoicePlayer>()> makePlayer;
    std::shared_ptr<AppLifecycle> lifecycle;

    // Views created afterwards use `devices`; empty members take the real parts.
    static void set(VoiceDevices devices);
    static std::unique_ptr<VoiceCapture> capture();
    static std::unique_ptr<VoicePlayer> player();
    static std::shared_ptr<AppLifecycle> lifecycleOverride();

    // Stops a player when the application leaves the foreground; a player that cannot stop has
    // nothing left to play either, so its failure is dropped.
    static QCoro::Task<> stopQuietly(VoicePlayer* player);
};

} // namespace lumaret
