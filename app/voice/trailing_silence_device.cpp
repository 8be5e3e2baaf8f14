/*
 * Gives a sink the file's samples and then endless silence. Each read fills the whole request,
 * with what the file still has followed by zeros; after the first short read the file is closed
 * and every later read is all zeros.
 */
#include "voice/trailing_silence_device.h"

#include <cstring>

namespace lumaret {

TrailingSilenceDevice::TrailingSilenceDevice(std::unique_ptr<QFile> samples) : _samples(std::move(samples)) {
    // Unbuffered: what the sink asks for is read then, not ahead into a buffer of QIODevice's.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

TrailingSilenceDevice::~TrailingSilenceDevice() {
    close();
    if (_samples) {
        _samples->close();
    }
}

qint64 TrailingSilenceDevice::readData(char* data, qint64 maxSize) {
    if (maxSize <= 0) {
        return 0;
    }
    qint64 count = 0;
    if (!_samplesRead && _samples) {
        const qint64 read = _samples->read(data, maxSize);
        count = read > 0 ? read : 0;
        // A short read ends the samples. For example, a 4096-byte request with 1000 bytes left
        // gives 1000 sample bytes and 3096 zeros.
        if (count < maxSize) {
            _samplesRead = true;
            _samples->close();
        }
    }
    std::memset(data + count, 0, static_cast<std::size_t>(maxSize - count));
    // Returning the full size means the sink never sees its source run dry.
    return maxSize;
}

qint64 TrailingSilenceDevice::writeData(const char*, qint64) {
    return -1;
}

} // namespace lumaret
