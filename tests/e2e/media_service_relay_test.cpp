#include "core/base64.h"
#include "core/errors.h"
#include "voice/media_service.h"
#include "voice/voice_dsp.h"

#include "e2e/dev_relay.h"
#include "support/failure_message.h"
#include "support/task_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// A changed voice of `samples` samples at 16 kHz.
SecretBytes voiceWav(std::size_t samples) {
    std::vector<float> z(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        z[i] = static_cast<float>((i % 80) / 160.0 - 0.25);
    }
    return encodeVoiceWav(z);
}

bool sameBytes(const SecretBytes& a, const SecretBytes& b) {
    return std::ranges::equal(a.view(), b.view());
}

template <class T> T runLong(QCoro::Task<T> task) {
    return run(std::move(task), 30000);
}

// The owner of a fresh group and a second device that joined it by invitation, each with its own
// media folder, as on two machines.
class MediaServiceAgainstTheDevRelay : public DevRelayTest {
protected:
    void SetUp() override {
        DevRelayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        owner.emplace(relay);
        member.emplace(relay);
        owner->registerDevice();
        member->registerDevice();
        ownerGroup = owner->createGroup("语音");
        memberGroup = owner->invite(*member, ownerGroup);
    }

    // The owner prepares and uploads a voice; the attachment its message carries.
    VoiceAttachment sendVoice(const SecretBytes& wav) {
        const VoiceAttachment attachment = runLong(ownerMedia.prepareVoice(ownerGroup, wav));
        runLong(ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, {}));
        return attachment;
    }

    // The relay's log entries of `route` requested by `deviceId` after `since` (other tests share
    // the relay and its log).
    std::vector<Json> logOf(const std::string& route, const std::string& deviceId, std::int64_t since) {
        const Json log = relayControl(relay, "GET", "/log?since=" + std::to_string(since));
        std::vector<Json> entries;
        for (const Json& entry : log.at("entries")) {
            if (entry.value("route", "") == route && entry.value("deviceId", "") == deviceId) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

    std::int64_t lastLogId() {
        // Asking past every entry answers only the last ID.
        return relayControl(relay, "GET", "/log?since=9007199254740991").at("lastId").get<std::int64_t>();
    }

    QTemporaryDir ownerDir;
    QTemporaryDir memberDir;
    MediaService ownerMedia{ownerDir.path().toStdString()};
    MediaService memberMedia{memberDir.path().toStdString()};
    std::optional<RelayDevice> owner;
    std::optional<RelayDevice> member;
    Group ownerGroup;
    Group memberGroup;
};

TEST_F(MediaServiceAgainstTheDevRelay, TheLongestVoiceReachesAnotherMemberAndReUploadsAreIdempotent) {
    // 30 s is the longest voice: its upload body and download reply are the largest the two
    // sides exchange (1,280,080 Base64 characters).
    const SecretBytes wav = voiceWav(kVoiceMaxSamples);
    const std::int64_t since = lastLogId();
    int guardRuns = 0;
    const VoiceAttachment attachment = runLong(ownerMedia.prepareVoice(ownerGroup, wav));
    runLong(ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, [&]() { ++guardRuns; }));
    EXPECT_EQ(guardRuns, 1);
    EXPECT_EQ(attachment.byteLength, 960060);

    // The outbox uploads again after a failed post, while the object is pending, and the voice
    // may be sent again once it moved to the cache: the relay answers both as the first time.
    runLong(ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, {}));
    runLong(ownerMedia.markMessageStored(ownerGroup, attachment));
    runLong(ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, {}));

    const std::vector<Json> puts = logOf("media.put", owner->deviceId(), since);
    ASSERT_EQ(puts.size(), 3u);
    for (std::size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(puts[i].at("status"), 200);
        EXPECT_EQ(puts[i].at("notes").dump().find("repost") != std::string::npos, i > 0) << i;
    }
    const Json groups = relayControl(relay, "GET", "/state").at("groups");
    const auto stored = std::find_if(groups.begin(), groups.end(), [&](const Json& group) {
        return group.at("groupId") == ownerGroup.groupId;
    });
    ASSERT_NE(stored, groups.end());
    ASSERT_EQ(stored->at("media").size(), 1u);
    EXPECT_EQ(stored->at("media")[0].at("mediaId"), attachment.mediaId);
    EXPECT_EQ(stored->at("media")[0].at("size"), attachment.byteLength);

    // The member has nothing local: the object comes from the relay and opens to the same WAV.
    const SecretBytes loaded = runLong(memberMedia.loadVoice(member->client, memberGroup, attachment));
    EXPECT_TRUE(sameBytes(loaded, wav));
    EXPECT_EQ(logOf("media.get", member->deviceId(), since).size(), 1u);
}

