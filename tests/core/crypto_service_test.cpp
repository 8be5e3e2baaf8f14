/*
 * Checks CryptoService's payload rules, message sealing and opening, identities and signatures,
 * and group-key wrapping. Most checks compare the exact FormatError or CryptoError message that
 * test::failureMessage captures, or test::kNoFailure when nothing throws. A shared fixture builds
 * a CryptoService whose clock returns one fixed value, two identities from fixed seeds and a
 * 32-byte group key, so createdAt and device IDs repeat from run to run. Table-driven tests run
 * each row under SCOPED_TRACE so a failing row is named. Some sealing tests build envelopes by
 * hand with aesGcmSeal and sign to reach checks that encrypt would refuse earlier.
 */
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"

#include "support/failure_message.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumaret {
namespace {

// Every seal and open uses these same IDs; OpeningRefusals shows that passing another group ID to
// decrypt is refused as an authentication failure.
const std::string kGroup = "0d9f3c1e-7a2b-4c5d-8e6f-9a0b1c2d3e4f";
const std::string kMessage = "7c2d4e6f-8a1b-4c3d-9e5f-6a7b8c9d0e1f";

struct Fixture : ::testing::Test {
    // The clock is constant, so each encrypt stamps createdAt with this value.
    // TextRoundTripForBothVersions expects it in the decrypted JSON, and the length test counts
    // its 13 digits when sizing its text.
    CryptoService crypto{[] { return std::int64_t{1765843200000}; }};
    // The seeds differ only in their fill byte, which is enough for alice and bob to get different
    // public keys and device IDs.
    Identity alice = crypto.identity(Bytes(32, 1));
    Identity bob = crypto.identity(Bytes(32, 2));
    // A full 32-byte key; the refusal tests pass a 31-byte key to reach the key-length checks in
    // encrypt and wrapGroupKey.
    SecretBytes key = SecretBytes(Bytes(32, 9));
};

using Payload = Fixture;

// A voice descriptor that validatePayload accepts when it sits under type "voice" with a
// senderName; key, nonce and sha256 are Base64 of fixed 32-, 12- and 32-byte buffers. The "voice
// bad attachment" row shows that an object holding only v is refused with its own message.
Json voice() {
    return Json{{"v", 1},
                {"format", "wav_pcm16_16000_mono"},
                {"mediaId", "5b1e2c3d-4f5a-4b6c-9d7e-8f9a0b1c2d3e"},
                {"key", b64(Bytes(32, 1))},
                {"nonce", b64(Bytes(12, 2))},
                {"sha256", b64(Bytes(32, 3))},
                {"byteLength", 100},
                {"durationMs", 1000}};
}

// A valid reaction in which only "set" carries an emoji. Counter 1 and createdAt 5 make the
// untouched payload pass for both actions, so each ReactionRules row changes one field and shows
// which rule it breaks.
Json reaction(const char* action) {
    Json p{{"type", "reaction"}, {"targetMessageId", "abc_DEF-1"}, {"action", action}};
    if (std::string(action) == "set") {
        p["emoji"] = "\U0001F44D";
    }
    p["counter"] = 1;
    p["createdAt"] = 5;
    return p;
}

TEST_F(Payload, Rules) {
    const std::string name80(80, 'n');
    // The limit counts bytes, not characters: the CJK character is 3 UTF-8 bytes, so 3,997 + 3 =
    // 4,000 bytes sits exactly at the limit, and one more "a" makes 4,001 bytes and is refused.
    const std::string fourThousand = std::string(3997, 'a') + "你"; // 4,000 UTF-8 bytes, 3,998 characters
    // Highlights of the table: blank text, including U+3000, shares the length message with
    // missing text; a null type counts as text, while a numeric type is refused like an unknown
    // one. createdAt must be a non-negative integer up to 8640000000000000, so 1.0 is refused. A
    // senderName that is present but null is refused, as are 81 bytes and control characters such
    // as tab or DEL. A voice message may not carry text and needs a senderName.
    const struct {
        const char* name;
        Json payload;
        const char* expected;
    } cases[] = {
        {"text ok", {{"text", fourThousand}, {"createdAt", 0}}, test::kNoFailure},
        {"text 4001 bytes", {{"text", fourThousand + "a"}, {"createdAt", 0}}, "每条消息请限制在4000字节以内"},
        {"text blank", {{"text", " \t\u3000"}, {"createdAt", 0}}, "每条消息请限制在4000字节以内"},
        {"text missing", {{"createdAt", 0}}, "每条消息请限制在4000字节以内"},
        {"type null is text", {{"type", nullptr}, {"text", "x"}, {"createdAt", 0}}, test::kNoFailure},
        {"type text", {{"type", "text"}, {"text", "x"}, {"createdAt", 0}}, test::kNoFailure},
        {"type text blank",
         {{"type", "text"}, {"text", " "}, {"createdAt", 0}},
         "每条消息请限制在4000字节以内"},
        {"type text bad sender",
         {{"type", "text"}, {"text", "x"}, {"createdAt", 0}, {"senderName", 1}},
         "消息临时ID无效"},
        {"createdAt max", {{"text", "x"}, {"createdAt", 8640000000000000LL}}, test::kNoFailure},
        {"createdAt max+1", {{"text", "x"}, {"createdAt", 8640000000000001LL}}, "消息时间无效"},
        {"createdAt real", {{"text", "x"}, {"createdAt", 1.0}}, "消息时间无效"},
        {"createdAt negative", {{"text", "x"}, {"createdAt", -1}}, "消息时间无效"},
        {"createdAt missing", {{"text", "x"}}, "消息时间无效"},
        {"senderName null", {{"text", "x"}, {"createdAt", 0}, {"senderName", nullptr}}, "消息临时ID无效"},
        {"senderName 80 bytes", {{"text", "x"}, {"createdAt", 0}, {"senderName", name80}}, test::kNoFailure},
        {"senderName 81 bytes",
         {{"text", "x"}, {"createdAt", 0}, {"senderName", name80 + "n"}},
         "消息临时ID无效"},
        {"senderName tab", {{"text", "x"}, {"createdAt", 0}, {"senderName", "a\tb"}}, "消息临时ID无效"},
        {"senderName DEL", {{"text", "x"}, {"createdAt", 0}, {"senderName", "a\x7f"}}, "消息临时ID无效"},
        {"senderName blank", {{"text", "x"}, {"createdAt", 0}, {"senderName", "  "}}, "消息临时ID无效"},
        {"voice ok",
         {{"type", "voice"}, {"voice", voice()}, {"senderName", "s"}, {"createdAt", 0}},
         test::kNoFailure},
        {"voice with text",
         {{"type", "voice"}, {"voice", voice()}, {"senderName", "s"}, {"text", "x"}, {"createdAt", 0}},
         "语音消息格式无效"},
        {"voice without sender",
         {{"type", "voice"}, {"voice", voice()}, {"createdAt", 0}},
         "语音消息格式无效"},
        {"voice not object",
         {{"type", "voice"}, {"voice", "x"}, {"senderName", "s"}, {"createdAt", 0}},
         "语音消息格式无效"},
        {"voice bad attachment",
         {{"type", "voice"}, {"voice", Json{{"v", 1}}}, {"senderName", "s"}, {"createdAt", 0}},
         "语音附件描述无效"},
        {"unknown type", {{"type", "poll"}, {"createdAt", 0}}, "此版本不支持该消息类型，请升级客户端"},
        {"type number", {{"type", 3}, {"createdAt", 0}}, "此版本不支持该消息类型，请升级客户端"},
    };
    // Each row validates a fixed payload; failureMessage returns the thrown FormatError text or
    // kNoFailure, so one comparison covers both passing and failing rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { CryptoService::validatePayload(c.payload); }),
                  c.expected);
    }
}

