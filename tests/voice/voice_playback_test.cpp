/*
 * Tests VoicePlayback against a fake audio output. Each play writes the WAV into a fresh
 * owner-only folder under XDG_RUNTIME_DIR, or under a voice-playback folder in XDG_CACHE_HOME when
 * the runtime folder is unusable. That folder is gone once the sound ends, is stopped, fails or is
 * replaced by another play. The fixture points XDG_RUNTIME_DIR at a temporary folder and resets
 * the memo of the cleanup run around each test, so every test runs cleanupAbandonedFiles afresh.
 * The fake's completion callback, gate and onPlay hook let the tests reach the races between play,
 * stop, a late completion and a second instance.
 */
#include "core/errors.h"
#include "voice/unique_fd.h"
#include "voice/voice_dsp.h"
#include "voice/voice_playback.h"

#include "support/failure_message.h"
#include "support/task_helpers.h"
#include "voice_fakes.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using test::FakeAudioOutput;

// A valid changed-voice WAV of `samples` equal samples at 0.25, so the tests vary only its length:
// 1600 or 3200 here.
SecretBytes wavOf(std::size_t samples) {
    std::vector<float> values(samples, 0.25F);
    return encodeVoiceWav(values);
}

// Every test runs with its own runtime folder and a fresh memo of the cleanup run.
class VoicePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        // Kept so TearDown can restore it; an unset variable is saved as empty, and TearDown then
        // unsets it.
        _savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        runtime = _root.path().toStdString() + "/runtime";
        fs::create_directories(runtime);
        // Owner-only mode makes this folder one the playback accepts as private; the cache
        // fallback test shows what happens with wider modes.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // Without this reset, a cleanup already made by an earlier test would count as done, and
        // this test's folder would never be cleaned.
        VoicePlayback::forgetCleanupRunForTesting();
    }
    void TearDown() override {
        if (_savedRuntime.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", _savedRuntime.c_str(), 1);
        }
        // Reset again so a later test does not inherit a run made against this test's folder,
        // which is removed with _root.
        VoicePlayback::forgetCleanupRunForTesting();
    }

    // A playback on a fake player that the test keeps a handle of.
    std::unique_ptr<VoicePlayback> playback(std::shared_ptr<FakeAudioOutput>& output) {
        output = std::make_shared<FakeAudioOutput>();
        // The factory captures its own copy, so every output the playback asks for is the same
        // fake the test reaches through `output`.
        auto made = output;
        return std::make_unique<VoicePlayback>([made]() { return made; });
    }

    // Absolute path of this test's XDG_RUNTIME_DIR, inside _root.
    std::string runtime;

private:
    // Removed with all its contents when the fixture is destroyed.
    QTemporaryDir _root;
    std::string _savedRuntime;
};

TEST_F(VoicePlaybackTest, PlaysFromAPrivateFolderAndRemovesItWhenTheSoundEnds) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    int notifications = 0;
    // At least two signals are expected: one when the play starts and one when it ends.
    QObject::connect(player.get(), &VoicePlayer::changed, [&] { ++notifications; });
    const SecretBytes wav = wavOf(1600);
    test::runTask(player->play(wav));

    ASSERT_TRUE(player->playing());
    ASSERT_TRUE(player->folder());
    const std::string folder = *player->folder();
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(runtime));
    // rfind(prefix, 0) == 0 holds only when the name starts with the prefix.
    EXPECT_EQ(fs::path(folder).filename().string().rfind("tarnwick-voice-", 0), 0U);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_EQ(output->played, std::vector<std::string>{folder + "/changed.wav"});
    EXPECT_EQ(fs::file_size(folder + "/changed.wav"), wav.size());

    // A hard link outside the folder shows what the removal left in the file's blocks.
    const std::string witness = runtime + "/witness";
    // Made before the completion, so the file's data outlives the removal of the folder and can be
    // read afterwards.
    fs::create_hard_link(folder + "/changed.wav", witness);
    // Ends the fake's sound for the file it was given; the playback reacts asynchronously, hence
    // the waitUntil.
    output->completion(folder + "/changed.wav");
    ASSERT_TRUE(test::waitUntil([&] { return !player->playing(); }));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(player->folder());
    EXPECT_GE(notifications, 2);
    std::ifstream in(witness, std::ios::binary);
    const Bytes left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left.size(), wav.size());
    // The witness keeps the full length but only zero bytes, so the file was overwritten with
    // zeros before it was unlinked.
    EXPECT_TRUE(test::allZero(left));
}

