/*
 * Tests how `CryptoService` seals the alias counting state: the key is derived from the identity
 * by HKDF-SHA256 with a fixed label, the JSON text is sealed with AES-GCM under a 12-byte nonce
 * with that label as associated data, and the result is a JSON wrapper of v, nonce and ciphertext
 * in Base64. Any failure to open the wrapper throws one "unreadable" `FormatError` message, while
 * a wrapper that opens but holds a bad state is refused later by `fromJson` with the separate
 * "corrupt" message.
 */
#include "core/alias_rotation_state.h"
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// With first 0 this gives the 32 bytes 0x00 through 0x1F, the same key material as the hexkey in
// the HKDF test; another first value gives another identity.
Bytes seedBytes(std::uint8_t first) {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return seed;
}

// The fixture identity comes from seed 0, and the state is limit 10 with four uses of a budget of
// 10.
struct SealTest : ::testing::Test {
    CryptoService crypto;
    Identity identity = crypto.identity(seedBytes(0));
    AliasRotationState state{"临时·K7M2QX", 10, 4, 10};
};

TEST_F(SealTest, StateKeyMatchesAnIndependentHkdf) {
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1f -kdfopt hexsalt:
    //   -kdfopt info:lumaret-alias-state-v1 HKDF
    const Bytes expected = {0x43, 0x13, 0x9B, 0x59, 0x77, 0xCD, 0x06, 0x61, 0xE2, 0x1A, 0x7B,
                            0xBA, 0xFB, 0xA0, 0xEA, 0xF6, 0x65, 0xF0, 0x0B, 0xCC, 0xC2, 0x6E,
                            0x9B, 0x9E, 0x58, 0x08, 0x98, 0xAE, 0xC7, 0x76, 0xAA, 0x88};
    // The derived key is compared byte for byte with the value computed outside this code, so any
    // change to the label, salt or digest fails here.
    const SecretBytes key = CryptoService::_stateKey(identity);
    EXPECT_EQ(Bytes(key.view().begin(), key.view().end()), expected);
}

TEST_F(SealTest, SealedFormOpensWithTheDerivedKeyAndLabel) {
    const std::string sealed = crypto.sealAliasState(identity, state.toJson());
    const Json wire = parseJson(sealed);
    // The wrapper has exactly three keys, and v comes first.
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire.begin().key(), "v");
    EXPECT_EQ(wire["v"], 1);
    const Bytes nonce = unb64(wire["nonce"].get<std::string>());
    const Bytes ciphertext = unb64(wire["ciphertext"].get<std::string>());
    EXPECT_EQ(nonce.size(), 12u);
    // Encoding the decoded nonce again must give back the same text, so the Base64 form is
    // canonical.
    EXPECT_EQ(b64(nonce), wire["nonce"]);

    // Opening directly with the derived key, the nonce and the label as associated data shows that
    // the label is bound to the ciphertext and that the plaintext is the compact JSON of the
    // state.
    const SecretBytes plain = CryptoService::aesGcmOpen(CryptoService::_stateKey(identity), nonce, ciphertext,
                                                        asBytes("lumaret-alias-state-v1"));
    EXPECT_EQ(toText(plain.view()), compactJson(state.toJson()));
    EXPECT_EQ(AliasRotationState::fromJson(crypto.openAliasState(identity, sealed)), state);
}

TEST_F(SealTest, EverySealingUsesAFreshNonce) {
    // Two seals of the same state must differ, because each sealing draws a new nonce.
    EXPECT_NE(crypto.sealAliasState(identity, state.toJson()),
              crypto.sealAliasState(identity, state.toJson()));
}

// Seals `plaintext` the way sealAliasState does, for wrappers the service would never produce.
std::string sealRaw(const Identity& identity, std::string_view plaintext, std::size_t nonceSize = 12) {
    const Bytes nonce(nonceSize, 7);
    const Bytes sealed = CryptoService::aesGcmSeal(CryptoService::_stateKey(identity), Bytes(12, 7),
                                                   asBytes(plaintext), asBytes("lumaret-alias-state-v1"));
    return compactJson(Json{{"v", 1}, {"nonce", b64(nonce)}, {"ciphertext", b64(sealed)}});
}

TEST_F(SealTest, EveryFaultGivesTheOneUnreadableMessage) {
    const std::string sealed = crypto.sealAliasState(identity, state.toJson());
    const Json wire = parseJson(sealed);
    // A null value removes the key; any other value replaces it.
    const auto with = [&](const char* key, Json value) {
        Json copy = wire;
        if (value.is_null()) {
            copy.erase(key);
        } else {
            copy[key] = std::move(value);
        }
        return compactJson(copy);
    };
    std::string tampered = wire["ciphertext"].get<std::string>();
    // Changing one Base64 letter keeps the text decodable, so the failure comes from the
    // authentication check and not from decoding.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    const Identity other = crypto.identity(seedBytes(1));

    const struct {
        const char* name;
        const Identity* opener;
        std::string text;
    } cases[] = {
        {"another identity", &other, sealed},
        {"one character of the ciphertext changed", &identity, with("ciphertext", tampered)},
        {"not JSON", &identity, "{"},
        {"JSON array", &identity, "[]"},
        {"version 2", &identity, with("v", 2)},
        {"version missing", &identity, with("v", nullptr)},
        {"nonce missing", &identity, with("nonce", nullptr)},
        {"nonce not Base64", &identity, with("nonce", "***")},
        {"nonce of 11 bytes", &identity, sealRaw(identity, "{}", 11)},
        {"ciphertext shorter than a tag", &identity, with("ciphertext", b64(Bytes(15, 1)))},
        {"ciphertext not text", &identity, with("ciphertext", 5)},
        {"plaintext not an object", &identity, sealRaw(identity, "[1,2]")},
        {"plaintext not JSON", &identity, sealRaw(identity, "not json")},
    };
    // Every fault, from a wrong identity to bad JSON inside, must give the one unreadable message.
    for (const auto& c : cases) {
        try {
            (void)crypto.openAliasState(*c.opener, c.text);
            ADD_FAILURE() << c.name;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "临时ID计数无法解密，已保留原数据并停止发送") << c.name;
        }
    }
    // The raw helper itself produces an openable wrapper.
    EXPECT_EQ(crypto.openAliasState(identity, sealRaw(identity, R"({"x":1})")), Json({{"x", 1}}));
}

TEST_F(SealTest, AnOpenedButBrokenStateIsCorruptNotUnreadable) {
    Json broken = state.toJson();
    // Sealing does not check the state, so this out-of-range count seals and opens; only
    // `fromJson` refuses it.
    broken["used"] = 50;
    const Json opened = crypto.openAliasState(identity, crypto.sealAliasState(identity, broken));
    try {
        (void)AliasRotationState::fromJson(opened);
        ADD_FAILURE();
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "临时ID计数状态损坏，已停止发送以避免重复使用");
    }
}

} // namespace
} // namespace lumaret
