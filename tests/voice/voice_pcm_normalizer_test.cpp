/*
 * Drives VoicePcmNormalizer directly: each test configures channels, the PCM16 flag and the rate,
 * feeds byte chunks through add and checks the mono PCM16 each call returns, then calls finish.
 * The cases cover stereo downmixing with rounding, frames split across chunks, a partial frame
 * left at the end, refused formats, and channel changes reported after audio has flowed. A refusal
 * or a finish leaves the normalizer closed.
 */
#include "core/errors.h"
#include "voice/voice_pcm_normalizer.h"

#include "support/failure_message.h"
#include "voice_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaret {
namespace {

using test::pcm16;

// Expected when the channel count changes after audio, and when finish finds a partial frame held
// back.
constexpr const char* kChanged = "录音过程中输入格式发生变化，请重新录制";
constexpr const char* kIncomplete = "录音数据不完整，请重新录制";

// Joins the outputs of each add call, so split input can be compared with the whole-chunk result.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(VoicePcmNormalizer, TurnsChunksIntoMonoSamples) {
    struct Case {
        const char* name;
        int channels;
        std::vector<Bytes> chunks;
        Bytes mono;
    };
    // Each stereo pair is averaged, with halves rounded away from zero: 2001 / 2 = 1000.5 gives
    // 1001, -3 / 2 = -1.5 gives -2, and -1 / 2 = -0.5 gives -1; full-scale pairs stay at 32767 and
    // -32768.
    const Bytes stereo = pcm16({1000, 1001, -1, -2, 32767, 32767, -32768, -32768, 3, -4});
    const std::vector<Case> cases = {
        {"mono passes through", 1, {pcm16({1, -2, 32767, -32768})}, pcm16({1, -2, 32767, -32768})},
        {"stereo halves round away from zero", 2, {stereo}, pcm16({1001, -2, 32767, -32768, -1})},
        {"stereo frame split over three chunks",
         2,
         {Bytes(stereo.begin(), stereo.begin() + 1), Bytes(stereo.begin() + 1, stereo.begin() + 6),
          Bytes(stereo.begin() + 6, stereo.end())},
         pcm16({1001, -2, 32767, -32768, -1})},
        {"mono sample split over two chunks", 1, {Bytes{0x34}, Bytes{0x12, 0xff, 0xff}}, pcm16({0x1234, -1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoicePcmNormalizer normalizer;
        normalizer.configure(c.channels, true, 16000);
        std::vector<Bytes> outputs;
        for (const auto& chunk : c.chunks) {
            // Each add returns only samples whose frames are complete so far, and leftover bytes
            // wait for the next chunk; one byte, then five, then four of stereo yield nothing,
            // then one sample, then the rest.
            const SecretBytes mono = normalizer.add(chunk);
            outputs.emplace_back(mono.view().begin(), mono.view().end());
        }
        EXPECT_EQ(concat(outputs), c.mono);
        EXPECT_NO_THROW(normalizer.finish());
    }
}

TEST(VoicePcmNormalizer, AStereoChunkOfSixBytesKeepsTwoForLaterAndAnEndThereIsIncomplete) {
    VoicePcmNormalizer normalizer;
    normalizer.configure(2, true, 16000);
    // Six stereo bytes are one full 4-byte frame plus half a frame; only the full frame comes
    // back, as 1001.
    const SecretBytes first = normalizer.add(pcm16({1000, 1001, 7}));
    EXPECT_EQ(Bytes(first.view().begin(), first.view().end()), pcm16({1001}));
    // The two held bytes make finish fail as incomplete.
    EXPECT_EQ(test::failureMessage<FormatError>([&] { normalizer.finish(); }), kIncomplete);
    // Finished means closed: nothing more goes through.
    EXPECT_EQ(test::failureMessage<StateError>([&] { normalizer.add(pcm16({1})); }), "PCM normalizer closed");
}

TEST(VoicePcmNormalizer, RefusesFormatsItCannotUse) {
    struct Case {
        const char* name;
        int channelsBefore;
        bool audioBefore;
        int channels;
        bool pcm16;
        int rate;
        const char* message; // nullptr: accepted
    };
    // Only 16 kHz PCM16 with one or two channels is accepted. Before any audio the channel count
    // may change; after audio only the same count passes.
    const std::vector<Case> cases = {
        {"48 kHz", 1, false, 1, true, 48000, test::kUnsupportedRecording},
        {"three channels", 1, false, 3, true, 16000, test::kUnsupportedRecording},
        {"no channels", 1, false, 0, true, 16000, test::kUnsupportedRecording},
        {"8-bit or float", 1, false, 1, false, 16000, test::kUnsupportedRecording},
        {"stereo reported before audio", 1, false, 2, true, 16000, nullptr},
        {"same count after audio", 2, true, 2, true, 16000, nullptr},
        {"mono to stereo after audio", 1, true, 2, true, 16000, kChanged},
        {"stereo to mono after audio", 2, true, 1, true, 16000, kChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoicePcmNormalizer normalizer;
        normalizer.configure(c.channelsBefore, true, 16000);
        if (c.audioBefore) {
            // One silent frame at the earlier channel count marks audio as having arrived.
            normalizer.add(Bytes(2 * static_cast<std::size_t>(c.channelsBefore), 0));
        }
        const std::string message =
            test::failureMessage<FormatError>([&] { normalizer.configure(c.channels, c.pcm16, c.rate); });
        EXPECT_EQ(message, c.message ? c.message : test::kNoFailure);
        // A refusal closes the normaliser; an accepted report does not.
        EXPECT_EQ(normalizer.closed(), c.message != nullptr);
    }
}

} // namespace
} // namespace lumaret
