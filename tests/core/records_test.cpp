/*
 * Tests parsing and serialization of message envelopes, voice attachments, wrapped group keys,
 * groups and members, plus sender labels, server normalization and derived storage names. Builders
 * produce one valid record, and each table row changes a single field. test::failureMessage
 * captures the FormatError message from fromJson, so the tests check which refusal fires, not
 * merely that one did. Wire records are strict, while Group and Member read leniently with
 * defaults and throw TypeError only when a required string is missing.
 */
#include "core/base64.h"
#include "core/errors.h"
#include "core/records.h"

#include "support/failure_message.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// A 12-byte nonce, a 64-byte signature and a 16-byte ciphertext are accepted lengths; one byte
// less in each is refused by the length cases below.
const std::string kNonce = b64(Bytes(12, 1));
const std::string kSig = b64(Bytes(64, 2));
const std::string kCipher = b64(Bytes(16, 3));

// keyEpoch 4 is inserted right after v for version 2 only; the version 1 round trip compares dump
// text, so this insertion order is part of what is checked.
Json envelopeJson(int v = 2) {
    Json j{{"v", v}};
    if (v == 2) {
        j["keyEpoch"] = 4;
    }
    j.update(Json{{"groupId", "g"},
                  {"messageId", "m"},
                  {"senderId", "s"},
                  {"nonce", kNonce},
                  {"ciphertext", kCipher},
                  {"signature", kSig}});
    return j;
}

// Version faults (missing, 3, text "2") give the version message; keyEpoch must be an integer from
// 1 to 2^53−1 on v2 and absent on v1, even as null; wrong types or missing fields give the format
// message; short decoded lengths give the length message.
TEST(Envelope, WireRefusals) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        const char* message;
    } cases[] = {
        {"v missing", [](Json& j) { j.erase("v"); }, "不支持的消息版本"},
        {"v 3", [](Json& j) { j["v"] = 3; }, "不支持的消息版本"},
        {"v text", [](Json& j) { j["v"] = "2"; }, "不支持的消息版本"},
        {"v1 with keyEpoch null", [](Json& j) { j["v"] = 1, j["keyEpoch"] = nullptr; }, "消息密钥代次无效"},
        {"v2 keyEpoch real", [](Json& j) { j["keyEpoch"] = 1.0; }, "消息密钥代次无效"},
        {"v2 keyEpoch 0", [](Json& j) { j["keyEpoch"] = 0; }, "消息密钥代次无效"},
        {"v2 keyEpoch 2^53", [](Json& j) { j["keyEpoch"] = 9007199254740992LL; }, "消息密钥代次无效"},
        {"v2 keyEpoch missing", [](Json& j) { j.erase("keyEpoch"); }, "消息密钥代次无效"},
        {"groupId number", [](Json& j) { j["groupId"] = 1; }, "消息格式无效"},
        {"signature missing", [](Json& j) { j.erase("signature"); }, "消息格式无效"},
        {"nonce 11 bytes", [](Json& j) { j["nonce"] = b64(Bytes(11, 1)); }, "消息长度无效"},
        {"signature 63 bytes", [](Json& j) { j["signature"] = b64(Bytes(63, 1)); }, "消息长度无效"},
        {"ciphertext 15 bytes", [](Json& j) { j["ciphertext"] = b64(Bytes(15, 1)); }, "消息长度无效"},
        // 12,002 characters decode (9,001 bytes) but exceed the wire limit.
        {"ciphertext 12002 chars", [](Json& j) { j["ciphertext"] = std::string(12002, 'A'); },
         "消息长度无效"},
    };
    // SCOPED_TRACE tags any failure in this iteration with the row name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = envelopeJson();
        c.change(j);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { Envelope::fromJson(j); }), c.message);
    }
}

