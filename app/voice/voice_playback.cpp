/*
 * Plays a WAV by writing it into a freshly made, locked folder and passing the file's path to a
 * platform output; the folder is removed, zero-filled first, when the sound stops, ends or fails.
 * play checks the WAV, raises the generation, asks the instance that owns the sound to stop, and
 * queues startTask on this instance's serial chain. stop and the completion callback queue _clean
 * on the same chain, so a start and a stop never interleave. The static _current names the one
 * instance allowed to sound, and _activeDirectories keeps folders in use out of the shared
 * abandoned-folder clean-up.
 */
#include "voice/voice_playback.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "voice/qt_audio_output.h"
#include "voice/voice_dsp.h"
#include "voice/voice_playback_files.h"
#include "voice/voice_tasks.h"

#include <utility>

namespace lumaret {

namespace files = voice_playback_files;

VoicePlayback* VoicePlayback::_current = nullptr;
std::set<std::string> VoicePlayback::_activeDirectories;
std::optional<Shared<void>> VoicePlayback::_cleanupRun;

// An empty factory falls back to a QtAudioOutput, built only when the first play needs a player.
VoicePlayback::VoicePlayback(OutputFactory makeOutput, QObject* parent)
    : VoicePlayer(parent), _makeOutput(makeOutput ? std::move(makeOutput) : OutputFactory([] {
          return std::shared_ptr<PlatformAudioOutput>(std::make_shared<QtAudioOutput>());
      })) {}

// The order matters: dispose runs while the guard is still alive, so its stop is queued.
// Invalidating then turns queued chain work and the completion callback into no-ops, so the folder
// has to be removed synchronously here.
VoicePlayback::~VoicePlayback() {
    dispose();
    _life.invalidate();
    if (_current == this) {
        _current = nullptr;
    }
    // Work still queued on the chain can no longer reach this object: the folder goes now.
    removeFolderNow();
}

void VoicePlayback::_changed() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

// For example, a play started with generation 3 fails here once stop or a newer play has raised
// _generation to 4.
void VoicePlayback::check(const LifeGuard& guard, std::uint64_t generation) const {
    if (!guard.alive() || _disposed || _generation != generation || _current != this) {
        throw VoiceCancelled();
    }
}

QCoro::Task<> VoicePlayback::play(ByteView wav) {
    try {
        // Used only as a check. A rejected WAV becomes a failed task and leaves _generation and
        // _current untouched.
        voiceWavDurationMs(wav);
    } catch (...) {
        return voice_detail::failedTask(std::current_exception());
    }
    const std::uint64_t generation = ++_generation;
    VoicePlayback* other = _current;
    // The other instance's stop starts now. startTask awaits it before writing, so the older
    // folder is gone first.
    Shared<void> otherStop(other != nullptr && other != this ? other->stop() : voice_detail::doneTask());
    _current = this;
    // Our own copy, wiped once it is on disk; the caller's bytes stay the caller's.
    auto copy = std::make_shared<SecretBytes>(wav);
    const auto guard = _life.guard();
    return _chain.run<void>([this, guard, copy, generation, otherStop]() {
        // Earlier work on the chain may have outlived this object.
        if (!guard.alive()) {
            return voice_detail::failedTask(std::make_exception_ptr(VoiceCancelled()));
        }
        return startTask(copy, generation, otherStop);
    });
}

QCoro::Task<> VoicePlayback::waitQuietly(Shared<void> stop) {
    try {
        co_await stop;
    } catch (...) {
        // The other instance reports its own stop failure; this play goes on.
    }
}

QCoro::Task<> VoicePlayback::startTask(std::shared_ptr<SecretBytes> wav, std::uint64_t generation,
                                       Shared<void> otherStop) {
    const auto guard = _life.guard();
    co_await waitQuietly(otherStop);
    if (!guard.alive()) {
        throw VoiceCancelled();
    }
    // Stops any sound this instance still has and removes its previous folder, so it never holds
    // two.
    co_await _clean();

    std::exception_ptr failure;
    try {
        check(guard, generation);
        if (!_player) {
            _player = _makeOutput();
        }
        if (!_subscribed) {
            _subscribed = true;
            // Subscribed once per player. The guard drops completions that arrive after
            // destruction.
            _player->setCompletionCallback([this, guard](const std::string& path) {
                if (guard.alive()) {
                    onCompletion(path);
                }
            });
        }
        const std::string directory = files::temporaryDirectory();
        // The first play in the process scans for folders left behind; later plays share that
        // memoised run.
        co_await cleanupAbandonedFiles();
        check(guard, generation);
        files::createDirectory(directory);
        check(guard, generation);
        files::LockedFolder locked = files::createLockedFolder(directory, kFolderPrefix);
        const std::string folder = locked.path;
        _folder = folder;
        _folderLock = std::move(locked.lock);
        // Listed as well as locked, so this process's own abandoned-folder scan skips it.
        _activeDirectories.insert(folder);

        const std::string file = folder + "/" + kFileName;
        files::writeNewFile(file, wav->view());
        // Wiped as soon as it is on disk. The wipe after the catch covers failures that happen
        // before the write.
        wav->clear();
        check(guard, generation);
        const auto player = _player;
        co_await player->setReleaseOnCompletion();
        // Each await may have let a stop or a newer play in; check then throws into the clean-up
        // path.
        check(guard, generation);
        co_await player->play(file, "audio/wav");
        check(guard, generation);
        _playing = true;
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    wav->clear();
    if (failure) {
        // A failure from _clean is dropped so the original failure is the one rethrown.
        if (guard.alive()) {
            try {
                co_await _clean();
            } catch (...) {
                // The original failure is the one worth reporting.
            }
        }
        std::rethrow_exception(failure);
    }
}

void VoicePlayback::onCompletion(const std::string& path) {
    // Only the end of the file this instance plays now stops it.
    if (!_folder || path != *_folder + "/" + kFileName) {
        return;
    }
    spawn(stop(), [](std::exception_ptr) {});
}

QCoro::Task<> VoicePlayback::stop() {
    // Raising the generation makes a running startTask fail its next check. Queued on the chain,
    // this clean-up runs after a pending start and removes what that start made.
    ++_generation;
    if (_current == this) {
        _current = nullptr;
    }
    const auto guard = _life.guard();
    return _chain.run<void>([this, guard]() {
        if (!guard.alive()) {
            return voice_detail::doneTask();
        }
        return _clean();
    });
}

QCoro::Task<> VoicePlayback::_clean() {
    const auto guard = _life.guard();
    std::exception_ptr failure;
    if (const auto player = _player) {
        try {
            co_await player->stop();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // If the object died while the player was stopping, the folder is left to the destructor.
    if (!guard.alive()) {
        // The destructor removed the folder.
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    _playing = false;
    if (auto folder = std::exchange(_folder, std::nullopt)) {
        try {
            files::removeFolderWiped(*folder);
        } catch (...) {
            // The first failure wins. The folder is unlocked and unlisted even when removal fails,
            // so a later scan can take it.
            if (!failure) {
                failure = std::current_exception();
            }
        }
        _folderLock.reset();
        _activeDirectories.erase(*folder);
    }
    _changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void VoicePlayback::removeFolderNow() noexcept {
    // Synchronous and noexcept, for the destructor.
    if (auto folder = std::exchange(_folder, std::nullopt)) {
        try {
            files::removeFolderWiped(*folder);
        } catch (...) {
            // Left for the next run's cleanup.
        }
        _folderLock.reset();
        _activeDirectories.erase(*folder);
    }
    _playing = false;
}

void VoicePlayback::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    auto stopped = stop();
    // The player is passed along so it outlives this object until it is stopped and disposed.
    spawn(disposePlayerAfter(std::move(stopped), _player));
    disconnect(this, &VoicePlayer::changed, nullptr, nullptr);
}

QCoro::Task<> VoicePlayback::disposePlayerAfter(QCoro::Task<> stopped,
                                                std::shared_ptr<PlatformAudioOutput> player) {
    try {
        co_await std::move(stopped);
    } catch (...) {
    }
    if (!player) {
        co_return;
    }
    // The callback is cleared before dispose, so no completion reaches an instance that is gone.
    player->setCompletionCallback(nullptr);
    try {
        co_await player->dispose();
    } catch (...) {
        // Nothing is listening any more.
    }
}

QCoro::Task<> VoicePlayback::cleanupAbandonedFiles() {
    // A run that failed counts as none: the next call tries again.
    if (!_cleanupRun || _cleanupRun->hasFailed()) {
        _cleanupRun.emplace(runCleanup());
    }
    return _cleanupRun->wait();
}

QCoro::Task<> VoicePlayback::runCleanup() {
    const std::string directory = files::temporaryDirectory();
    co_await _removeAbandonedPlayback(directory);
}

QCoro::Task<> VoicePlayback::_removeAbandonedPlayback(std::string directory) {
    files::removeAbandoned(directory, kFolderPrefix, _activeDirectories);
    co_return;
}

void VoicePlayback::forgetCleanupRunForTesting() {
    _cleanupRun.reset();
}

} // namespace lumaret
