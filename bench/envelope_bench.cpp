/*
 * Measures what opening one sealed envelope costs through the library and sets it against a
 * hand-written OpenSSL open of the same bytes. The library path parses the wire JSON, rebuilds the
 * Envelope and decrypts it. The baseline only verifies the signature and decrypts. One Fixture
 * seals the envelope once and is shared by both benchmarks. Both fetch it before their timed
 * loops, so sealing is never timed.
 */
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/json.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace lumaret;

// One v2 text envelope of 200 characters, sealed once and opened many times.
struct Fixture {
    CryptoService crypto;
    Identity sender = crypto.identity(Bytes(32, 7));
    SecretBytes key = SecretBytes(Bytes(32, 9));
    std::string groupId = "3f1c9a52-8d7e-4b1a-9c3d-2e5f6a7b8c9d";
    std::string wire;
    Envelope envelope;

    Fixture() {
        envelope = crypto.encrypt(groupId, key, sender, 3, "6a0f5c1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
                                  "临时·ABCDEF", std::string(200, 'x'));
        wire = compactJson(envelope.toJson());
    }
};

// The function-local static builds the fixture on the first call, and later calls reuse it.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void envelopeOpen(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Each iteration pays for the JSON parse and Envelope::fromJson as well as the decrypt.
        // The gap to the baseline therefore includes decoding.
        const Envelope e = Envelope::fromJson(parseJson(f.wire));
        Json payload = f.crypto.decrypt(e, f.key, f.sender.publicKey, f.groupId);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(envelopeOpen)->Name("envelope/open");

// The raw OpenSSL work of the same open: one Ed25519 verify and one AES-256-GCM decrypt of
// the already decoded bytes.
void baselineVerifyDecrypt(benchmark::State& state) {
    auto& f = fixture();
    // All base64 decoding and text building happens before the loop, so the baseline loop times
    // only OpenSSL work.
    const Bytes publicKey = unb64(f.sender.publicKey);
    const Bytes signature = unb64(f.envelope.signature);
    const Bytes nonce = unb64(f.envelope.nonce);
    const Bytes sealed = unb64(f.envelope.ciphertext);
    const std::string signingText = f.envelope.signingText();
    const std::string aad = f.envelope.aad();
    // The last 16 bytes of the sealed data are the GCM tag. If the sealed data holds N bytes, the
    // first N-16 are ciphertext and the tag starts at offset N-16.
    Bytes plain(sealed.size() - 16);
    for (auto _ : state) {
        // The key and both contexts are created inside the loop, so their setup counts toward the
        // baseline time.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32), EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get());
        const int ok =
            EVP_DigestVerify(md.get(), signature.data(), 64,
                             reinterpret_cast<const unsigned char*>(signingText.data()), signingText.size());
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
        int len = 0;
        EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, f.key.data(), nonce.data());
        // A null output buffer makes this update feed the AAD only. It must come before the
        // ciphertext update.
        EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size()));
        EVP_DecryptUpdate(c.get(), plain.data(), &len, sealed.data(), static_cast<int>(plain.size()));
        // The tag has to be set before EVP_DecryptFinal_ex. That call returns 1 only if the tag
        // matches.
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<unsigned char*>(sealed.data() + plain.size()));
        const int tagOk = EVP_DecryptFinal_ex(c.get(), plain.data() + len, &len);
        // A failed open stops the benchmark with an error instead of timing a broken path.
        if (ok != 1 || tagOk != 1) {
            state.SkipWithError("baseline failed to open the envelope");
            break;
        }
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(baselineVerifyDecrypt)->Name("baseline/verify_decrypt");

} // namespace