// Undecodable Base64 must fail with the decoder's own message, not the length message, and must
// fail at all; kNoFailure is what failureMessage returns when nothing is thrown.
TEST(Envelope, UndecodableBase64FailsWithTheDecoderError) {
    Json j = envelopeJson();
    j["nonce"] = "***";
    const std::string message = test::failureMessage<FormatError>([&] { Envelope::fromJson(j); });
    EXPECT_NE(message, "消息长度无效");
    EXPECT_NE(message, test::kNoFailure);
}

// 12000 characters is the largest ciphertext text accepted; the stored size stays 12000 though it
// decodes to 9000 bytes, so the envelope keeps the text; unknown keys are dropped on output, and
// 2^53−1 is the largest keyEpoch read.
TEST(Envelope, AcceptsEdgeSizesAndIgnoresOtherKeys) {
    Json j = envelopeJson();
    j["ciphertext"] = std::string(12000, 'A');
    j["extra"] = "ignored";
    const Envelope e = Envelope::fromJson(j);
    EXPECT_EQ(e.ciphertext.size(), 12000u);
    EXPECT_EQ(e.keyEpoch, 4);
    EXPECT_FALSE(e.toJson().contains("extra"));

    j = envelopeJson();
    j["keyEpoch"] = 9007199254740991LL;
    EXPECT_EQ(Envelope::fromJson(j).keyEpoch, 9007199254740991LL);
}

TEST(Envelope, PaddedTextsStayInTheSigningText) {
    // 64 signature bytes encode to 86 characters; the padded form has "==" appended.
    Json j = envelopeJson(1);
    // Padding is accepted and kept as sent: the signature keeps its "==", and 17 bytes encode to
    // 23 characters, which the added "=" makes 24.
    j["signature"] = kSig + "==";
    j["ciphertext"] = b64(Bytes(17, 3)) + "=";
    const Envelope e = Envelope::fromJson(j);
    EXPECT_EQ(e.signature, kSig + "==");
    // The signing text contains the padded ciphertext, so a signature covers the exact wire text
    // rather than a re-encoded form.
    EXPECT_NE(e.signingText().find(b64(Bytes(17, 3)) + "="), std::string::npos);
}

// Version 1 reads keyEpoch as 0, writes no keyEpoch key, parses its own output back to an equal
// envelope and reproduces the builder's text.
TEST(Envelope, VersionOneRoundTripHasNoKeyEpoch) {
    const Envelope e = Envelope::fromJson(envelopeJson(1));
    EXPECT_EQ(e.keyEpoch, 0);
    const Json out = e.toJson();
    EXPECT_EQ(out["v"], 1);
    EXPECT_FALSE(out.contains("keyEpoch"));
    EXPECT_EQ(Envelope::fromJson(out), e);
    EXPECT_EQ(out.dump(), envelopeJson(1).dump()); // key order
}

// aad and the signing text join a version label, group, key epoch (v2 only, here 4), message and
// sender IDs with line feeds; the signing text also appends nonce and ciphertext, and
// withSignature returns a copy with only the signature changed.
TEST(Envelope, TextsJoinFieldsWithLineFeeds) {
    const Envelope v1 = Envelope::fromJson(envelopeJson(1));
    EXPECT_EQ(v1.aad(), "tarnwick-message-v1\ng\nm\ns");
    EXPECT_EQ(v1.signingText(), "tarnwick-envelope-v1\ng\nm\ns\n" + kNonce + "\n" + kCipher);
    const Envelope v2 = Envelope::fromJson(envelopeJson(2));
    EXPECT_EQ(v2.aad(), "tarnwick-message-v2\ng\n4\nm\ns");
    EXPECT_EQ(v2.signingText(), "tarnwick-envelope-v2\ng\n4\nm\ns\n" + kNonce + "\n" + kCipher);
    EXPECT_EQ(v2.withSignature("x").signature, "x");
}

