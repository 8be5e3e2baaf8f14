/*
 * Tests MediaService, which turns a voice WAV into an AES-256-GCM object in a pending folder and
 * uploads it through a MediaTransferClient. Once the message is stored it moves the object to a
 * cache, and it loads a voice from pending, from the cache or from a download. FakeMediaClient
 * keeps uploads by media ID and lets a test edit replies or make calls fail. The tests check the
 * object's sizes and its binding to group and media ID, the refusal of a foreign server, and how
 * replies and local files are checked. They also cover the media ID format, the 64 MiB limits of
 * the pending and cache folders, and that file changes run one after another.
 */
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "support/failure_message.h"
#include "support/run_task.h"
#include "voice/media_files.h"
#include "voice/media_service.h"
#include "voice/voice_dsp.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace lumaret {
namespace {

namespace fs = std::filesystem;

// The server of the default client and group. A client that reports another server is refused.
constexpr const char* kServer = "https://relay.example";

// The service side of the media calls: keeps what was uploaded and serves it back by media ID
// (whatever the group), so a test can also ask for an object under another group.
class FakeMediaClient : public MediaTransferClient {
public:
    explicit FakeMediaClient(std::string server = kServer) : _server(std::move(server)) {}

    std::string server() const override { return _server; }

    // Counts and records the call before the failure check, so a failing upload is still seen. The
    // object is stored before editPutReply runs, so an edited reply still leaves a good copy to
    // download.
    QCoro::Task<Json> putMedia(std::string groupId, std::string mediaId, Json body) override {
        ++puts;
        lastPutPath = "/v1/groups/" + groupId + "/media/" + mediaId;
        lastPutBody = body;
        if (putFailure) {
            std::rethrow_exception(putFailure);
        }
        // size is the length of the decoded object, not of the WAV.
        const Bytes object = unb64(body["ciphertext"].get<std::string>());
        Json download = {{"v", 1},
                         {"mediaId", mediaId},
                         {"sha256", body["sha256"]},
                         {"size", object.size()},
                         {"ciphertext", body["ciphertext"]}};
        objects[mediaId] = download;
        Json reply = {{"v", 1}, {"mediaId", mediaId}, {"size", object.size()}, {"sha256", body["sha256"]}};
        if (editPutReply) {
            editPutReply(reply);
        }
        co_return reply;
    }

    // Looks up by media ID alone, so a test can fetch an object under another group. An unknown ID
    // fails like the service does, with code media_not_found and status 404.
    QCoro::Task<Json> getMedia(std::string groupId, std::string mediaId) override {
        ++gets;
        lastGetPath = "/v1/groups/" + groupId + "/media/" + mediaId;
        const auto it = objects.find(mediaId);
        if (it == objects.end()) {
            throw ApiException("语音已过期或暂时不可用", "media_not_found", 404);
        }
        Json reply = it->second;
        if (editGetReply) {
            editGetReply(reply);
        }
        co_return reply;
    }