TEST_F(VoicePlaybackTest, WithoutAPrivateRuntimeFolderPlaysFromAPrivateCacheFolderNeverTmp) {
    const fs::path root = fs::path(runtime).parent_path();
    const std::string cache = (root / "cache").string();
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const std::string saved = savedCache ? savedCache : "";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    // Runtime folders that others can read or change, or that are not this user's folder.
    auto folderWith = [&](const char* name, fs::perms mode) {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        fs::permissions(folder, mode);
        return folder.string();
    };
    // World-writable with the sticky bit set.
    const std::string shared = folderWith("shared", fs::perms::all | fs::perms::sticky_bit);
    // Another user's readable playback folder in it: removing it would fail every playback.
    fs::create_directories(fs::path(shared) / "tarnwick-voice-theirs");
    const std::string readable =
        folderWith("readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const std::string linked = (root / "linked").string();
    // A symlink counts as unusable even though it points at this test's private runtime folder.
    fs::create_directory_symlink(runtime, linked);
    const std::string foreign = folderWith("foreign", fs::perms::owner_all);
    // Giving the folder to another user needs privilege; when the call fails, that case is left
    // out.
    const bool canGiveAway = ::lchown(foreign.c_str(), 65534, 65534) == 0;

    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Case> cases{{"unset", std::nullopt},
                            {"relative", "relative/runtime"},
                            {"missing", (root / "missing").string()},
                            {"shared with the sticky bit", shared},
                            {"readable by others", readable},
                            {"a link to a private folder", linked}};
    if (canGiveAway) {
        cases.push_back({"another user's private folder", foreign});
    }
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        // Each case either sets the variable or unsets it.
        value ? ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
        // Reset so the cleanup runs again under each case's setting.
        VoicePlayback::forgetCleanupRunForTesting();
        std::shared_ptr<FakeAudioOutput> output;
        auto player = playback(output);
        test::runTask(player->play(wavOf(1600)));
        ASSERT_TRUE(player->folder());
        const fs::path parent = fs::path(*player->folder()).parent_path();
        // The prefix includes the trailing slash, so the parent must lie inside the cache folder,
        // not in a sibling whose name merely begins the same.
        EXPECT_EQ(parent.string().rfind(cache + "/", 0), 0U) << parent;
        EXPECT_EQ(parent.filename(), "voice-playback");
        EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
        // The stop removes this case's folder before the next case starts.
        test::runTask(player->stop());
    }
    EXPECT_TRUE(fs::exists(fs::path(shared) / "tarnwick-voice-theirs"));
    // Restores the caller's value, or unsets it when it was empty.
    saved.empty() ? ::unsetenv("XDG_CACHE_HOME") : ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

TEST_F(VoicePlaybackTest, ALateCompletionOfAnEarlierPlayDoesNotStopTheCurrentOne) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    test::runTask(player->play(wavOf(1600)));
    const std::string first = *player->folder();
    test::runTask(player->play(wavOf(3200)));
    const std::string second = *player->folder();
    // A second play replaces the first and removes the first one's folder.
    EXPECT_FALSE(fs::exists(first));

    // A completion for a file that is no longer the current one must not stop the current play.
    output->completion(first + "/changed.wav");
    // Runs any queued reaction to that completion before the checks.
    test::drainEvents();
    EXPECT_TRUE(player->playing());
    EXPECT_TRUE(fs::exists(second + "/changed.wav"));
}

TEST_F(VoicePlaybackTest, ASecondInstanceStopsTheFirstAndItsFolderIsGoneFirst) {
    std::shared_ptr<FakeAudioOutput> firstOutput;
    std::shared_ptr<FakeAudioOutput> secondOutput;
    auto first = playback(firstOutput);
    auto second = playback(secondOutput);
    test::runTask(first->play(wavOf(1600)));
    const std::string firstFolder = *first->folder();

    bool checkedAtSecondStart = false;
    // Checks, at the moment the second output starts, that the first playback has already stopped
    // and its folder is gone.
    secondOutput->onPlay = [&](const std::string&) {
        checkedAtSecondStart = true;
        EXPECT_FALSE(first->playing());
        EXPECT_FALSE(fs::exists(firstFolder));
    };
    // The second folder must not exist before the first one is gone.
    std::size_t foldersWhenSecondStarted = 0;
    // Wraps the first hook. Exactly one prefixed folder, the second's own, may exist when the
    // second output starts.
    secondOutput->onPlay = [&, check = secondOutput->onPlay](const std::string& path) {
        check(path);
        for (const auto& entry : fs::directory_iterator(runtime)) {
            foldersWhenSecondStarted +=
                entry.path().filename().string().rfind("tarnwick-voice-", 0) == 0 ? 1 : 0;
        }
    };
    test::runTask(second->play(wavOf(1600)));
    EXPECT_TRUE(checkedAtSecondStart);
    EXPECT_EQ(foldersWhenSecondStarted, 1U);
    EXPECT_TRUE(second->playing());
    EXPECT_FALSE(first->playing());
    // The first output received exactly one stop, which came from the second instance.
    EXPECT_EQ(firstOutput->stops, 1);
}