// A valid attachment: upper-case mediaId, Base64 values of 32, 12 and 32 bytes, byteLength 17 and
// durationMs 30000, which is the highest duration accepted since 30001 is refused.
Json voiceJson() {
    return VoiceAttachment{"5B1E2C3D-4F5A-4B6C-9D7E-8F9A0B1C2D3E",
                           b64(Bytes(32, 1)),
                           b64(Bytes(12, 2)),
                           b64(Bytes(32, 3)),
                           17,
                           30000}
        .toJson();
}

// Every fault gives one message: byteLength is refused at 16, at 1048577 and as the real 100.0;
// durationMs at 0 and 30001; a mediaId with version digit 5 or variant digit 7; a short,
// undecodable, missing or non-string key field.
TEST(VoiceAttachment, RefusesEveryFaultWithOneMessage) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"v 2", [](Json& j) { j["v"] = 2; }},
        {"format", [](Json& j) { j["format"] = "wav"; }},
        {"mediaId version 5", [](Json& j) { j["mediaId"] = "5b1e2c3d-4f5a-5b6c-9d7e-8f9a0b1c2d3e"; }},
        {"mediaId variant", [](Json& j) { j["mediaId"] = "5b1e2c3d-4f5a-4b6c-7d7e-8f9a0b1c2d3e"; }},
        {"key 31 bytes", [](Json& j) { j["key"] = b64(Bytes(31, 1)); }},
        {"key not base64", [](Json& j) { j["key"] = "!!"; }},
        {"nonce missing", [](Json& j) { j.erase("nonce"); }},
        {"sha256 number", [](Json& j) { j["sha256"] = 5; }},
        {"byteLength 16", [](Json& j) { j["byteLength"] = 16; }},
        {"byteLength 1048577", [](Json& j) { j["byteLength"] = 1048577; }},
        {"byteLength real", [](Json& j) { j["byteLength"] = 100.0; }},
        {"durationMs 0", [](Json& j) { j["durationMs"] = 0; }},
        {"durationMs 30001", [](Json& j) { j["durationMs"] = 30001; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = voiceJson();
        c.change(j);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { VoiceAttachment::fromJson(j); }),
                  "语音附件描述无效");
    }
}

// Padded standard-alphabet Base64 is accepted here, unlike in wrapped keys; byteLength 1048576 and
// durationMs 1 are the accepted bounds; mediaId keeps its case, and output starts with v 1, the
// format, then mediaId.
TEST(VoiceAttachment, AcceptsBoundsPaddingAndUpperCaseIds) {
    Json j = voiceJson();
    j["key"] = standardBase64(Bytes(32, 0xFB)); // padded, standard alphabet
    j["byteLength"] = 1048576;
    j["durationMs"] = 1;
    const VoiceAttachment a = VoiceAttachment::fromJson(j);
    EXPECT_EQ(a.mediaId, "5B1E2C3D-4F5A-4B6C-9D7E-8F9A0B1C2D3E");
    EXPECT_EQ(a.byteLength, 1048576);
    EXPECT_EQ(voiceJson().dump().rfind("{\"v\":1,\"format\":\"wav_pcm16_16000_mono\",\"mediaId\"", 0), 0u);
}

// keyEpoch 3 and seven unpadded URL-safe Base64 values; the 0xFB signature bytes encode to text
// containing '+' and '/' in the standard alphabet, which the "plus in signature" row relies on.
Json wrappedJson() {
    return WrappedGroupKey{3,
                           b64(Bytes(32, 1)),
                           b64(Bytes(32, 2)),
                           b64(Bytes(32, 3)),
                           b64(Bytes(32, 4)),
                           b64(Bytes(12, 5)),
                           b64(Bytes(48, 6)),
                           b64(Bytes(64, 0xFB))}
        .toJson();
}