    int puts = 0;
    int gets = 0;
    std::string lastPutPath;
    std::string lastGetPath;
    Json lastPutBody;
    std::map<std::string, Json> objects;
    std::exception_ptr putFailure;
    std::function<void(Json&)> editPutReply;
    std::function<void(Json&)> editGetReply;

private:
    std::string _server;
};

Group makeGroup(const std::string& groupId, const std::string& server = kServer) {
    Group group;
    group.groupId = groupId;
    group.server = server;
    group.name = "Test";
    group.ownerId = "owner";
    return group;
}

// A sawtooth from -0.25 to 0.24 that repeats every 50 samples. encodeVoiceWav gives 44 bytes of
// header and two bytes per sample, so 480000 samples make 960044 bytes.
SecretBytes makeWav(std::size_t samples) {
    std::vector<float> z(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        z[i] = static_cast<float>((i % 50) / 100.0 - 0.25);
    }
    return encodeVoiceWav(z);
}

template <class T> T run(QCoro::Task<T> task) {
    return test::runTask(std::move(task), 30000);
}

// A folder that does not exist gives an empty set, so a test can also show that a folder was never
// made.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A sparse file: counts its full size without using the disk.
void makeFile(const fs::path& path, std::uintmax_t size, std::int64_t modifiedSeconds = 0) {
    // Created empty and extended by resize_file, so its size counts without any data written. A
    // positive modifiedSeconds sets both the access and the modification time, which orders files
    // for the cache trim.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
    if (modifiedSeconds > 0) {
        const timeval times[2] = {{modifiedSeconds, 0}, {modifiedSeconds, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
}

void flipByte(const fs::path& path, std::size_t at) {
    Bytes bytes = readAll(path);
    // Flips the lowest bit, so a second flip at the same place restores the file.
    bytes[at] ^= 0x01;
    writeAll(path, bytes);
}

class MediaServiceTest : public ::testing::Test {
protected:
    fs::path base() const { return fs::path(_dir.path().toStdString()); }
    fs::path pending() const { return base() / "voice-v1" / "pending"; }
    fs::path cache() const { return base() / "voice-v1" / "cache"; }
    // Files are named by the hash of the group's storage ID, a dash and the media ID, so one media
    // ID under two groups gives two files.
    std::string fileName(const Group& group, const std::string& mediaId) const {
        return CryptoService().hash(asBytes(group.storageId())) + "-" + mediaId + ".bin";
    }

    // A fresh folder for each test, with the service rooted in it.
    QTemporaryDir _dir;
    MediaService media{_dir.path().toStdString()};
    std::shared_ptr<FakeMediaClient> client = std::make_shared<FakeMediaClient>();
    Group group = makeGroup("g-one");
};

TEST_F(MediaServiceTest, PreparesUploadsStoresAndLoadsAThirtySecondVoice) {
    // 480000 samples at two bytes each plus the 44-byte header. The attachment reports them as
    // 30000 ms.
    const SecretBytes wav = makeWav(480000);
    ASSERT_EQ(wav.size(), 960044u);
    const VoiceAttachment attachment = run(media.prepareVoice(group, wav));

    // The object is the WAV plus 16 bytes: 960044 + 16 = 960060.
    EXPECT_EQ(attachment.byteLength, 960060);
    EXPECT_EQ(attachment.durationMs, 30000);
    EXPECT_EQ(unb64(attachment.key).size(), 32u);
    EXPECT_EQ(unb64(attachment.nonce).size(), 12u);
    EXPECT_EQ(attachment.key, b64(unb64(attachment.key))); // unpadded URL-safe
    EXPECT_NO_THROW(VoiceAttachment::fromJson(attachment.toJson()));

    // The pending file is the object itself: AES-256-GCM bound to group and media ID.
    const fs::path pendingFile = pending() / fileName(group, attachment.mediaId);
    const Bytes object = readAll(pendingFile);
    EXPECT_EQ(object.size(), 960060u);
    EXPECT_EQ(CryptoService().hash(object), attachment.sha256);
    // The associated data joins a fixed label, the group ID and the media ID with newlines.
    // Opening the object with it gives back the WAV's full length.
    const std::string aad = "lumaret-voice-v1\ng-one\n" + attachment.mediaId;
    EXPECT_EQ(CryptoService::aesGcmOpen(unb64(attachment.key), unb64(attachment.nonce), object, asBytes(aad))
                  .view()
                  .size(),
              wav.size());
    // Each folder that exists is open to its owner only.
    for (const auto& folder : {base() / "voice-v1", pending(), cache()}) {
        if (fs::exists(folder)) {
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
        }
    }

    // Played back from pending, without the service.
    SecretBytes played = run(media.loadVoice(client, group, attachment));
    EXPECT_TRUE(std::equal(played.view().begin(), played.view().end(), wav.view().begin(), wav.view().end()));
    EXPECT_EQ(client->gets, 0);

    int guardRuns = 0;
    // The guard runs once before the upload, which sends exactly one put.
    run(media.ensureUploaded(client, group, attachment, [&] { ++guardRuns; }));
    EXPECT_EQ(guardRuns, 1);
    EXPECT_EQ(client->puts, 1);
    EXPECT_EQ(client->lastPutPath, "/v1/groups/g-one/media/" + attachment.mediaId);
    const Json& body = client->lastPutBody;
    // Only v, ciphertext and sha256 are sent. 960060 bytes in unpadded base64 are 320020 groups of
    // 4, which makes 1280080 characters.
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body["v"], 1);
    EXPECT_EQ(body["ciphertext"].get<std::string>().size(), 1280080u);
    EXPECT_EQ(body["ciphertext"], b64(object));
    EXPECT_EQ(body["sha256"], attachment.sha256);
    EXPECT_TRUE(fs::exists(pendingFile)) << "stays pending until the message is stored";

    // Once the message is stored, the object moves from pending to the cache unchanged.
    run(media.markMessageStored(group, attachment));
    EXPECT_FALSE(fs::exists(pendingFile));
    EXPECT_EQ(readAll(cache() / fileName(group, attachment.mediaId)), object);
    run(media.markMessageStored(group, attachment)); // nothing pending any more: only trims
    EXPECT_EQ(namesIn(cache()).size(), 1u);

    // Another device downloads it once and then plays its cached copy.
    QTemporaryDir otherDir;
    MediaService other(otherDir.path().toStdString());
    // A second service on an empty folder must download. It stores the object in its own cache and
    // plays it from there the next time.
    SecretBytes downloaded = run(other.loadVoice(client, group, attachment));
    EXPECT_TRUE(
        std::equal(downloaded.view().begin(), downloaded.view().end(), wav.view().begin(), wav.view().end()));
    EXPECT_EQ(client->gets, 1);
    EXPECT_EQ(client->lastGetPath, "/v1/groups/g-one/media/" + attachment.mediaId);
    const fs::path otherCache = fs::path(otherDir.path().toStdString()) / "voice-v1" / "cache";
    EXPECT_EQ(readAll(otherCache / fileName(group, attachment.mediaId)), object);
    run(other.loadVoice(client, group, attachment));
    EXPECT_EQ(client->gets, 1);
}

TEST_F(MediaServiceTest, RefusesAnotherServerBeforeTouchingTheDisk) {
    const auto foreign = std::make_shared<FakeMediaClient>("https://other.example");
    VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    // The folder is removed so that its absence after the calls shows neither call touched the
    // disk.
    fs::remove_all(base() / "voice-v1");
    int guardRuns = 0;
    EXPECT_EQ(test::taskFailureMessage<FormatError>(
                  media.ensureUploaded(foreign, group, attachment, [&] { ++guardRuns; })),
              "语音与当前服务不匹配");
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.loadVoice(foreign, group, attachment)),
              "语音与当前服务不匹配");
    // Refused before the guard and before any request.
    EXPECT_EQ(guardRuns, 0);
    EXPECT_EQ(foreign->puts + foreign->gets, 0);
    EXPECT_FALSE(fs::exists(base() / "voice-v1"));
}

TEST_F(MediaServiceTest, UploadNeedsALocalObjectAndAPassingGuard) {
    const VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    // A throwing guard stops the upload with the guard's own error.
    EXPECT_EQ(test::taskFailureMessage<StateError>(
                  media.ensureUploaded(client, group, attachment, [] { throw StateError("group closed"); })),
              "group closed");
    EXPECT_EQ(client->puts, 0);

    run(media.discardPrepared(group, attachment));
    EXPECT_TRUE(namesIn(pending()).empty());
    int guardRuns = 0;
    // With no local object, the upload fails before the guard runs.
    EXPECT_EQ(test::taskFailureMessage<FormatError>(
                  media.ensureUploaded(client, group, attachment, [&] { ++guardRuns; })),
              "找不到本机待发送语音，请重新录制");
    EXPECT_EQ(guardRuns, 0);
    EXPECT_EQ(client->puts, 0);
}

TEST_F(MediaServiceTest, ChecksTheUploadReply) {
    const VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    // The media ID in upper case, and the digest rewritten in the standard base64 alphabet with
    // padding, both used by the reply cases below.
    const std::string upper = QString::fromStdString(attachment.mediaId).toUpper().toStdString();
    const std::string padded = QString::fromStdString(attachment.sha256)
                                   .replace('-', '+')
                                   .replace('_', '/')
                                   .append('=')
                                   .toStdString();
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool accepted;
    };
    // A reply passes only with v as the integer 1, the exact media ID, the object's size as an
    // integer and the object's digest in either base64 form. A real size, a text v, the WAV's size
    // or an upper-case ID is refused.
    const Case cases[] = {
        {"as sent", [](Json&) {}, true},
        {"same digest, padded standard alphabet", [&](Json& r) { r["sha256"] = padded; }, true},
        {"size of the WAV", [](Json& r) { r["size"] = r["size"].get<int>() - 16; }, false},
        {"size as a real", [](Json& r) { r["size"] = r["size"].get<double>(); }, false},
        {"v 2", [](Json& r) { r["v"] = 2; }, false},
        {"v as text", [](Json& r) { r["v"] = "1"; }, false},
        {"media ID in another case", [&](Json& r) { r["mediaId"] = upper; }, false},
        {"other digest", [](Json& r) { r["sha256"] = b64(Bytes(32, 7)); }, false},
        {"digest missing", [](Json& r) { r.erase("sha256"); }, false},
        {"not an object", [](Json& r) { r = Json::array(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->editPutReply = c.edit;
        // Passed an empty guard.
        auto task = media.ensureUploaded(client, group, attachment, {});
        if (c.accepted) {
            EXPECT_NO_THROW(run(std::move(task)));
        } else {
            EXPECT_EQ(test::taskFailureMessage<FormatError>(std::move(task)), "服务返回了无效的语音上传结果");
        }
    }

    // Service failures reach the caller unchanged, code and status included.
    client->putFailure =
        std::make_exception_ptr(ApiException("群语音存储空间已满", "media_storage_full", 507));
    try {
        run(media.ensureUploaded(client, group, attachment, {}));
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "media_storage_full");
        EXPECT_EQ(error.status(), 507);
    }
}

TEST_F(MediaServiceTest, ChecksTheDownloadReply) {
    const SecretBytes wav = makeWav(2000);
    const VoiceAttachment attachment = run(media.prepareVoice(group, wav));
    run(media.ensureUploaded(client, group, attachment, {}));
    run(media.discardPrepared(group, attachment)); // nothing local: every load downloads

    const char* kInvalid = "服务返回了无效的语音文件";
    const char* kCorrupt = "语音校验失败，文件可能已损坏";
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* message; // nullptr: loads
    };
    // A wrong v, media ID, digest or size, or a ciphertext that is not text or is far too long,
    // makes the reply invalid. Bytes that do not match the digest, or fewer bytes than the size
    // claims, make it corrupt.
    const Case cases[] = {
        {"as stored", [](Json&) {}, nullptr},
        {"v 2", [](Json& r) { r["v"] = 2; }, kInvalid},
        {"other media ID", [](Json& r) { r["mediaId"] = "00000000-0000-4000-8000-000000000000"; }, kInvalid},
        {"other digest", [](Json& r) { r["sha256"] = b64(Bytes(32, 1)); }, kInvalid},
        {"other size", [](Json& r) { r["size"] = r["size"].get<int>() + 1; }, kInvalid},
        {"ciphertext a number", [](Json& r) { r["ciphertext"] = 12; }, kInvalid},
        {"ciphertext missing", [](Json& r) { r.erase("ciphertext"); }, kInvalid},
        {"ciphertext 1,398,103 characters", [](Json& r) { r["ciphertext"] = std::string(1398103, 'A'); },
         kInvalid},
        {"other bytes", [](Json& r) { r["ciphertext"] = b64(Bytes(r["size"].get<std::size_t>(), 9)); },
         kCorrupt},
        {"object cut short", [](Json& r) { r["ciphertext"] = b64(Bytes(40, 9)); }, kCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each time so every case downloads, and so a refused reply can be seen to leave
        // nothing cached.
        fs::remove_all(cache());
        client->editGetReply = c.edit;
        auto task = media.loadVoice(client, group, attachment);
        if (c.message == nullptr) {
            EXPECT_EQ(run(std::move(task)).size(), wav.size());
        } else {
            EXPECT_EQ(test::taskFailureMessage<FormatError>(std::move(task)), c.message);
            EXPECT_TRUE(namesIn(cache()).empty()) << "nothing cached from a refused reply";
        }
    }

    client->editGetReply = {};
    // With the object gone, the service's not-found failure reaches the caller.
    client->objects.clear();
    try {
        run(media.loadVoice(client, group, attachment));
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "media_not_found");
    }
}

TEST_F(MediaServiceTest, FlippedByteIsCaughtBeforeAnyRequest) {
    const VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(3000)));
    run(media.ensureUploaded(client, group, attachment, {}));
    const int putsBefore = client->puts;
    const fs::path pendingFile = pending() / fileName(group, attachment.mediaId);
    // Corrupts the pending object after it was uploaded.
    flipByte(pendingFile, 100);

    const char* kCorrupt = "语音校验失败，文件可能已损坏";
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.ensureUploaded(client, group, attachment, {})),
              kCorrupt);
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.loadVoice(client, group, attachment)), kCorrupt);
    // Both calls checked the local object first and sent no request.
    EXPECT_EQ(client->puts, putsBefore);
    EXPECT_EQ(client->gets, 0);
    EXPECT_TRUE(fs::exists(pendingFile)) << "a pending object is never dropped";

    // In the cache the damaged copy is refused for upload, and replaced by a download for playing.
    flipByte(pendingFile, 100);
    run(media.markMessageStored(group, attachment));
    const fs::path cacheFile = cache() / fileName(group, attachment.mediaId);
    const Bytes good = readAll(cacheFile);
    // Now the cached copy's last byte is damaged.
    flipByte(cacheFile, good.size() - 1);
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.ensureUploaded(client, group, attachment, {})),
              kCorrupt);
    EXPECT_EQ(client->puts, putsBefore);
    EXPECT_EQ(client->gets, 0);
    // Playing downloads a fresh copy, with 3000 samples giving a 6044-byte WAV, and rewrites the
    // cache with the good object.
    EXPECT_EQ(run(media.loadVoice(client, group, attachment)).size(), 6044u);
    EXPECT_EQ(client->gets, 1);
    EXPECT_EQ(readAll(cacheFile), good);
}

