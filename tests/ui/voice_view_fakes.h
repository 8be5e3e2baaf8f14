#pragma once

#include "engine/app_lifecycle.h"
#include "services/pending_result.h"
#include "ui/voice_devices.h"
#include "voice/voice_capture.h"
#include "voice/voice_playback.h"
#include "voice/voice_processor.h"
#include "voice/wav_header.h"

#include "support/fake_time.h"
#include "support/task_helpers.h"
#include "support/test_https_server.h"
#include "voice/voice_fakes.h"

#include <functional>
#include <memory>
#include <vector>

namespace lumaret::test {

// A voice changer that answers at once: the recording itself under a WAV header.
class WavProcessor final : public VoiceProcessor {
public:
    QCoro::Task<SecretBytes> process(SecretBytes pcm) override {
        SecretBytes wav(44 + pcm.size());
        writeVoiceWavHeader(wav.data(), pcm.size() / 2);
        std::copy(pcm.data(), pcm.data() + pcm.size(), wav.data() + 44);
        co_return wav;
    }
    void cancel() override {}
};

// The audio parts of the voice views on fakes: microphones the test feeds, an instant voice
// changer, speakers that start at once, fake timers and a lifecycle the test reports into.
struct VoiceRig {
    FakeTime time;
    // The voice changer each new capture gets; an instant one unless a test puts its own in.
    std::function<std::shared_ptr<VoiceProcessor>()> processor = [] {
        return std::make_shared<WavProcessor>();
    };
    std::shared_ptr<AppLifecycle> lifecycle = std::make_shared<AppLifecycle>();
    std::vector<std::shared_ptr<FakeRecorder>> recorders;
    std::vector<std::shared_ptr<FakeAudioOutput>> outputs;

    std::unique_ptr<VoiceCapture> capture() {
        recorders.push_back(std::make_shared<FakeRecorder>());
        return std::make_unique<VoiceCapture>(
            recorders.back(), processor(), std::shared_ptr<TimerFactory>(&time.timers, [](TimerFactory*) {}));
    }
    std::unique_ptr<VoicePlayer> player() {
        outputs.push_back(std::make_shared<FakeAudioOutput>());
        std::shared_ptr<FakeAudioOutput> output = outputs.back();
        return std::make_unique<VoicePlayback>([output] { return output; });
    }
    // Views built from now on take their parts from this rig.
    void install() {
        VoiceDevices::set({[this] { return capture(); }, [this] { return player(); }, lifecycle});
    }

    // Half a second of sound into the newest microphone.
    void speak() { recorders.back()->stream->add(Bytes(16000, 0x11)); }
};

} // namespace lumaret::test