// Exactly nine keys are required; v must be 1, keyEpoch an integer from 1 to 2^53−1, and every
// value unpadded URL-safe Base64; a 32-byte ciphertext and a non-object are refused, all with one
// message, and a valid record round-trips to identical JSON.
TEST(WrappedGroupKey, RefusesNonCanonicalOrIncompleteRecords) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"tenth key", [](Json& j) { j["extra"] = 1; }},
        {"missing key", [](Json& j) { j.erase("nonce"); }},
        {"v 2", [](Json& j) { j["v"] = 2; }},
        {"keyEpoch 0", [](Json& j) { j["keyEpoch"] = 0; }},
        {"keyEpoch real", [](Json& j) { j["keyEpoch"] = 3.0; }},
        {"keyEpoch 2^53", [](Json& j) { j["keyEpoch"] = 9007199254740992LL; }},
        {"padded nonce", [](Json& j) { j["nonce"] = b64(Bytes(12, 5)) + "=="; }},
        {"padded sender", [](Json& j) { j["senderId"] = b64(Bytes(32, 1)) + "="; }},
        {"plus in signature",
         [](Json& j) { j["signature"] = standardBase64(Bytes(64, 0xFB)).substr(0, 86); }},
        {"ciphertext 32 bytes", [](Json& j) { j["ciphertext"] = b64(Bytes(32, 6)); }},
        {"recipientKey number", [](Json& j) { j["recipientKey"] = 1; }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = wrappedJson();
        c.change(j);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { WrappedGroupKey::fromJson(j); }),
                  "群密钥封装格式无效");
    }
    EXPECT_EQ(WrappedGroupKey::fromJson(wrappedJson()).toJson(), wrappedJson());
}

// context joins a label, the group ID passed in, keyEpoch, sender, recipient, recipient key and
// ephemeral key; signingText puts its own label before the context and appends nonce and
// ciphertext.
TEST(WrappedGroupKey, ContextAndSigningTextLines) {
    const WrappedGroupKey w = WrappedGroupKey::fromJson(wrappedJson());
    const std::string context = w.context("g");
    EXPECT_EQ(context, "lumaret-group-key-v1\ng\n3\n" + w.senderId + "\n" + w.recipientId + "\n" +
                           w.recipientKey + "\n" + w.ephemeralKey);
    EXPECT_EQ(w.signingText("g"),
              "lumaret-group-key-wrap-v1\n" + context + "\n" + w.nonce + "\n" + w.ciphertext);
}

// Missing numbers take defaults (keyEpoch 0, protocolVersion 1, privacyEpoch 1, others 0) and
// reals truncate toward zero (2.9 → 2, −1.5 → −1); the server argument overrides a "server" key,
// and storageId joins server and group ID with "|".
TEST(GroupAndMember, LenientReadingWithDefaults) {
    const Group g =
        Group::fromJson(Json{{"groupId", "id"}, {"name", "n"}, {"ownerId", "o"}}, "https://a.example");
    EXPECT_EQ(g.keyEpoch, 0);
    EXPECT_EQ(g.protocolVersion, 1);
    EXPECT_EQ(g.privacyEpoch, 1);
    EXPECT_EQ(g.minClientBuild, 0);
    EXPECT_EQ(g.createdAt, 0);
    EXPECT_EQ(g.lastSeq, 0);
    EXPECT_EQ(g.storageId(), "https://a.example|id");

    const Group reals = Group::fromJson(Json{{"groupId", "id"},
                                             {"name", "n"},
                                             {"ownerId", "o"},
                                             {"keyEpoch", 2.9},
                                             {"lastSeq", -1.5},
                                             {"server", "x"}},
                                        "https://a.example");
    EXPECT_EQ(reals.keyEpoch, 2);
    EXPECT_EQ(reals.lastSeq, -1);
    EXPECT_EQ(reals.server, "https://a.example");
    EXPECT_EQ(Group::fromJson(reals.toJson(), reals.server), reals);

    // A non-string or missing groupId throws TypeError instead of taking a default.
    EXPECT_THROW(Group::fromJson(Json{{"groupId", 1}, {"name", "n"}, {"ownerId", "o"}}, ""), TypeError);
    EXPECT_THROW(Group::fromJson(Json{{"name", "n"}, {"ownerId", "o"}}, ""), TypeError);

    // A null encryptionPublicKey reads as an empty optional, missing versions default to 1 and 0,
    // and a member without displayName throws TypeError.
    const Member m = Member::fromJson(Json{{"deviceId", "d"},
                                           {"publicKey", "p"},
                                           {"displayName", "x"},
                                           {"encryptionPublicKey", nullptr},
                                           {"clientBuild", 7}});
    EXPECT_FALSE(m.encryptionPublicKey);
    EXPECT_EQ(m.clientBuild, 7);
    EXPECT_EQ(m.protocolVersion, 1);
    EXPECT_EQ(m.grantedKeyEpoch, 0);
    EXPECT_EQ(Member::fromJson(m.toJson()), m);
    EXPECT_THROW(Member::fromJson(Json{{"deviceId", "d"}, {"publicKey", "p"}}), TypeError);
}