TEST_F(MediaServiceTest, ObjectIsBoundToItsGroupAndDuration) {
    const VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    run(media.ensureUploaded(client, group, attachment, {}));
    // Same media ID and key under another group ID, so only the associated data differs.
    const Group other = makeGroup("g-two");

    // Downloaded under another group: lengths and digest match, the associated data does not.
    EXPECT_EQ(test::taskFailureMessage<CryptoError>(media.loadVoice(client, other, attachment)),
              "密文认证失败");
    // The same from a local copy filed under the other group's name.
    fs::copy_file(pending() / fileName(group, attachment.mediaId),
                  pending() / fileName(other, attachment.mediaId));
    EXPECT_EQ(test::taskFailureMessage<CryptoError>(media.loadVoice(client, other, attachment)),
              "密文认证失败");
    // Only the first load downloaded. The second opened the copy filed under the other group's
    // name.
    EXPECT_EQ(client->gets, 1);

    VoiceAttachment wrongKey = attachment;
    wrongKey.key = b64(Bytes(32, 5));
    // A key of the right length but with other bytes fails the same authentication.
    EXPECT_EQ(test::taskFailureMessage<CryptoError>(media.loadVoice(client, group, wrongKey)),
              "密文认证失败");

    VoiceAttachment longer = attachment;
    longer.durationMs += 1;
    // The object opens, but its length no longer matches the claimed duration.
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.loadVoice(client, group, longer)),
              "语音时长校验失败");
}

