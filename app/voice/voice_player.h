#pragma once

#include "core/bytes.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace lumaret {

// What the voice bubble and the composer's preview see of a playback: an observable that plays
// one changed voice at a time.
class VoicePlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool playing() const = 0;
    // Completes once the sound has started. `wav` stays the caller's.
    virtual QCoro::Task<> play(ByteView wav) = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual void dispose() = 0;

Q_SIGNALS:
    void changed();
};

} // namespace lumaret