// With no sender name the label is a prefix plus the first six sender-ID characters upper-cased
// ("abcDEF" → "ABCDEF"); a set senderName is used as is, and expiredAlias overrides both.
TEST(ChatMessage, SenderLabel) {
    ChatMessage m;
    m.envelope.senderId = "abcDEF123";
    EXPECT_EQ(m.temporarySenderId(), "旧ID·ABCDEF");
    m.senderName = "临时·K7M2QX";
    EXPECT_EQ(m.temporarySenderId(), "临时·K7M2QX");
    m.expiredAlias = true;
    EXPECT_EQ(m.temporarySenderId(), "已过期 ID");
}

// Normalization trims spaces, lower-cases scheme and host, drops port 443 and a trailing "/", and
// keeps other ports and bracketed IPv6 literals.
TEST(NormalizeServer, CanonicalForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"  https://Relay.Example.COM/  ", "https://relay.example.com"},
        {"https://relay.example.com:443", "https://relay.example.com"},
        {"HTTPS://relay.example.com:8443/", "https://relay.example.com:8443"},
        {"https://127.0.0.1:9000", "https://127.0.0.1:9000"},
        {"https://[::1]:9000/", "https://[::1]:9000"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalizeServer(input), expected);
    }
}

// A non-https scheme gets the HTTPS message; a path, even an empty query or fragment, user info, a
// missing scheme or an empty host gets the example message.
TEST(NormalizeServer, Refusals) {
    const std::string example = "请输入完整服务地址，例如 https://relay.example.com";
    const std::string https = "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建";
    const std::pair<const char*, std::string> cases[] = {
        {"http://relay.example.com", https},
        {"wss://relay.example.com", https},
        {"https://relay.example.com/api", example},
        {"https://relay.example.com?", example},
        {"https://relay.example.com/?a=1", example},
        {"https://relay.example.com#", example},
        {"https://user@relay.example.com", example},
        {"https://user:pw@relay.example.com", example},
        {"relay.example.com", example},
        {"", example},
        {"https://", example},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { normalizeServer(input); }), expected);
    }
}

// The group-key name Base64-encodes the storage ID; epoch 0 adds no suffix while epoch 5 adds
// ":epoch:5"; the pending name prefixes "pending:", and the flight and voice keys join raw values
// with ":".
TEST(DerivedNames, GroupKeyEntries) {
    const std::string storage = "https://a.example|g";
    const std::string encoded = b64(asBytes(storage));
    EXPECT_EQ(groupKeyName(storage, 0), "group-key:" + encoded);
    EXPECT_EQ(groupKeyName(storage, 5), "group-key:" + encoded + ":epoch:5");
    EXPECT_EQ(pendingGroupKeyName(storage, 5), "pending:group-key:" + encoded + ":epoch:5");
    EXPECT_EQ(keyFlightKey(3, storage, 2), "3:https://a.example|g:2");
    EXPECT_EQ(voiceViewId(storage, "m"), "voice:https://a.example|g:m");
}

} // namespace
} // namespace lumaret