TEST_F(MediaServiceTest, MediaIdMustBeAUuidVersion4) {
    VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    const std::string lower = attachment.mediaId;
    // discardPrepared does not refuse upper case, but the upper-case ID names another file, so the
    // lower-case object stays.
    attachment.mediaId = QString::fromStdString(lower).toUpper().toStdString();
    EXPECT_NO_THROW(run(media.discardPrepared(group, attachment)));
    EXPECT_TRUE(fs::exists(pending() / fileName(group, lower))) << "another name: the upper-case file";

    // Not a UUID, version 1, a variant nibble of c, a path and an empty ID are each refused by all
    // four calls.
    for (const std::string bad : {"not-a-uuid", "00000000-0000-1000-8000-000000000000",
                                  "00000000-0000-4000-c000-000000000000", "../../../../etc/passwd", ""}) {
        SCOPED_TRACE(bad);
        attachment.mediaId = bad;
        const char* kBad = "语音标识无效";
        EXPECT_EQ(test::taskFailureMessage<FormatError>(media.discardPrepared(group, attachment)), kBad);
        EXPECT_EQ(test::taskFailureMessage<FormatError>(media.markMessageStored(group, attachment)), kBad);
        EXPECT_EQ(test::taskFailureMessage<FormatError>(media.ensureUploaded(client, group, attachment, {})),
                  kBad);
        EXPECT_EQ(test::taskFailureMessage<FormatError>(media.loadVoice(client, group, attachment)), kBad);
    }
    // No bad ID reached the service.
    EXPECT_EQ(client->puts + client->gets, 0);
}

