#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <string>

namespace lumaret {

// The platform's audio player: plays a local file by path. It reports, once per play, that the
// sound of that file ended (with the file's path, so a late report of an earlier play can be
// told apart), and then releases its resources when asked to.
class PlatformAudioOutput {
public:
    using CompletionCallback = std::function<void(const std::string& path)>;

    virtual ~PlatformAudioOutput() = default;

    // Replaces the completion listener; an empty one ends the subscription.
    virtual void setCompletionCallback(CompletionCallback callback) = 0;
    virtual QCoro::Task<> setReleaseOnCompletion() = 0;
    // Completes once the sound has started.
    virtual QCoro::Task<> play(std::string path, std::string mediaType) = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace lumaret
