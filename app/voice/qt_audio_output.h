#pragma once

#include "core/async/life_token.h"
#include "voice/platform_audio_output.h"
#include "voice/trailing_silence_device.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

class QAudioSink;

namespace lumaret {

// The system's default audio output through Qt Multimedia's QAudioSink (PulseAudio). It plays
// the samples of a changed-voice WAV file (16 kHz mono PCM16 after the 44-byte header), reading
// them from the file as the sound goes, and silence after them (TrailingSilenceDevice says why):
// the sink never runs out. The end is reported once the sink's processed duration has caught up
// with the file's, so a release never cuts the tail, and the sink is stopped and deleted while
// the sound server still holds silence. Lives on the event loop's thread.
class QtAudioOutput final : public QObject, public PlatformAudioOutput {
public:
    QtAudioOutput();
    ~QtAudioOutput() override;

    void setCompletionCallback(CompletionCallback callback) override;
    QCoro::Task<> setReleaseOnCompletion() override;
    QCoro::Task<> play(std::string path, std::string mediaType) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> dispose() override;

private:
    void stateChanged(std::uint64_t play);
    void checkPlayedOut();
    void complete(std::uint64_t play);
    void release();
    QCoro::Task<> releaseLater(std::uint64_t play);

    CompletionCallback _completion;
    bool _releaseOnCompletion = false;
    std::unique_ptr<QAudioSink> _sink;
    std::unique_ptr<TrailingSilenceDevice> _device; // what the sink reads; outlives it
    std::string _path;
    qint64 _durationUs = 0; // of the samples in the file
    QTimer _playedOut;      // polls the processed duration while playing
    qint64 _lastProcessedUs = 0;
    int _pollsWithoutProgress = 0;
    std::uint64_t _play = 0; // the play the sink belongs to
    bool _completed = false;
    LifeToken _life;
};

} // namespace lumaret
