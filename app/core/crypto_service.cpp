/*
 * Puts the app's cryptography on OpenSSL: Ed25519 identities sign and verify, X25519 identities
 * receive group keys, and AES-256-GCM seals messages, wrapped group keys and the alias state.
 * Sending runs encryptPayload (validate, seal with the envelope's AAD, sign); receiving runs
 * decrypt the other way round, checking group, sender and signature before opening and validating.
 * A group key is wrapped for one recipient with a fresh X25519 key and an HKDF-derived key, then
 * signed; unwrapGroupKey repeats the checks and the derivation from the recipient's side.
 * primitiveFailure raises CryptoError when an OpenSSL call fails; most refused input raises
 * FormatError.
 */
#include "crypto_service.h"

#include "alias_rotation_state.h"
#include "base64.h"
#include "errors.h"
#include "quick_reactions.h"
#include "text_util.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <regex>

namespace lumaret {

namespace {

// Deleters for unique_ptr, so every OpenSSL object is freed on the throw paths as well.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Upper bound for a payload's createdAt in validatePayload.
constexpr std::int64_t kMaxCreatedAt = 8640000000000000LL;

// CryptoError marks an OpenSSL failure, apart from the FormatError raised for refused input.
[[noreturn]] void primitiveFailure(const char* what) {
    throw CryptoError(what);
}

// The seed is used as the raw private key; a null result from OpenSSL becomes CryptoError.
Pkey privateKey(int type, ByteView seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, seed.data(), seed.size()));
    if (!key) {
        primitiveFailure("私钥无效");
    }
    return key;
}

// Ed25519 and X25519 public keys are both 32 bytes; any other size counts as a failure.
Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(32);
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != 32) {
        primitiveFailure("公钥导出失败");
    }
    return out;
}

// The byte count of the UTF-8 text, so sender names are limited in bytes, not characters.
std::size_t utf8Size(const std::string& text) {
    return text.size();
}

// HKDF with HMAC-SHA-256 (RFC 5869), empty salt, 32 output bytes.
SecretBytes hkdfSha256(ByteView inputKey, ByteView info) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // Writable storage because the OSSL_PARAM constructors take non-const pointers; the salt needs
    // an address even at length 0.
    char digest[] = "SHA256";
    unsigned char emptySalt = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()),
                                          inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &emptySalt, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes key(32);
    // kctx is null when HKDF could not be fetched; that and a failed derivation both raise
    // CryptoError.
    if (!kctx || EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) != 1) {
        primitiveFailure("HKDF 失败");
    }
    return key;
}

// Serves as HKDF info for the state key and as the AAD of the sealed state.
constexpr std::string_view kAliasStateLabel = "lumaret-alias-state-v1";

