#pragma once

#include <QFile>
#include <QIODevice>

#include <memory>

namespace lumaret {

// What a QAudioSink pulls a voice from: the samples of a changed-voice WAV file (after its fixed
// header), then silence for as long as it is read. It never reports its end, so the sink never
// sees a source that ran out: Qt 6.4's PulseAudio sink answers an exhausted source by asking the
// server to drain with a pointer to itself that stopping the sink does not withdraw, and a late
// reply then runs on a sink that has been deleted. The player ends a play by the sink's processed
// time instead and stops the sink while the server still holds silence.
//
// Read on the event loop's thread. The sink also asks atEnd() from the sound server's thread;
// that answer needs no state, so nothing is shared between the two.
class TrailingSilenceDevice final : public QIODevice {
public:
    // Takes an open file positioned at its first sample.
    explicit TrailingSilenceDevice(std::unique_ptr<QFile> samples);
    ~TrailingSilenceDevice() override;

    bool isSequential() const override { return true; }
    bool atEnd() const override { return false; }
    qint64 bytesAvailable() const override { return 0; }
    // True once every sample has been read (what follows is silence).
    bool samplesRead() const noexcept { return _samplesRead; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    std::unique_ptr<QFile> _samples;
    bool _samplesRead = false;
};

} // namespace lumaret