TEST_F(Payload, ReactionRules) {
    // Rules shown by these rows: a set emoji must match exactly, so the heart needs its U+FE0F. A
    // remove may have a null emoji but no emoji text. targetMessageId is refused at 129 characters
    // or with a dot, counter must be a positive integer (1.0 fails), and reactions may not carry a
    // senderName.
    const struct {
        const char* name;
        const char* action;
        std::function<void(Json&)> change;
        const char* expected;
    } cases[] = {
        {"set quick", "set", [](Json&) {}, test::kNoFailure},
        {"set heart", "set", [](Json& p) { p["emoji"] = "\u2764\uFE0F"; }, test::kNoFailure},
        {"set heart without VS16", "set", [](Json& p) { p["emoji"] = "\u2764"; }, "表情事件无效"},
        {"set other emoji", "set", [](Json& p) { p["emoji"] = "\U0001F600"; }, "表情事件无效"},
        {"remove", "remove", [](Json&) {}, test::kNoFailure},
        {"remove emoji null", "remove", [](Json& p) { p["emoji"] = nullptr; }, test::kNoFailure},
        {"remove with emoji", "remove", [](Json& p) { p["emoji"] = "\U0001F44D"; }, "表情事件无效"},
        {"bad action", "set", [](Json& p) { p["action"] = "toggle"; }, "表情事件无效"},
        {"target too long", "set", [](Json& p) { p["targetMessageId"] = std::string(129, 'a'); },
         "表情事件无效"},
        {"target bad char", "set", [](Json& p) { p["targetMessageId"] = "a.b"; }, "表情事件无效"},
        {"counter 0", "set", [](Json& p) { p["counter"] = 0; }, "表情事件无效"},
        {"counter real", "set", [](Json& p) { p["counter"] = 1.0; }, "表情事件无效"},
        {"senderName present", "set", [](Json& p) { p["senderName"] = "x"; }, "表情事件无效"},
        {"v2 remove", "remove",
         [](Json& p) {
             // reactionV2 is accepted only alongside a remove; the same object on a set is
             // refused.
             p["reactionV2"] = {{"v", 1}, {"emoji", "\U0001F600"}};
         },
         test::kNoFailure},
        {"v2 on set", "set",
         [](Json& p) {
             p["reactionV2"] = {{"v", 1}, {"emoji", "\U0001F600"}};
         },
         "扩展表情事件无效"},
        {"v2 third key", "remove",
         [](Json& p) {
             // Version 1 allows exactly the keys v and emoji; a third key is refused, and so are
             // an empty emoji and one of 129 bytes.
             p["reactionV2"] = {{"v", 1}, {"emoji", "\U0001F600"}, {"x", 1}};
         },
         "扩展表情事件无效"},
        {"v2 empty emoji", "remove",
         [](Json& p) {
             p["reactionV2"] = {{"v", 1}, {"emoji", ""}};
         },
         "扩展表情事件无效"},
        {"v2 emoji 129 bytes", "remove",
         [](Json& p) {
             p["reactionV2"] = {{"v", 1}, {"emoji", std::string(129, 'e')}};
         },
         "扩展表情事件无效"},
        {"v2 version 2 free form", "remove",
         [](Json& p) {
             // Version 2 objects may carry any keys, subject only to the size limit tested next.
             p["reactionV2"] = {{"v", 2}, {"a", 1}, {"b", "c"}};
         },
         test::kNoFailure},
        {"v2 over 512 bytes", "remove",
         [](Json& p) {
             // The 500-character value nearly fills the limit, and with the keys and quotes the
             // object goes past 512 bytes.
             p["reactionV2"] = {{"v", 2}, {"a", std::string(500, 'x')}};
         },
         "扩展表情事件无效"},
        {"v2 version real", "remove",
         [](Json& p) {
             // The version must be an integer; 1.0 is refused just as a real counter or createdAt
             // is.
             p["reactionV2"] = {{"v", 1.0}, {"emoji", "e"}};
         },
         "扩展表情事件无效"},
        {"v2 not object", "remove", [](Json& p) { p["reactionV2"] = nullptr; }, "扩展表情事件无效"},
    };
    // Each row starts from a fresh reaction() so one row's change cannot carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json p = reaction(c.action);
        c.change(p);
        EXPECT_EQ(test::failureMessage<FormatError>([&] { CryptoService::validatePayload(p); }), c.expected);
    }
}