// Zero-fills a plaintext text when it goes out of scope, on the failure paths too.
class WipeOnExit {
public:
    // Keeps only a reference, so the string must outlive the guard; the bytes up to its size at
    // destruction are wiped.
    explicit WipeOnExit(std::string& text) : _text(text) {}
    ~WipeOnExit() { wipe(_text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& _text;
};

} // namespace

// With an empty clock nowMs reads the system clock; a given one lets callers fix the time.
CryptoService::CryptoService(WallClock wallClockMs) : _wallClockMs(std::move(wallClockMs)) {}

std::int64_t CryptoService::nowMs() const {
    if (_wallClockMs) {
        return _wallClockMs();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// --- identities ------------------------------------------------------------------------------

Identity CryptoService::identity(std::optional<ByteView> seed) const {
    // A given seed is copied into SecretBytes; with none, a new key from randomKey becomes the
    // seed.
    SecretBytes ownSeed = seed ? SecretBytes(*seed) : randomKey();
    if (ownSeed.size() != 32) {
        throw FormatError("身份密钥损坏");
    }
    const Pkey key = privateKey(EVP_PKEY_ED25519, ownSeed);
    const Bytes publicKey = rawPublicKey(key.get());
    Identity identity;
    identity.publicKey = b64(publicKey);
    // The device id is b64 of SHA-256 over the raw public key, 43 characters; decrypt and
    // unwrapGroupKey recompute it to tie a public key to an id.
    identity.deviceId = hash(publicKey);
    identity.seed = std::move(ownSeed);
    return identity;
}

EncryptionIdentity CryptoService::encryptionIdentity(std::optional<ByteView> seed) const {
    // Same pattern as identity for an X25519 key, which gets no device id.
    SecretBytes ownSeed = seed ? SecretBytes(*seed) : randomKey();
    if (ownSeed.size() != 32) {
        throw FormatError("密钥分发身份损坏");
    }
    const Pkey key = privateKey(EVP_PKEY_X25519, ownSeed);
    EncryptionIdentity identity;
    identity.encryptionPublicKey = b64(rawPublicKey(key.get()));
    identity.seed = std::move(ownSeed);
    return identity;
}

// --- primitives ------------------------------------------------------------------------------

Bytes CryptoService::sha256(ByteView bytes) {
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != 32) {
        primitiveFailure("SHA-256 失败");
    }
    return digest;
}

std::string CryptoService::hash(ByteView bytes) const {
    return b64(sha256(bytes));
}

std::string CryptoService::sign(const Identity& identity, std::string_view text) const {
    if (identity.seed.size() != 32) {
        throw FormatError("身份密钥损坏");
    }
    // The key object is rebuilt from the seed on every call; none is kept.
    const Pkey key = privateKey(EVP_PKEY_ED25519, identity.seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Bytes signature(64);
    std::size_t size = signature.size();
    const ByteView message = asBytes(text);
    // Ed25519 signs in one pass, so no digest is named; the 64-byte signature becomes 86 Base64
    // characters.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != 64) {
        primitiveFailure("签名失败");
    }
    return b64(signature);
}

bool CryptoService::verify(std::string_view publicKey, std::string_view text,
                           std::string_view signature) const {
    // unb64 accepts both alphabets and optional padding and throws FormatError on bad text;
    // callers that need the exact text check canonicalBytes first, as _verifyWire does.
    const Bytes keyBytes = unb64(publicKey);
    const Bytes signatureBytes = unb64(signature);
    // A wrong length is raised as CryptoError, while a key OpenSSL will not load only yields
    // false.
    if (keyBytes.size() != 32) {
        throw CryptoError("签名公钥长度无效");
    }
    if (signatureBytes.size() != 64) {
        throw CryptoError("签名长度无效");
    }
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keyBytes.data(), keyBytes.size()));
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const ByteView message = asBytes(text);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signatureBytes.data(), signatureBytes.size(), message.data(),
                            message.size()) == 1;
}

Bytes CryptoService::randomBytes(std::size_t count) const {
    Bytes out(count);
    // A count of 0 returns an empty vector without calling RAND_bytes.
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        primitiveFailure("随机数生成失败");
    }
    return out;
}

std::string CryptoService::uuidV4() const {
    Bytes b = randomBytes(16);
    // Sets the version nibble to 4 and the two variant bits to 10, as RFC 4122 defines for random
    // UUIDs.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

Bytes CryptoService::aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    if (key.size() != 32 || nonce.size() != 12) {
        primitiveFailure("AES-GCM 参数无效");
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // GCM adds no padding, so the output is plaintext.size() bytes of ciphertext followed by the
    // 16-byte tag: 10 bytes in, 26 out.
    Bytes out(plaintext.size() + 16);
    int length = 0;
    int finalLength = 0;
    // AAD goes in first with a null output buffer; an empty AAD is skipped.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
        primitiveFailure("AES-GCM 加密失败");
    }
    return out;
}

SecretBytes CryptoService::aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    // Fewer than 16 bytes cannot hold a tag.
    if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) {
        primitiveFailure("AES-GCM 参数无效");
    }
    const std::size_t size = sealed.size() - 16;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    SecretBytes out(size);
    // The last 16 bytes are the tag; it is set before EVP_DecryptFinal_ex, which fails when it
    // does not match.
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end());
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &finalLength) != 1) {
        // A wrong key, nonce, AAD or tag all give this one error; out is SecretBytes, so bytes
        // already decrypted are zero-filled on unwind.
        throw CryptoError("密文认证失败");
    }
    return out;
}

