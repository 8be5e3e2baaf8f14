/*
 * Stores encrypted voice objects on disk and moves them to and from the service. _folder and _file
 * give each object the same "<hashed group storage ID>-<media ID>.bin" name in pending and in
 * cache. prepareVoice seals a WAV with AES-GCM into pending, ensureUploaded sends the verified
 * local copy, markMessageStored moves it to cache, and loadVoice reads or downloads, checks and
 * opens it. Each public operation forwards to a static counterpart holding the shared State, so
 * nothing after a suspension touches the MediaService object itself.
 */
#include "voice/media_service.h"

#include "core/async/serial_chain.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text_util.h"
#include "services/off_thread.h"
#include "voice/media_files.h"
#include "voice/media_wav.h"

#include <QStandardPaths>

#include <algorithm>
#include <utility>

namespace lumaret {

namespace {

constexpr std::size_t kTagBytes = 16;
// A sealed object is longer than its 16-byte tag, so anything of 16 bytes or fewer is refused.
constexpr std::size_t kMinObjectBytes = kTagBytes + 1;

// Missing keys and non-object values give a shared default Json instead of raising, so reply
// checks can be chained and the returned reference stays valid.
const Json& member(const Json& object, const char* key) {
    static const Json kAbsent;
    if (!object.is_object()) {
        return kAbsent;
    }
    const auto it = object.find(key);
    return it == object.end() ? kAbsent : *it;
}

// A range of one value: only an integer equal to `expected` passes.
bool isExactly(const Json& value, std::int64_t expected) {
    return jsonInteger(value, expected, expected).has_value();
}

bool isText(const Json& value, const std::string& expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Digests are compared as bytes, so either Base64 alphabet and padding match.
bool sameDigest(const Json& value, const std::string& expected) {
    if (!value.is_string()) {
        return false;
    }
    try {
        return unb64(value.get_ref<const std::string&>()) == unb64(expected);
    } catch (const FormatError&) {
        return false;
    }
}

// Length checks come first and the hash only after them. The size must equal byteLength and lie
// between 17 and 1048576 bytes; a negative byteLength becomes a huge unsigned number and never
// matches. A sha256 in the attachment that is not Base64 counts as a mismatch.
bool ciphertextMatches(ByteView bytes, const VoiceAttachment& attachment) {
    if (bytes.size() != static_cast<std::uint64_t>(attachment.byteLength) || bytes.size() < kMinObjectBytes ||
        bytes.size() > MediaService::kMaxObjectBytes) {
        return false;
    }
    try {
        return CryptoService::sha256(bytes) == unb64(attachment.sha256);
    } catch (const FormatError&) {
        return false;
    }
}

} // namespace

// The service and every running operation hold this by shared_ptr, so its write chain lives until
// the last of them ends.
struct MediaService::State {
    std::string base;
    CryptoService crypto;
    // Every change in the two folders, one after another.
    SerialChain writes;
};

MediaService::MediaService(std::string baseFolder) : _state(std::make_shared<State>()) {
    _state->base = baseFolder.empty()
                       ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString()
                       : std::move(baseFolder);
}

// --- names -----------------------------------------------------------------------------------

std::string MediaService::_folder(const State& state, const std::string& name) {
    return state.base + "/voice-v1/" + name;
}

// Pending and cache use the same file name, so moving an object between them changes only the
// folder. The group's storage ID enters the path only as its hash.
std::string MediaService::_file(const State& state, const std::string& folderName, const Group& group,
                                const std::string& mediaId) {
    // The media ID becomes part of a path: nothing but a UUID v4 gets that far.
    if (!isUuidV4(mediaId)) {
        throw FormatError("语音标识无效");
    }
    return _folder(state, folderName) + "/" + state.crypto.hash(asBytes(group.storageId())) + "-" + mediaId +
           ".bin";
}

// AES-GCM authenticates this text, so changing its format makes every stored object fail to open.
// An object copied to another group or media ID does not open either.
std::string MediaService::_aad(const Group& group, const std::string& mediaId) {
    return "lumaret-voice-v1\n" + group.groupId + "\n" + mediaId;
}

void MediaService::_checkCiphertext(ByteView bytes, const VoiceAttachment& attachment) {
    if (!ciphertextMatches(bytes, attachment)) {
        throw FormatError("语音校验失败，文件可能已损坏");
    }
}

// --- blocking steps (thread pool) ------------------------------------------------------------

void MediaService::_atomic(const std::string& file, ByteView bytes, const std::string& unique) {
    // The temporary name sits next to `file`, so the rename stays within one folder. It ends in
    // ".part", which the next listing deletes if a crash left it behind.
    MediaFiles::writeAtomically(file, file + "." + unique + ".part", bytes);
}

void MediaService::_trimCache(const std::string& cacheFolder) {
    std::vector<MediaFiles::Entry> files = MediaFiles::listRegularFiles(cacheFolder);
    std::int64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    // Oldest first, with ties broken by path so the order is fixed. Example with the 64 MiB cap:
    // 65 MiB in total and oldest files of 0.5 and 1 MiB leave 64.5 MiB after the first deletion
    // and 63.5 MiB after the second, where deletion stops.
    std::sort(files.begin(), files.end(), [](const MediaFiles::Entry& a, const MediaFiles::Entry& b) {
        return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.path < b.path;
    });
    for (const auto& file : files) {
        if (total <= kFolderCap) {
            break;
        }
        MediaFiles::remove(file.path);
        total -= file.size;
    }
}

// --- chain -----------------------------------------------------------------------------------

QCoro::Task<> MediaService::_write(std::shared_ptr<State> state, std::function<void()> change) {
    std::function<QCoro::Task<>()> work = [change = std::move(change)]() { return runOffThread(change); };
    QCoro::Task<> turn = state->writes.run<void>(std::move(work));
    co_await turn;
}

// --- local objects ---------------------------------------------------------------------------

QCoro::Task<std::optional<Bytes>> MediaService::_local(std::shared_ptr<State> state, Group group,
                                                       VoiceAttachment attachment, bool dropBadCache) {
    // _file raises for a bad media ID here, on the event loop, before any file is touched.
    const std::string pendingFolder = _folder(*state, kPending);
    const std::string cacheFolder = _folder(*state, kCache);
    const std::string pendingFile = _file(*state, kPending, group, attachment.mediaId);
    const std::string cacheFile = _file(*state, kCache, group, attachment.mediaId);

    struct Found {
        Bytes bytes;
        bool inCache = false;
    };
    // Pending is tried first, so an object not yet moved to cache is read from there. Reading with
    // the object limit makes an oversized file come back one byte too long, so it fails the check
    // below.
    std::function<std::optional<Found>()> find = [=]() -> std::optional<Found> {
        MediaFiles::ensureFolder(pendingFolder);
        if (auto bytes = MediaFiles::read(pendingFile, kMaxObjectBytes)) {
            return Found{std::move(*bytes), false};
        }
        MediaFiles::ensureFolder(cacheFolder);
        if (auto bytes = MediaFiles::read(cacheFile, kMaxObjectBytes)) {
            return Found{std::move(*bytes), true};
        }
        return std::nullopt;
    };
    QCoro::Task<std::optional<Found>> reading = runOffThread(std::move(find));
    std::optional<Found> found = co_await reading;
    if (!found) {
        co_return std::nullopt;
    }
    if (ciphertextMatches(found->bytes, attachment)) {
        co_return std::move(found->bytes);
    }
    // A pending copy cannot be fetched again, and uploads pass false, so in those cases damage
    // raises instead of deleting anything.
    if (!found->inCache || !dropBadCache) {
        throw FormatError("语音校验失败，文件可能已损坏");
    }
    // A damaged cache copy is only a copy: drop it (unless a good one replaced it meanwhile) so
    // that the caller downloads the object again.
    std::function<void()> drop = [cacheFile, attachment]() {
        // Read again inside the chain, so it sees the result of every earlier write to this file.
        const auto current = MediaFiles::read(cacheFile, kMaxObjectBytes);
        if (current && !ciphertextMatches(*current, attachment)) {
            MediaFiles::remove(cacheFile);
        }
    };
    QCoro::Task<> dropping = _write(state, std::move(drop));
    co_await dropping;
    co_return std::nullopt;
}

// --- operations ------------------------------------------------------------------------------

QCoro::Task<VoiceAttachment> MediaService::prepareVoice(Group group, ByteView wav) {
    // Everything that reads `wav` happens before the first suspension.
    const int durationMs = MediaWav::durationMs(wav);
    const CryptoService& crypto = _state->crypto;
    VoiceAttachment attachment;
    attachment.mediaId = crypto.uuidV4();
    // 32 random bytes for an AES-256 key and 12 for the GCM nonce. Both are new for every prepared
    // voice and are carried in the attachment as Base64.
    const SecretBytes key(crypto.randomBytes(32));
    const Bytes nonce = crypto.randomBytes(12);
    Bytes object = CryptoService::aesGcmSeal(key, nonce, wav, asBytes(_aad(group, attachment.mediaId)));
    attachment.key = b64(key);
    attachment.nonce = b64(nonce);
    attachment.sha256 = crypto.hash(object);
    attachment.byteLength = static_cast<std::int64_t>(object.size());
    attachment.durationMs = durationMs;
    const std::string pendingFile = _file(*_state, kPending, group, attachment.mediaId);
    QCoro::Task<VoiceAttachment> storing =
        prepareIn(_state, pendingFile, std::move(object), std::move(attachment));
    co_return co_await storing;
}

QCoro::Task<VoiceAttachment> MediaService::prepareIn(std::shared_ptr<State> state, std::string pendingFile,
                                                     Bytes object, VoiceAttachment attachment) {
    const std::string pendingFolder = _folder(*state, kPending);
    // A fresh UUID for each write keeps temporary names apart, since the temporary file is created
    // with O_EXCL.
    const std::string unique = state->crypto.uuidV4();
    // Shared and const, so copies of the std::function share one buffer instead of each copying up
    // to 1 MiB.
    auto shared = std::make_shared<const Bytes>(std::move(object));
    // The cap check and the write run in one chain link, so no other change slips in between. The
    // new object is counted too: with 63.5 MiB already waiting, a 1 MiB object gives 64.5 MiB and
    // is refused.
    std::function<void()> store = [pendingFolder, pendingFile, shared, unique]() {
        MediaFiles::ensureFolder(pendingFolder);
        std::int64_t total = static_cast<std::int64_t>(shared->size());
        for (const auto& file : MediaFiles::listRegularFiles(pendingFolder)) {
            total += file.size;
        }
        if (total > kFolderCap) {
            throw FormatError("本机待发送语音已满，请联网发送现有语音后重试");
        }
        _atomic(pendingFile, *shared, unique);
    };
    QCoro::Task<> storing = _write(state, std::move(store));
    co_await storing;
    co_return attachment;
}

QCoro::Task<> MediaService::discardPrepared(Group group, VoiceAttachment attachment) {
    const std::string pendingFolder = _folder(*_state, kPending);
    const std::string pendingFile = _file(*_state, kPending, group, attachment.mediaId);
    // remove gives false for a file that is already gone, so discarding twice does not raise.
    std::function<void()> discard = [pendingFolder, pendingFile]() {
        MediaFiles::ensureFolder(pendingFolder);
        MediaFiles::remove(pendingFile);
    };
    QCoro::Task<> discarding = _write(_state, std::move(discard));
    co_await discarding;
}

QCoro::Task<> MediaService::markMessageStored(Group group, VoiceAttachment attachment) {
    const std::string pendingFolder = _folder(*_state, kPending);
    const std::string cacheFolder = _folder(*_state, kCache);
    const std::string pendingFile = _file(*_state, kPending, group, attachment.mediaId);
    const std::string cacheFile = _file(*_state, kCache, group, attachment.mediaId);
    // The result of move is ignored, so a pending file that is already gone, for example after an
    // earlier call, is not an error. The cache is trimmed either way.
    std::function<void()> move = [pendingFolder, cacheFolder, pendingFile, cacheFile]() {
        MediaFiles::ensureFolder(pendingFolder);
        MediaFiles::ensureFolder(cacheFolder);
        MediaFiles::move(pendingFile, cacheFile);
        _trimCache(cacheFolder);
    };
    QCoro::Task<> moving = _write(_state, std::move(move));
    co_await moving;
}

QCoro::Task<> MediaService::ensureUploaded(std::shared_ptr<MediaTransferClient> client, Group group,
                                           VoiceAttachment attachment, UploadGuard guard) {
    QCoro::Task<> uploading = ensureUploadedIn(_state, std::move(client), std::move(group),
                                               std::move(attachment), std::move(guard));
    co_await uploading;
}

QCoro::Task<> MediaService::ensureUploadedIn(std::shared_ptr<State> state,
                                             std::shared_ptr<MediaTransferClient> client, Group group,
                                             VoiceAttachment attachment, UploadGuard guard) {
    // Checked before any file work, so an attachment of another service never reaches the disk or
    // the network.
    if (client->server() != group.server) {
        throw FormatError("语音与当前服务不匹配");
    }
    QCoro::Task<std::optional<Bytes>> finding = _local(state, group, attachment, false);
    const std::optional<Bytes> object = co_await finding;
    if (!object) {
        throw FormatError("找不到本机待发送语音，请重新录制");
    }
    // A throw from the guard ends the operation before the request and leaves the local object as
    // it was.
    if (guard) {
        guard();
    }
    Json body = Json::object();
    body["v"] = 1;
    body["ciphertext"] = b64(*object);
    body["sha256"] = attachment.sha256;
    QCoro::Task<Json> request = client->putMedia(group.groupId, attachment.mediaId, std::move(body));
    const Json reply = co_await request;
    // The reply must echo version 1, the media ID, the uploaded byte count and the digest. Any
    // difference raises, even though the request itself succeeded.
    if (!versionIs(reply, 1) || !isText(member(reply, "mediaId"), attachment.mediaId) ||
        !isExactly(member(reply, "size"), static_cast<std::int64_t>(object->size())) ||
        !sameDigest(member(reply, "sha256"), attachment.sha256)) {
        throw FormatError("服务返回了无效的语音上传结果");
    }
}

QCoro::Task<SecretBytes> MediaService::loadVoice(std::shared_ptr<MediaTransferClient> client, Group group,
                                                 VoiceAttachment attachment) {
    QCoro::Task<SecretBytes> loading =
        loadVoiceIn(_state, std::move(client), std::move(group), std::move(attachment));
    co_return co_await loading;
}

QCoro::Task<SecretBytes> MediaService::loadVoiceIn(std::shared_ptr<State> state,
                                                   std::shared_ptr<MediaTransferClient> client, Group group,
                                                   VoiceAttachment attachment) {
    if (client->server() != group.server) {
        throw FormatError("语音与当前服务不匹配");
    }
    QCoro::Task<std::optional<Bytes>> finding = _local(state, group, attachment, true);
    std::optional<Bytes> local = co_await finding;
    // Only a downloaded object is cached afterwards; a local one stays where it was.
    const bool downloaded = !local;
    Bytes object;
    if (local) {
        object = std::move(*local);
    } else {
        QCoro::Task<Json> request = client->getMedia(group.groupId, attachment.mediaId);
        const Json reply = co_await request;
        const Json& ciphertext = member(reply, "ciphertext");
        // All reply fields are checked before decoding, and the cap on string length keeps an
        // oversized reply from being decoded at all.
        if (!versionIs(reply, 1) || !isText(member(reply, "mediaId"), attachment.mediaId) ||
            !sameDigest(member(reply, "sha256"), attachment.sha256) ||
            !isExactly(member(reply, "size"), attachment.byteLength) || !ciphertext.is_string() ||
            ciphertext.get_ref<const std::string&>().size() > kMaxCiphertextChars) {
            throw FormatError("服务返回了无效的语音文件");
        }
        object = unb64(ciphertext.get_ref<const std::string&>());
        // The decoded bytes are checked against the attachment, not only against the reply's own
        // size and digest.
        _checkCiphertext(object, attachment);
    }

    const SecretBytes key(unb64(attachment.key));
    const Bytes nonce = unb64(attachment.nonce);
    SecretBytes wav = CryptoService::aesGcmOpen(key, nonce, object, asBytes(_aad(group, attachment.mediaId)));
    // The decrypted WAV must also give the duration stated in the attachment. durationMs raises
    // for a WAV that is not in the supported layout.
    if (MediaWav::durationMs(wav) != attachment.durationMs) {
        throw FormatError("语音时长校验失败");
    }

    if (downloaded) {
        const std::string cacheFolder = _folder(*state, kCache);
        const std::string cacheFile = _file(*state, kCache, group, attachment.mediaId);
        const std::string unique = state->crypto.uuidV4();
        auto shared = std::make_shared<const Bytes>(std::move(object));
        // The write and the trim share one link, so the trim counts the object just written.
        std::function<void()> keep = [cacheFolder, cacheFile, shared, unique]() {
            MediaFiles::ensureFolder(cacheFolder);
            _atomic(cacheFile, *shared, unique);
            _trimCache(cacheFolder);
        };
        QCoro::Task<> keeping = _write(state, std::move(keep));
        co_await keeping;
    }
    co_return wav;
}

} // namespace lumaret