using Sealing = Fixture;

// Epoch 0 seals envelope version 1 and a positive epoch seals version 2. The round trip goes
// through toJson and fromJson, so the wire form must keep every field that decrypt checks.
TEST_F(Sealing, TextRoundTripForBothVersions) {
    for (const std::int64_t epoch : {0LL, 5LL}) {
        SCOPED_TRACE(epoch);
        const Envelope e = crypto.encrypt(kGroup, key, alice, epoch, kMessage, "临时·K7M2QX", "你好");
        EXPECT_EQ(e.version(), epoch == 0 ? 1 : 2);
        EXPECT_EQ(e.senderId, alice.deviceId);
        EXPECT_EQ(unb64(e.nonce).size(), 12u);
        const Envelope wire = Envelope::fromJson(e.toJson());
        const Json payload = crypto.decrypt(wire, key, alice.publicKey, kGroup);
        // The expected text also fixes the key order of the compact payload: text, then createdAt
        // from the fixed clock, then senderName.
        EXPECT_EQ(compactJson(payload),
                  R"({"text":"你好","createdAt":1765843200000,"senderName":"临时·K7M2QX"})");
    }
}

// encrypt validates before sealing. Blank text gets the payload message, while a 31-byte key, a
// negative epoch and an epoch above kMaxSafeInteger share one epoch-and-key message.
TEST_F(Sealing, RefusesBeforeEncrypting) {
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.encrypt(kGroup, key, alice, 1, kMessage, "s", "  "); }),
              "每条消息请限制在4000字节以内");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.encrypt(kGroup, Bytes(31, 1), alice, 1, kMessage, "s", "x"); }),
              "群密钥代次无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.encrypt(kGroup, key, alice, -1, kMessage, "s", "x"); }),
              "群密钥代次无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.encrypt(kGroup, key, alice, kMaxSafeInteger + 1, kMessage, "s", "x"); }),
              "群密钥代次无效");
}