TEST_F(VoicePlaybackTest, StopDuringTheStartRemovesTheFolderAndThePlayIsCancelled) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    // The gate holds the fake's play open until resolved, so a stop can arrive while the start is
    // still pending.
    output->gate.emplace();
    std::string folderAtStart;
    output->onPlay = [&](const std::string& path) { folderAtStart = fs::path(path).parent_path().string(); };
    // Starts the play without waiting for it to finish.
    auto playing = test::start(player->play(wavOf(1600)));
    ASSERT_TRUE(test::waitUntil([&] { return !folderAtStart.empty(); }));
    EXPECT_TRUE(fs::exists(folderAtStart));

    // The stop is issued while the start is pending. After the gate opens, the play must fail with
    // VoiceCancelled, the stop must succeed, and the folder must be gone.
    auto stopped = test::start(player->stop());
    output->gate->resolve();
    ASSERT_TRUE(test::waitUntil([&] { return playing.isDone() && stopped.isDone(); }));
    EXPECT_TRUE(test::failureAs<VoiceCancelled>(playing));
    EXPECT_FALSE(stopped.hasFailed());
    EXPECT_FALSE(player->playing());
    EXPECT_FALSE(fs::exists(folderAtStart));
}

TEST_F(VoicePlaybackTest, RefusesAnInvalidWavWithoutTouchingAPlayingInstance) {
    std::shared_ptr<FakeAudioOutput> firstOutput;
    std::shared_ptr<FakeAudioOutput> secondOutput;
    auto first = playback(firstOutput);
    auto second = playback(secondOutput);
    test::runTask(first->play(wavOf(1600)));
    const std::string folder = *first->folder();

    SecretBytes truncated = wavOf(1600);
    // 45 bytes: a 44-byte header followed by a single byte, which is half a sample.
    const Bytes tooShort(truncated.view().begin(), truncated.view().begin() + 45);
    // kVoiceMaxWavBytes + 2 bytes with a valid header copied over the first 44 bytes: one 16-bit
    // sample past the limit.
    Bytes oversizeBytes(kVoiceMaxWavBytes + 2, 0);
    std::copy(truncated.view().begin(), truncated.view().begin() + 44, oversizeBytes.begin());
    const Bytes& oversize = oversizeBytes;
    // 23 samples built by test::pcm16 rather than by encodeVoiceWav.
    const Bytes notOurs =
        test::pcm16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23});
    for (const Bytes* wav : {&tooShort, &oversize, &notOurs}) {
        // Each refusal is a FormatError with this exact message, and the playing first instance
        // must be left alone.
        EXPECT_EQ(test::taskFailureMessage<FormatError>(second->play(*wav)), "无效的变声语音");
    }
    EXPECT_TRUE(first->playing());
    EXPECT_TRUE(fs::exists(folder + "/changed.wav"));
    // No refused WAV ever reached the second output.
    EXPECT_TRUE(secondOutput->played.empty());
}

TEST_F(VoicePlaybackTest, APlayerFailureRemovesTheFolderAndReachesTheCaller) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    // The fake's play throws this error after it records the path it was offered.
    output->playFailure = std::make_exception_ptr(Error("无法播放语音"));
    EXPECT_EQ(test::taskFailureMessage<Error>(player->play(wavOf(1600))), "无法播放语音");
    EXPECT_FALSE(player->playing());
    ASSERT_EQ(output->played.size(), 1U);
    // The file was offered once, and its folder was removed after the failure.
    EXPECT_FALSE(fs::exists(fs::path(output->played[0]).parent_path()));
}