TEST_F(MediaServiceTest, PendingFolderRefusesObjectsBeyond64MiB) {
    fs::create_directories(pending());
    const fs::path filler = pending() / "filler.bin";
    // 67000000 plus the 108864-byte object is exactly 67108864, which is 64 MiB, so the object
    // just fits.
    makeFile(filler, 67000000);
    // A leftover temporary file, which the write removes and does not count.
    makeFile(pending() / ("stale.bin." + CryptoService().uuidV4() + ".part"), 5000000);
    // 54402 samples give 108804 bytes of audio. With 44 bytes of header and 16 more in the object,
    // that makes 108864.
    const SecretBytes wav = makeWav((108864 - 16 - 44) / 2); // a 108,864-byte object

    const VoiceAttachment fits = run(media.prepareVoice(group, wav));
    EXPECT_EQ(fits.byteLength, 108864);
    EXPECT_EQ(namesIn(pending()), (std::set<std::string>{"filler.bin", fileName(group, fits.mediaId)}))
        << "stale temporary files are removed, not counted";

    run(media.discardPrepared(group, fits));
    // One byte more puts the filler and the object at 67108865, over the limit, so the same voice
    // is refused and leaves no file.
    fs::resize_file(filler, 67000001);
    EXPECT_EQ(test::taskFailureMessage<FormatError>(media.prepareVoice(group, wav)),
              "本机待发送语音已满，请联网发送现有语音后重试");
    EXPECT_EQ(namesIn(pending()), std::set<std::string>{"filler.bin"});
}