// Control characters are escaped sixfold in the sealed payload, so a text well within its byte
// limit can seal to a ciphertext text that readers refuse: that one is refused before sealing.
TEST_F(Sealing, SealsNothingReadersWouldRefuseForItsLength) {
    // Builds a text whose compact payload is exactly payloadBytes long. The 1,400 \x01 characters
    // become six bytes each once escaped, 8,400 in all, and the rest of the JSON adds 54, so base
    // is 8,454. For 8,984 that leaves 530 'a's: a text of 1,930 raw bytes, well under 4,000.
    const auto textSealingTo = [&](std::size_t payloadBytes) {
        std::string text(1400, '\x01');
        const std::size_t base =
            compactJson(Json{{"text", text}, {"createdAt", 1765843200000}, {"senderName", "s"}}).size();
        return text + std::string(payloadBytes - base, 'a');
    };
    // 8,984 payload bytes and the 16-byte tag give 12,000 Base64 characters.
    const Envelope longest = crypto.encrypt(kGroup, key, alice, 1, kMessage, "s", textSealingTo(8984));
    EXPECT_EQ(longest.ciphertext.size(), 12000u);
    // The longest sealed envelope still passes fromJson, so the reader's limit and the sealer's
    // limit agree at exactly 12,000 characters.
    EXPECT_EQ(Envelope::fromJson(longest.toJson()), longest);
    // One more payload byte gives 9,001 sealed bytes and 12,004 Base64 characters, so encrypt
    // refuses it before anything is sent.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.encrypt(kGroup, key, alice, 1, kMessage, "s", textSealingTo(8985)); }),
              "消息长度无效");
}

// Each refusal below uses the same valid envelope, changing one input at a time.
TEST_F(Sealing, OpeningRefusals) {
    const Envelope e = crypto.encrypt(kGroup, key, alice, 2, kMessage, "s", "x");
    EXPECT_EQ(
        test::failureMessage<FormatError>([&] { crypto.decrypt(e, key, alice.publicKey, "other-group"); }),
        "消息身份验证失败");
    EXPECT_EQ(test::failureMessage<FormatError>([&] { crypto.decrypt(e, key, bob.publicKey, kGroup); }),
              "消息身份验证失败");
    // A key that decodes but has the wrong length (31 bytes) is reported as an authentication
    // failure, not as a format error.
    EXPECT_EQ(test::failureMessage<FormatError>([&] { crypto.decrypt(e, key, b64(Bytes(31, 1)), kGroup); }),
              "消息身份验证失败");
    // A sender key that is not Base64 at all fails with the decoder's own error, like every
    // other undecodable input; only a key of another device is an authentication failure.
    EXPECT_EQ(test::failureMessage<FormatError>([&] { crypto.decrypt(e, key, "short", kGroup); }),
              test::failureMessage<FormatError>([] { unb64("short"); }));

    // A changed signing field (the epoch) no longer verifies.
    Envelope otherEpoch = e;
    // The copy keeps e intact for the later checks; only the signed epoch differs.
    otherEpoch.keyEpoch = 3;
    EXPECT_EQ(
        test::failureMessage<FormatError>([&] { crypto.decrypt(otherEpoch, key, alice.publicKey, kGroup); }),
        "消息身份验证失败");

    // The wrong key fails the tag, after the signature passed.
    EXPECT_EQ(
        test::failureMessage<CryptoError>([&] { crypto.decrypt(e, Bytes(32, 8), alice.publicKey, kGroup); }),
        "密文认证失败");
}

