#pragma once

#include "core/bytes.h"
#include "core/crypto_service.h"
#include "core/records.h"
#include "services/media_transfer_client.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret {

// The encrypted voice objects of all groups on this device, and their transfer to and from the
// service. A changed voice is encrypted once, with a fresh key and nonce, when it is sent; only
// the encrypted object is written to disk, uploaded and downloaded. Objects wait in
// "voice-v1/pending" until their message is stored on the service and then live in
// "voice-v1/cache", which is trimmed back to 64 MiB.
//
// All operations run on the event loop; blocking file work is done on the thread pool. Every
// change to the two folders goes through one write chain, so the pending cap check and its
// write, and each cache trim, see no other change in between. Reads are not ordered against the
// chain: every write ends in a rename, so a reader finds a whole object or none.
//
// The service keeps its state in a shared block that every running operation holds, so an
// operation may outlive the MediaService object that started it.
class MediaService {
public:
    static constexpr std::int64_t kFolderCap = 67108864;        // 64 MiB per folder
    static constexpr std::size_t kMaxObjectBytes = 1048576;     // the service's media limit
    static constexpr std::size_t kMaxCiphertextChars = 1398102; // unpadded Base64 of 1 MiB
    static constexpr const char* kPending = "pending";
    static constexpr const char* kCache = "cache";

    // Raises (must not allow) when an upload may no longer happen.
    using UploadGuard = std::function<void()>;

    // `baseFolder`: where "voice-v1" is kept; empty means the application's data folder.
    explicit MediaService(std::string baseFolder = {});

    // Checks, encrypts and stores a changed voice in pending. `wav` is read before the first
    // suspension only, so the caller's bytes need to live just for the call expression; they
    // stay the caller's to wipe.
    QCoro::Task<VoiceAttachment> prepareVoice(Group group, ByteView wav);

    // Removes the pending object of a send that failed before its message was queued.
    QCoro::Task<> discardPrepared(Group group, VoiceAttachment attachment);

    // Uploads the verified local object of an own voice message. `guard` runs once, after the
    // object was found and verified and right before the request.
    QCoro::Task<> ensureUploaded(std::shared_ptr<MediaTransferClient> client, Group group,
                                 VoiceAttachment attachment, UploadGuard guard);

    // The service stored the message carrying this voice: pending object to cache, then trim.
    QCoro::Task<> markMessageStored(Group group, VoiceAttachment attachment);

    // The decrypted changed voice of a message, from the local object or from the service. The
    // bytes belong to the caller.
    QCoro::Task<SecretBytes> loadVoice(std::shared_ptr<MediaTransferClient> client, Group group,
                                       VoiceAttachment attachment);

private:
    struct State;

    // The folder "voice-v1/<name>" (created on use by the blocking steps).
    static std::string _folder(const State& state, const std::string& name);
    // The object's path in folder `name`; raises "语音标识无效" for a media ID that is not a UUID v4.
    static std::string _file(const State& state, const std::string& folderName, const Group& group,
                             const std::string& mediaId);
    // The associated data binding an object to its group and media ID.
    static std::string _aad(const Group& group, const std::string& mediaId);
    // The object's length and checksum against the attachment.
    static void _checkCiphertext(ByteView bytes, const VoiceAttachment& attachment);

    static QCoro::Task<VoiceAttachment> prepareIn(std::shared_ptr<State> state, std::string pendingFile,
                                                  Bytes object, VoiceAttachment attachment);
    static QCoro::Task<> ensureUploadedIn(std::shared_ptr<State> state,
                                          std::shared_ptr<MediaTransferClient> client, Group group,
                                          VoiceAttachment attachment, UploadGuard guard);
    static QCoro::Task<SecretBytes> loadVoiceIn(std::shared_ptr<State> state,
                                                std::shared_ptr<MediaTransferClient> client, Group group,
                                                VoiceAttachment attachment);
    // The verified object from pending or else from cache; none when neither holds it. A copy
    // that fails the check raises, except a cache copy when `dropBadCache` is set: that one is
    // deleted and reported as none, so that it is downloaded again.
    static QCoro::Task<std::optional<Bytes>> _local(std::shared_ptr<State> state, Group group,
                                                    VoiceAttachment attachment, bool dropBadCache);
    // Runs the blocking `change` on the thread pool as the next link of the write chain.
    static QCoro::Task<> _write(std::shared_ptr<State> state, std::function<void()> change);
    // Blocking: deletes the oldest cache files until the cache holds at most 64 MiB.
    static void _trimCache(const std::string& cacheFolder);
    // Blocking: writes through "<file>.<unique>.part" and a rename.
    static void _atomic(const std::string& file, ByteView bytes, const std::string& unique);

    std::shared_ptr<State> _state;
};

} // namespace lumaret