// --- messages --------------------------------------------------------------------------------

Envelope CryptoService::encrypt(const std::string& groupId, ByteView groupKey, const Identity& identity,
                                std::int64_t keyEpoch, const std::string& messageId,
                                const std::string& senderName, const std::string& text) const {
    // createdAt comes from nowMs, so a fixed clock gives a fixed timestamp.
    Json payload{{"text", text}, {"createdAt", nowMs()}, {"senderName", senderName}};
    // Wipes the text held inside payload once encryptPayload has returned or thrown.
    const WipeOnExit wipeText(payload["text"].get_ref<std::string&>());
    return encryptPayload(groupId, groupKey, identity, keyEpoch, messageId, payload);
}

Envelope CryptoService::encryptPayload(const std::string& groupId, ByteView groupKey,
                                       const Identity& identity, std::int64_t keyEpoch,
                                       const std::string& messageId, const Json& payload) const {
    // A payload that validatePayload refuses is never sealed, the same test decrypt applies on
    // receipt.
    validatePayload(payload);
    // keyEpoch may be 0 here, while wrapGroupKey requires at least 1.
    if (keyEpoch < 0 || keyEpoch > kMaxSafeInteger || groupKey.size() != 32) {
        throw FormatError("群密钥代次无效");
    }
    // A fresh random 12-byte nonce for every message, as AES-GCM needs a nonce that is never
    // reused under one key.
    const Bytes nonce = randomBytes(12);
    Envelope envelope;
    envelope.groupId = groupId;
    envelope.messageId = messageId;
    envelope.senderId = identity.deviceId;
    envelope.keyEpoch = keyEpoch;
    envelope.nonce = b64(nonce);
    std::string plaintext = compactJson(payload);
    const WipeOnExit wipePlaintext(plaintext);
    // Readers refuse a ciphertext text above the record's limit; escaped characters (a control
    // character takes six) can pass the payload's byte limit and still break it. The text is the
    // unpadded Base64 of the ciphertext and its 16-byte tag.
    if ((4 * (plaintext.size() + 16) + 2) / 3 > Envelope::kMaxCiphertextChars) {
        throw FormatError("消息长度无效");
    }
    // All envelope fields are set before aad() is taken, and signingText() is taken only after
    // ciphertext is filled, so the signature comes last.
    const Bytes sealed = aesGcmSeal(groupKey, nonce, asBytes(plaintext), asBytes(envelope.aad()));
    envelope.ciphertext = b64(sealed);
    return envelope.withSignature(sign(identity, envelope.signingText()));
}

// Refuses in order a different group, a sender key whose hash is not senderId and a bad signature,
// all before any decryption; the payload is validated only after it opens.
Json CryptoService::decrypt(const Envelope& envelope, ByteView groupKey, std::string_view senderPublicKey,
                            std::string_view groupId) const {
    // A key or signature that does not decode is the decoder's failure and passes through; only
    // a well-formed sender that does not match is refused as inauthentic.
    if (envelope.groupId != groupId || hash(unb64(senderPublicKey)) != envelope.senderId ||
        !verify(senderPublicKey, envelope.signingText(), envelope.signature)) {
        throw FormatError("消息身份验证失败");
    }
    const Bytes sealed = unb64(envelope.ciphertext);
    // A short ciphertext is a FormatError here rather than aesGcmOpen's CryptoError.
    if (sealed.size() < 16) {
        throw FormatError("密文损坏");
    }
    const SecretBytes plain = aesGcmOpen(groupKey, unb64(envelope.nonce), sealed, asBytes(envelope.aad()));
    // Parsed from the zero-filled buffer itself rather than from an unwiped text copy.
    Json payload = parseJson(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!payload.is_object()) {
        throw FormatError("消息正文无效");
    }
    validatePayload(payload);
    return payload;
}