// The helper follows encrypt's steps by hand: it seals the text with the envelope's AAD under a
// fixed nonce, then signs signingText. Both checks pass, so only the payload rules can refuse what
// comes out.
TEST_F(Sealing, OpenedPayloadIsCheckedToo) {
    // A sender that seals a payload the rules refuse (bypassing encryptPayload) is refused on opening.
    const auto seal = [&](const std::string& plaintext) {
        Envelope e;
        e.groupId = kGroup;
        e.messageId = kMessage;
        e.senderId = alice.deviceId;
        e.keyEpoch = 1;
        const Bytes nonce(12, 4);
        e.nonce = b64(nonce);
        e.ciphertext = b64(CryptoService::aesGcmSeal(key, nonce, asBytes(plaintext), asBytes(e.aad())));
        return e.withSignature(crypto.sign(alice, e.signingText()));
    };
    // A JSON array is refused as an invalid body before any field rule runs.
    EXPECT_EQ(
        test::failureMessage<FormatError>([&] { crypto.decrypt(seal("[1]"), key, alice.publicKey, kGroup); }),
        "消息正文无效");
    // An object without createdAt gets the same message validatePayload gives, so the full payload
    // rules run after opening.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.decrypt(seal(R"({"text":"x"})"), key, alice.publicKey, kGroup); }),
              "消息时间无效");
    // Text that is not JSON, and bytes that are not UTF-8, are refused with some FormatError; the
    // message is not fixed.
    EXPECT_NE(test::failureMessage<FormatError>(
                  [&] { crypto.decrypt(seal("{not json"), key, alice.publicKey, kGroup); }),
              test::kNoFailure);
    EXPECT_NE(test::failureMessage<FormatError>(
                  [&] { crypto.decrypt(seal("\xff\xfe"), key, alice.publicKey, kGroup); }),
              test::kNoFailure);
}

// Seeds must be 32 bytes for both kinds of identity. The device ID is the hash of the decoded
// public key.
TEST_F(Fixture, IdentitiesAndSignatures) {
    EXPECT_EQ(test::failureMessage<FormatError>([&] { crypto.identity(Bytes(31, 1)); }), "身份密钥损坏");
    EXPECT_EQ(test::failureMessage<FormatError>([&] { crypto.encryptionIdentity(Bytes(33, 1)); }),
              "密钥分发身份损坏");
    EXPECT_EQ(alice.deviceId, crypto.hash(unb64(alice.publicKey)));
    // 43 characters is unpadded Base64 of 32 bytes; padding would give 44. Likewise a signature's
    // 86 characters are 64 bytes unpadded.
    EXPECT_EQ(alice.publicKey.size(), 43u);
    // Without a seed, identity() makes a fresh key each call, so two calls give different device
    // IDs.
    EXPECT_NE(crypto.identity().deviceId, crypto.identity().deviceId);

    const std::string sig = crypto.sign(alice, "hello");
    EXPECT_EQ(sig.size(), 86u);
    // verify returns false for a changed text or another key. It throws CryptoError when the key
    // or signature has the wrong length, and FormatError when the input is not Base64.
    EXPECT_TRUE(crypto.verify(alice.publicKey, "hello", sig));
    EXPECT_FALSE(crypto.verify(alice.publicKey, "hellO", sig));
    EXPECT_FALSE(crypto.verify(bob.publicKey, "hello", sig));
    EXPECT_THROW(crypto.verify(b64(Bytes(31, 1)), "hello", sig), CryptoError);
    EXPECT_THROW(crypto.verify(alice.publicKey, "hello", b64(Bytes(63, 1))), CryptoError);
    EXPECT_THROW(crypto.verify(alice.publicKey, "hello", "@@@"), FormatError);

    const std::string uuid = crypto.uuidV4();
    EXPECT_EQ(uuid.size(), 36u);
    // In a version-4 UUID, position 14 holds the version digit and position 19 holds one of 8, 9,
    // a or b.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

// Alice wraps the fixture key at epoch 4 for bob's encryption key; unwrap plays bob's side and
// names alice as the owner by device ID and public key.
struct Wrapping : Fixture {
    EncryptionIdentity bobEnc = crypto.encryptionIdentity(Bytes(32, 5));
    WrappedGroupKey wrap() const {
        return crypto.wrapGroupKey(kGroup, key, 4, bob.deviceId, bobEnc.encryptionPublicKey, alice);
    }
    SecretBytes unwrap(const WrappedGroupKey& w) const {
        return crypto.unwrapGroupKey(bobEnc, alice.deviceId, kGroup, alice.publicKey, bob, w);
    }
};

// Each wrap draws a fresh ephemeral key and nonce, so every field differs between a and b, yet
// both unwrap to the same 32 bytes.
TEST_F(Wrapping, TwoWrapsDifferAndBothUnwrap) {
    const WrappedGroupKey a = wrap();
    const WrappedGroupKey b = wrap();
    EXPECT_NE(a.ephemeralKey, b.ephemeralKey);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_NE(a.signature, b.signature);
    EXPECT_EQ(unwrap(a).view().size(), 32u);
    EXPECT_TRUE(std::ranges::equal(unwrap(a).view(), key.view()));
    EXPECT_TRUE(std::ranges::equal(unwrap(b).view(), key.view()));
}

// Unlike encrypt, which takes epoch 0, wrapping needs a positive epoch. A 31-byte key, epoch 0 and
// a malformed device ID share one parameter message, while bad recipient keys get another.
TEST_F(Wrapping, WrapRefusals) {
    const std::string recipient = bobEnc.encryptionPublicKey;
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, Bytes(31, 1), 1, bob.deviceId, recipient, alice); }),
              "群密钥参数无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, key, 0, bob.deviceId, recipient, alice); }),
              "群密钥参数无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, key, 1, "short", recipient, alice); }),
              "群密钥参数无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, key, 1, bob.deviceId, recipient + "=", alice); }),
              "密钥接收身份无效");
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, key, 1, bob.deviceId, b64(Bytes(31, 1)), alice); }),
              "密钥接收身份无效");
    // A low-order recipient key makes the shared secret all zero.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.wrapGroupKey(kGroup, key, 1, bob.deviceId, b64(Bytes(32, 0)), alice); }),
              "密钥协商失败");
}