TEST_F(MediaServiceAgainstTheDevRelay, AWrongUploadEchoIsRefused) {
    const SecretBytes wav = voiceWav(16000);
    const VoiceAttachment attachment = runLong(ownerMedia.prepareVoice(ownerGroup, wav));
    for (const char* field : {"v", "mediaId", "size", "sha256"}) {
        SCOPED_TRACE(field);
        installFault(relay, Json{{"route", "media.put"},
                                 {"deviceId", owner->deviceId()},
                                 {"groupId", ownerGroup.groupId},
                                 {"count", 1},
                                 {"uploadEcho", field}});
        EXPECT_EQ(test::taskFailureMessage<FormatError>(
                      ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, {})),
                  "服务返回了无效的语音上传结果");
    }
    // The relay kept the object all along; a sound echo now lets the upload pass.
    runLong(ownerMedia.ensureUploaded(owner->client, ownerGroup, attachment, {}));
    EXPECT_TRUE(sameBytes(runLong(memberMedia.loadVoice(member->client, memberGroup, attachment)), wav));
}

TEST_F(MediaServiceAgainstTheDevRelay, ATamperedDownloadIsRefusedAndNotKept) {
    const SecretBytes wav = voiceWav(24000);
    const VoiceAttachment attachment = sendVoice(wav);
    const Json genuine = runLong(member->client->getMedia(memberGroup.groupId, attachment.mediaId));

    Bytes flipped = unb64(genuine.at("ciphertext").get<std::string>());
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::function<void(Json&)> tamper;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"one byte changed", [&](Json& reply) { reply["ciphertext"] = b64(flipped); },
         "语音校验失败，文件可能已损坏"},
        {"another size", [&](Json& reply) { reply["size"] = attachment.byteLength + 1; },
         "服务返回了无效的语音文件"},
        {"another object's ID", [&](Json& reply) { reply["mediaId"] = owner->crypto.uuidV4(); },
         "服务返回了无效的语音文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = genuine;
        c.tamper(reply);
        installFault(relay, Json{{"route", "media.get"},
                                 {"deviceId", member->deviceId()},
                                 {"groupId", memberGroup.groupId},
                                 {"count", 1},
                                 {"body", reply}});
        EXPECT_EQ(test::taskFailureMessage<FormatError>(
                      memberMedia.loadVoice(member->client, memberGroup, attachment)),
                  c.message);
    }
    // Nothing of the bad replies was kept: the next play downloads the genuine object.
    EXPECT_TRUE(sameBytes(runLong(memberMedia.loadVoice(member->client, memberGroup, attachment)), wav));
}

TEST_F(MediaServiceAgainstTheDevRelay, TheRelaysRefusalsReachTheCallerAsTheyAre) {
    const SecretBytes wav = voiceWav(16000);
    const VoiceAttachment attachment = sendVoice(wav);

    // A device outside the group can neither fetch the group's voice nor store one for it.
    RelayDevice outsider(relay);
    outsider.registerDevice();
    QTemporaryDir outsiderDir;
    MediaService outsiderMedia(outsiderDir.path().toStdString());
    const Group seenByOutsider = memberGroup;
    const auto refusedLoad =
        runFailure<ApiException>(outsiderMedia.loadVoice(outsider.client, seenByOutsider, attachment), 30000);
    const VoiceAttachment own = runLong(outsiderMedia.prepareVoice(seenByOutsider, wav));
    const auto refusedUpload = runFailure<ApiException>(
        outsiderMedia.ensureUploaded(outsider.client, seenByOutsider, own, {}), 30000);
    for (const auto& refused : {refusedLoad, refusedUpload}) {
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code(), "not_member");
        EXPECT_EQ(refused->status(), 403);
        EXPECT_STREQ(refused->what(), "你不是该群的成员");
    }

    // An expired object: the member is told so by the relay's own code and text.
    relayControl(relay, "POST", "/media/expire", Json{{"groupId", ownerGroup.groupId}});
    const auto expired =
        runFailure<ApiException>(memberMedia.loadVoice(member->client, memberGroup, attachment), 30000);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->code(), "media_not_found");
    EXPECT_EQ(expired->status(), 404);
    EXPECT_STREQ(expired->what(), "语音已过期或暂时不可用");
}

} // namespace