bool CryptoService::isValidSenderName(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& name = value.get_ref<const std::string&>();
    // Example: 27 characters of 3 UTF-8 bytes each are 81 bytes and are refused.
    if (isBlank(name) || utf8Size(name) > 80) {
        return false;
    }
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // C0 control bytes and DEL are refused; bytes from 0x80 up pass, so multibyte UTF-8 is
        // allowed.
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
    }
    return true;
}

void CryptoService::validatePayload(const Json& payload) {
    if (!payload.is_object()) {
        throw FormatError("消息正文无效");
    }
    // createdAt is required for every type, from 0 to kMaxCreatedAt.
    const auto createdAt =
        payload.contains("createdAt") ? jsonInteger(payload["createdAt"], 0, kMaxCreatedAt) : std::nullopt;
    if (!createdAt) {
        throw FormatError("消息时间无效");
    }
    const auto typeIt = payload.find("type");
    const std::string* type = textMember(payload, "type");
    // A missing or null type means text; a type present but not a string fails every branch and
    // reaches the unsupported-type error.
    const bool isText = typeIt == payload.end() || typeIt->is_null() || (type != nullptr && *type == "text");

    if (isText) {
        const std::string* text = textMember(payload, "text");
        // The 4000 limit counts bytes of the UTF-8 text.
        if (text == nullptr || isBlank(*text) || text->size() > 4000) {
            throw FormatError("每条消息请限制在4000字节以内");
        }
        if (payload.contains("senderName") && !isValidSenderName(payload["senderName"])) {
            throw FormatError("消息临时ID无效");
        }
        return;
    }
    if (type != nullptr && *type == "voice") {
        // Unlike text, a voice message must carry a valid senderName and no text member.
        const bool senderOk = payload.contains("senderName") && isValidSenderName(payload["senderName"]);
        if (payload.contains("text") || !payload.contains("voice") || !payload["voice"].is_object() ||
            !senderOk) {
            throw FormatError("语音消息格式无效");
        }
        // Its result is dropped.
        VoiceAttachment::fromJson(payload["voice"]);
        return;
    }
    if (type != nullptr && *type == "reaction") {
        // Target ids are 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
        static const std::regex kTarget("^[A-Za-z0-9_-]{1,128}$");
        const auto invalid = [] { return FormatError("表情事件无效"); };
        const std::string* target = textMember(payload, "targetMessageId");
        const auto counter =
            payload.contains("counter") ? jsonInteger(payload["counter"], 1, kMaxSafeInteger) : std::nullopt;
        if (target == nullptr || !std::regex_match(*target, kTarget) || !counter) {
            throw invalid();
        }
        const std::string* action = textMember(payload, "action");
        if (action == nullptr || (*action != "set" && *action != "remove")) {
            throw invalid();
        }
        const auto emojiIt = payload.find("emoji");
        // set needs an emoji that isQuickReaction accepts; remove allows emoji only as absent or
        // null.
        if (*action == "set") {
            if (emojiIt == payload.end() || !emojiIt->is_string() ||
                !isQuickReaction(emojiIt->get_ref<const std::string&>())) {
                throw invalid();
            }
        } else if (emojiIt != payload.end() && !emojiIt->is_null()) {
            throw invalid();
        }
        // Reactions never carry a sender name.
        if (payload.contains("senderName")) {
            throw invalid();
        }
        if (payload.contains("reactionV2")) {
            const auto extended = [] { return FormatError("扩展表情事件无效"); };
            const Json& v2 = payload["reactionV2"];
            // reactionV2 is accepted only on a remove.
            if (*action != "remove" || !v2.is_object()) {
                throw extended();
            }
            const auto version = v2.contains("v") ? jsonInteger(v2["v"], 1, kMaxSafeInteger) : std::nullopt;
            // Any version needs v of 1 or more and at most 512 bytes of compact JSON; version 1
            // must also hold exactly v and a non-empty emoji of at most 128 bytes, while other
            // versions get only the general checks.
            if (!version || compactJson(v2).size() > 512) {
                throw extended();
            }
            if (*version == 1) {
                const std::string* emoji = textMember(v2, "emoji");
                if (v2.size() != 2 || emoji == nullptr || emoji->empty() || emoji->size() > 128) {
                    throw extended();
                }
            }
        }
        return;
    }
    throw FormatError("此版本不支持该消息类型，请升级客户端");
}

