#pragma once

#include "core/async/life_token.h"
#include "core/async/serial_chain.h"
#include "core/async/shared.h"
#include "voice/platform_audio_output.h"
#include "voice/unique_fd.h"
#include "voice/voice_player.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace lumaret {

// Plays one decrypted changed voice. The player only plays files, so each playback writes its
// WAV as "changed.wav" into a fresh private folder "tarnwick-voice-XXXXXX" and removes it (the
// file zero-filled first) as soon as the sound stops, ends or fails. Only one playback sounds
// in the whole application: a new play first waits for the other instance's stop, so two sounds
// never overlap and the older folder is gone before the newer one is written.
//
// Lives on the event loop's thread. This instance's starts and stops run one after another;
// a start re-checks generation, disposal and ownership of the sound after every wait.
class VoicePlayback final : public VoicePlayer {
    Q_OBJECT

public:
    using OutputFactory = std::function<std::shared_ptr<PlatformAudioOutput>()>;

    static constexpr const char* kFolderPrefix = "tarnwick-voice-";
    static constexpr const char* kFileName = "changed.wav";

    // `makeOutput` builds the platform player on first use; empty means the system's output.
    explicit VoicePlayback(OutputFactory makeOutput = {}, QObject* parent = nullptr);
    ~VoicePlayback() override;

    bool playing() const override { return _playing; }
    QCoro::Task<> play(ByteView wav) override;
    QCoro::Task<> stop() override;
    void dispose() override;

    // The memoised removal of playback folders an earlier run left behind. A run that failed
    // is tried again by the next call.
    static QCoro::Task<> cleanupAbandonedFiles();

    // The folder of the playback in progress.
    const std::optional<std::string>& folder() const noexcept { return _folder; }

    // Forgets the memoised cleanup run, so that a test can run it again.
    static void forgetCleanupRunForTesting();

private:
    QCoro::Task<> startTask(std::shared_ptr<SecretBytes> wav, std::uint64_t generation,
                            Shared<void> otherStop);
    QCoro::Task<> _clean();
    void _changed();
    // Raises VoiceCancelled unless this play (generation `generation`) may still go on.
    void check(const LifeGuard& guard, std::uint64_t generation) const;
    void onCompletion(const std::string& path);
    void removeFolderNow() noexcept;

    static QCoro::Task<> runCleanup();
    static QCoro::Task<> _removeAbandonedPlayback(std::string directory);
    static QCoro::Task<> waitQuietly(Shared<void> stop);
    static QCoro::Task<> disposePlayerAfter(QCoro::Task<> stopped,
                                            std::shared_ptr<PlatformAudioOutput> player);

    static VoicePlayback* _current;
    static std::set<std::string> _activeDirectories;
    static std::optional<Shared<void>> _cleanupRun;

    OutputFactory _makeOutput;
    std::shared_ptr<PlatformAudioOutput> _player;
    bool _subscribed = false;
    bool _playing = false;
    std::optional<std::string> _folder;
    UniqueFd _folderLock{-1}; // marks _folder in use for other instances' clean-up
    bool _disposed = false;
    std::uint64_t _generation = 0;
    SerialChain _chain;
    LifeToken _life;
};

} // namespace lumaret