// tampered copies the good wrap and changes one field, so each check isolates one cause.
TEST_F(Wrapping, UnwrapRefusals) {
    const WrappedGroupKey good = wrap();
    const auto tampered = [&](const std::function<void(WrappedGroupKey&)>& change) {
        WrappedGroupKey w = good;
        change(w);
        return w;
    };
    // A nonce that no longer decodes cleanly is refused as a format error before any signature
    // check.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { unwrap(tampered([](WrappedGroupKey& w) { w.nonce += "="; })); }),
              "群密钥封装格式无效");
    // The signature covers the epoch and the group ID, so changing either is refused as a bad
    // signature or recipient.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { unwrap(tampered([&](WrappedGroupKey& w) { w.keyEpoch = 5; })); }),
              "群密钥签名或接收身份无效");
    EXPECT_EQ(test::failureMessage<FormatError>([&] {
                  crypto.unwrapGroupKey(bobEnc, alice.deviceId, "other", alice.publicKey, bob, good);
              }),
              "群密钥签名或接收身份无效");
    // The owner's key must hash to the owner's device ID.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.unwrapGroupKey(bobEnc, alice.deviceId, kGroup, bob.publicKey, bob, good); }),
              "群密钥签名或接收身份无效");
    // An owner key that is not Base64 fails with unb64's own message, as in decrypt.
    EXPECT_EQ(test::failureMessage<FormatError>(
                  [&] { crypto.unwrapGroupKey(bobEnc, alice.deviceId, kGroup, "@@@", bob, good); }),
              test::failureMessage<FormatError>([] { unb64("@@@"); }));
    // Wrapped for Bob, read by Alice.
    EXPECT_EQ(test::failureMessage<FormatError>([&] {
                  crypto.unwrapGroupKey(bobEnc, alice.deviceId, kGroup, alice.publicKey, alice, good);
              }),
              "群密钥签名或接收身份无效");
    // The local seed no longer gives the registered public key.
    EncryptionIdentity mismatched{SecretBytes(Bytes(32, 6)), bobEnc.encryptionPublicKey};
    // The seed here derives a key other than the stored encryptionPublicKey, and unwrap refuses
    // the mismatch with its own message.
    EXPECT_EQ(test::failureMessage<FormatError>([&] {
                  crypto.unwrapGroupKey(mismatched, alice.deviceId, kGroup, alice.publicKey, bob, good);
              }),
              "本机密钥分发身份不一致");
}

} // namespace
} // namespace lumaret