TEST_F(VoicePlaybackTest, CleanupRemovesOnlyAbandonedPlaybackFolders) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    test::runTask(player->play(wavOf(1600)));
    const std::string active = *player->folder();

    const fs::path root(runtime);
    // Lies outside the runtime folder and is reachable from it only through the symlink made
    // below.
    const fs::path outside = fs::path(runtime).parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(root / "tarnwick-voice-old1");
    std::ofstream(root / "tarnwick-voice-old1" / "changed.wav") << "old";
    // A plain file carrying the prefix must stay: only folders are removed.
    std::ofstream(root / "tarnwick-voice-file") << "file";
    fs::create_directories(root / "other-folder");
    fs::create_directory_symlink(outside, root / "tarnwick-voice-link");
    // Another instance of the program sharing this runtime folder plays from a folder it locked.
    fs::create_directories(root / "tarnwick-voice-busy");
    std::ofstream(root / "tarnwick-voice-busy" / "changed.wav") << "playing elsewhere";
    const UniqueFd busy(::open((root / "tarnwick-voice-busy").c_str(), O_RDONLY | O_DIRECTORY));
    // An exclusive lock held on the folder marks it as in use by a live process; the cleanup must
    // skip it.
    ASSERT_EQ(::flock(busy.get(), LOCK_EX | LOCK_NB), 0);
    // And this playback's own folder is locked for the others: a second process cannot take it.
    const std::string tryLock = "flock --nonblock '" + active + "' true";
    EXPECT_NE(std::system(tryLock.c_str()), 0);

    // The earlier play already ran the cleanup; this reset makes the call below run it again.
    VoicePlayback::forgetCleanupRunForTesting();
    test::runTask(VoicePlayback::cleanupAbandonedFiles());
    EXPECT_TRUE(fs::exists(root / "tarnwick-voice-busy" / "changed.wav"));
    EXPECT_FALSE(fs::exists(root / "tarnwick-voice-old1"));
    EXPECT_TRUE(fs::exists(root / "tarnwick-voice-file"));
    EXPECT_TRUE(fs::exists(root / "other-folder"));
    // The link is neither followed nor removed, so keep.txt outside survives.
    EXPECT_TRUE(fs::is_symlink(root / "tarnwick-voice-link"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(active + "/changed.wav"));
    EXPECT_TRUE(player->playing());

    // A successful run is not repeated.
    fs::create_directories(root / "tarnwick-voice-old2");
    test::runTask(VoicePlayback::cleanupAbandonedFiles());
    EXPECT_TRUE(fs::exists(root / "tarnwick-voice-old2"));
}

TEST_F(VoicePlaybackTest, AFailedCleanupIsTriedAgainAndFailsThePlayThatAwaitsIt) {
    // Without a runtime folder the playback folders go to the cache, here below a plain file.
    const std::string blocked = runtime + "/not-a-folder";
    std::ofstream(blocked) << "x";
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const std::string saved = savedCache ? savedCache : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", (blocked + "/inside").c_str(), 1);
    EXPECT_THROW(test::runTask(VoicePlayback::cleanupAbandonedFiles()), std::system_error);
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    // A play waits for the failed cleanup and fails with the same error.
    EXPECT_THROW(test::runTask(player->play(wavOf(1600))), std::system_error);
    EXPECT_FALSE(player->playing());
    saved.empty() ? ::unsetenv("XDG_CACHE_HOME") : ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);

    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::create_directories(fs::path(runtime) / "tarnwick-voice-old");
    // A failed run is not memoized, so this call runs the cleanup again and now removes the old
    // folder.
    test::runTask(VoicePlayback::cleanupAbandonedFiles());
    EXPECT_FALSE(fs::exists(fs::path(runtime) / "tarnwick-voice-old"));
}

TEST_F(VoicePlaybackTest, DisposeStopsReleasesThePlayerAndRefusesLaterPlays) {
    std::shared_ptr<FakeAudioOutput> output;
    auto player = playback(output);
    test::runTask(player->play(wavOf(1600)));
    const std::string folder = *player->folder();
    int notifications = 0;
    // Connected after the play, so only signals caused by dispose are counted, and none are
    // expected.
    QObject::connect(player.get(), &VoicePlayer::changed, [&] { ++notifications; });
    player->dispose();
    ASSERT_TRUE(test::waitUntil([&] { return output->disposed; }));
    EXPECT_FALSE(fs::exists(folder));
    // The output's completion callback has been cleared.
    EXPECT_FALSE(output->completion);
    // Plays after dispose fail with VoiceCancelled.
    EXPECT_TRUE(test::runFailure<VoiceCancelled>(player->play(wavOf(1600))));
    EXPECT_EQ(notifications, 0);
}

} // namespace
} // namespace lumaret