TEST_F(MediaServiceTest, WriteChainChecksTheCapAndWritesWithoutInterleaving) {
    fs::create_directories(pending());
    // 6060 is the object of 3000 samples: 6044 + 16. The filler plus one object is 67102805,
    // within 64 MiB, while two objects would reach 67108865.
    makeFile(pending() / "filler.bin", 67108864 - 2 * 6060 + 1); // room for one 6,060-byte object
    const SecretBytes wav = makeWav(3000);
    // All three start before any of them reaches the disk.
    std::vector<QCoro::Task<VoiceAttachment>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(media.prepareVoice(group, wav));
    }
    int stored = 0;
    int refused = 0;
    // Run one by one after all three were created. The limit holds across them, so one is stored
    // and two are refused.
    for (auto& task : tasks) {
        try {
            run(std::move(task));
            ++stored;
        } catch (const FormatError&) {
            ++refused;
        }
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(refused, 2);
    // The filler and the one stored object.
    EXPECT_EQ(namesIn(pending()).size(), 2u);
}

TEST_F(MediaServiceTest, FailedChangeLeavesNoTemporaryFileAndTheChainGoesOn) {
    const VoiceAttachment attachment = run(media.prepareVoice(group, makeWav(1000)));
    const fs::path pendingFile = pending() / fileName(group, attachment.mediaId);
    fs::remove(pendingFile);
    // A non-empty folder sits under the object's name, so discarding it fails with a system_error
    // whose message starts with delete.
    fs::create_directories(pendingFile / "blocker"); // a folder where the file should be
    EXPECT_EQ(
        test::taskFailureMessage<std::system_error>(media.discardPrepared(group, attachment)).find("delete"),
        0u);

    // A write to a name taken by a folder fails at the rename; the temporary file is gone.
    const fs::path target = pending() / "target.bin";
    fs::create_directories(target / "blocker");
    const Bytes bytes(100, 1);
    EXPECT_THROW(MediaFiles::writeAtomically(target.string(), target.string() + ".x.part", bytes),
                 std::system_error);
    EXPECT_FALSE(fs::exists(target.string() + ".x.part"));

    // The service still prepares voices after the failed discard and the failed write.
    const VoiceAttachment next = run(media.prepareVoice(group, makeWav(1000)));
    EXPECT_TRUE(fs::exists(pending() / fileName(group, next.mediaId)));
}

