#pragma once

#include "core/errors.h"
#include "services/pending_result.h"
#include "ui/voice_view_fakes.h"

namespace lumaret::screenshots {

// A voice changer whose answer waits while it is held, so that the composer's busy face stays on
// screen long enough to be grabbed. Released (or never held), it answers like the instant fake.
class HeldVoiceProcessor final : public VoiceProcessor {
public:
    void hold() {
        if (!_gate) {
            _gate.emplace();
        }
    }
    void release() {
        if (_gate) {
            _gate->resolve();
            _gate.reset();
        }
    }

    QCoro::Task<SecretBytes> process(SecretBytes pcm) override {
        if (_gate) {
            // A copy of the handle: release() drops ours while this call still waits on it.
            const PendingResult<void> gate = *_gate;
            co_await gate;
        }
        test::WavProcessor instant;
        auto changing = instant.process(std::move(pcm));
        SecretBytes wav = co_await changing;
        co_return wav;
    }

    void cancel() override {
        if (_gate) {
            _gate->fail(VoiceCancelled());
            _gate.reset();
        }
    }

private:
    std::optional<PendingResult<void>> _gate;
};

} // namespace lumaret::screenshots