// --- group keys ------------------------------------------------------------------------------

SecretBytes CryptoService::_wrapKey(ByteView ownSeed, std::string_view otherPublicKey,
                                    std::string_view context) const {
    // The peer key must be the exact unpadded text of 32 bytes.
    const auto otherBytes = canonicalBytes(otherPublicKey, 32);
    if (!otherBytes) {
        throw FormatError("密钥接收身份无效");
    }
    const Pkey own = privateKey(EVP_PKEY_X25519, ownSeed);
    const Pkey other(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, otherBytes->data(), otherBytes->size()));
    // Both sides reach the same shared secret: the ephemeral seed with the recipient's key when
    // wrapping, the recipient's seed with the ephemeral key when unwrapping.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    SecretBytes shared(32);
    std::size_t size = shared.size();
    // OpenSSL refuses to derive an all-zero secret (a low-order peer key), which is exactly the
    // case to refuse; check the bytes as well so the rule holds whatever the library does.
    const bool derived = other && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                         EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1 &&
                         EVP_PKEY_derive(ctx.get(), shared.data(), &size) == 1 && size == 32;
    // The OR of all bytes is 0 only when every byte is zero.
    unsigned char any = 0;
    for (std::size_t i = 0; i < shared.size(); ++i) {
        any |= shared.data()[i];
    }
    if (!derived || any == 0) {
        throw FormatError("密钥协商失败");
    }

    // The context as HKDF info ties the derived key to that context.
    return hkdfSha256(shared, asBytes(context));
}

WrappedGroupKey CryptoService::wrapGroupKey(const std::string& groupId, ByteView groupKey,
                                            std::int64_t keyEpoch, const std::string& recipientId,
                                            const std::string& recipientKey, const Identity& identity) const {
    bool recipientOk = false;
    try {
        // recipientId must decode to 32 bytes, the length of a device id's hash.
        recipientOk = unb64(recipientId).size() == 32;
    } catch (const FormatError&) {
        recipientOk = false;
    }
    if (groupKey.size() != 32 || keyEpoch < 1 || keyEpoch > kMaxSafeInteger || !recipientOk) {
        throw FormatError("群密钥参数无效");
    }
    // A new ephemeral X25519 key for each wrap; only its public half goes into the record.
    const SecretBytes ephemeralSeed = randomKey();
    const Pkey ephemeral = privateKey(EVP_PKEY_X25519, ephemeralSeed);

    WrappedGroupKey wrapped;
    wrapped.keyEpoch = keyEpoch;
    wrapped.senderId = identity.deviceId;
    wrapped.recipientId = recipientId;
    wrapped.recipientKey = recipientKey;
    wrapped.ephemeralKey = b64(rawPublicKey(ephemeral.get()));
    // The same context serves as HKDF info in _wrapKey and as the AAD of the seal.
    const std::string context = wrapped.context(groupId);
    const SecretBytes wrapKey = _wrapKey(ephemeralSeed, recipientKey, context);
    const Bytes nonce = randomBytes(12);
    wrapped.nonce = b64(nonce);
    wrapped.ciphertext = b64(aesGcmSeal(wrapKey, nonce, groupKey, asBytes(context)));
    // Signed after every field, ciphertext included, is set.
    return wrapped.withSignature(sign(identity, wrapped.signingText(groupId)));
}