TEST_F(MediaServiceTest, CacheIsTrimmedOldestFirstTo64MiB) {
    constexpr std::uintmax_t kMiB = 1048576;
    struct Case {
        const char* name;
        std::vector<std::uintmax_t> mib; // oldest first
        std::set<std::string> kept;
    };
    // At 70 MiB, dropping the oldest 4 leaves 66, which is still over, and dropping the 3 leaves
    // 63, so f2 and f3 stay. A folder at exactly 64 MiB is kept whole.
    const Case cases[] = {
        {"70 MiB", {4, 3, 33, 30}, {"f2.bin", "f3.bin"}},
        {"exactly 64 MiB", {32, 32}, {"f0.bin", "f1.bin"}},
    };
    VoiceAttachment none;
    none.mediaId = CryptoService().uuidV4(); // nothing pending under this ID: the call only trims
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        fs::create_directories(cache());
        for (std::size_t i = 0; i < c.mib.size(); ++i) {
            // Modification times a minute apart set the age order, with f0 the oldest.
            makeFile(cache() / ("f" + std::to_string(i) + ".bin"), c.mib[i] * kMiB,
                     1700000000 + static_cast<std::int64_t>(i) * 60);
        }
        // A temporary file, which trimming removes without counting it.
        makeFile(cache() / ("f9.bin." + CryptoService().uuidV4() + ".part"), 10 * kMiB);
        run(media.markMessageStored(group, none));
        EXPECT_EQ(namesIn(cache()), c.kept);
    }
}

} // namespace
} // namespace lumaret
