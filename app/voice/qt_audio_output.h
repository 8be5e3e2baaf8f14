#pragma once

#include "core/async/life_token.h"
#include "voice/platform_audio_output.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

class QAudioSink;
class QFile;

namespace lumaret {

// The system's default audio output through Qt Multimedia's QAudioSink (PulseAudio). It plays
// the samples of a changed-voice WAV file (16 kHz mono PCM16 after the 44-byte header), reading
// them from the file as the sound goes. The sink turns idle once the file is read to its end,
// while the sound server still holds the last part of it; the end is reported only when the
// sink's processed duration has caught up with the file's, so a release never cuts the tail.
// Lives on the event loop's thread.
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
    std::unique_ptr<QFile> _file;
    std::string _path;
    qint64 _durationUs = 0; // of the samples in the file
    QTimer _playedOut;      // polls the processed duration once the file is read
    qint64 _lastProcessedUs = 0;
    int _pollsWithoutProgress = 0;
    std::uint64_t _play = 0; // the play the sink belongs to
    bool _completed = false;
    LifeToken _life;
};

} // namespace lumaret