// Refuses a record not from the owner, an owner key whose hash is not ownerDeviceId, a record for
// another device or encryption key, or a bad owner signature, all before any key work.
SecretBytes CryptoService::unwrapGroupKey(const EncryptionIdentity& encryptionIdentity,
                                          const std::string& ownerDeviceId, const std::string& groupId,
                                          std::string_view ownerPublicKey, const Identity& identity,
                                          const WrappedGroupKey& wrapped) const {
    // A round trip through JSON makes the record pass fromJson's checks before use.
    const WrappedGroupKey record = WrappedGroupKey::fromJson(wrapped.toJson());

    // As in decrypt, an owner key that does not decode fails with the decoder's own error.
    if (record.senderId != ownerDeviceId || hash(unb64(ownerPublicKey)) != ownerDeviceId ||
        record.recipientId != identity.deviceId ||
        record.recipientKey != encryptionIdentity.encryptionPublicKey ||
        !verify(ownerPublicKey, record.signingText(groupId), record.signature)) {
        throw FormatError("群密钥签名或接收身份无效");
    }
    // The stored public key is recomputed from the seed; a mismatch is refused before the seed is
    // used.
    if (encryptionIdentity.seed.size() != 32 ||
        this->encryptionIdentity(encryptionIdentity.seed.view()).encryptionPublicKey !=
            encryptionIdentity.encryptionPublicKey) {
        throw FormatError("本机密钥分发身份不一致");
    }
    const std::string context = record.context(groupId);
    const SecretBytes wrapKey = _wrapKey(encryptionIdentity.seed, record.ephemeralKey, context);
    // The context goes in again as AAD, as when wrapping, so a different context fails
    // authentication.
    return aesGcmOpen(wrapKey, unb64(record.nonce), unb64(record.ciphertext), asBytes(context));
}

// --- temporary-ID state ---------------------------------------------------------------------

SecretBytes CryptoService::_stateKey(const Identity& identity) {
    if (identity.seed.size() != 32) {
        throw FormatError("身份密钥损坏");
    }
    // Derived, not stored: the same identity seed always gives the same state key.
    return hkdfSha256(identity.seed, asBytes(kAliasStateLabel));
}

std::string CryptoService::sealAliasState(const Identity& identity, const Json& state) const {
    const SecretBytes key = _stateKey(identity);
    // A new nonce on every seal, so sealing the same state twice gives different text.
    const Bytes nonce = randomBytes(12);
    std::string plaintext = compactJson(state);
    const WipeOnExit wipePlaintext(plaintext);
    const Bytes sealed = aesGcmSeal(key, nonce, asBytes(plaintext), asBytes(kAliasStateLabel));
    // Stored form: version 1, the nonce and the ciphertext with its tag, each as unpadded Base64
    // in compact JSON.
    return compactJson(Json{{"v", 1}, {"nonce", b64(nonce)}, {"ciphertext", b64(sealed)}});
}

Json CryptoService::openAliasState(const Identity& identity, std::string_view sealed) const {
    // Any Error raised while parsing, decoding or opening ends as the same kAliasStateUnreadable
    // message.
    try {
        const Json json = parseJson(sealed);
        const std::string* nonceText = textMember(json, "nonce");
        const std::string* ciphertextText = textMember(json, "ciphertext");
        if (!json.is_object() || nonceText == nullptr || ciphertextText == nullptr) {
            throw FormatError(kAliasStateUnreadable);
        }
        const Bytes nonce = unb64(*nonceText);
        const Bytes ciphertext = unb64(*ciphertextText);
        // v must be exactly 1; a missing v is passed as null and fails.
        if (!jsonInteger(json.contains("v") ? json["v"] : Json(), 1, 1) || nonce.size() != 12 ||
            ciphertext.size() < 16) {
            throw FormatError(kAliasStateUnreadable);
        }
        const SecretBytes key = _stateKey(identity);
        // A different identity gives a different key, which fails authentication here.
        const SecretBytes plain = aesGcmOpen(key, nonce, ciphertext, asBytes(kAliasStateLabel));
        Json state = parseJson(toText(plain));
        if (!state.is_object()) {
            throw FormatError(kAliasStateUnreadable);
        }
        return state;
    } catch (const Error&) {
        // One message for every fault: the caller keeps the stored text and stops sending.
        throw FormatError(kAliasStateUnreadable);
    }
}

} // namespace lumaret
