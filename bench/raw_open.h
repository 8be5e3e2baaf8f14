/*
 * Decodes an envelope's base64 fields once, at construction, so that `open` times only the OpenSSL
 * work: an Ed25519 check of the signature over the signing text, then AES-256-GCM decryption of
 * the sealed bytes with the envelope's additional data. The sealed bytes carry the 16-byte GCM tag
 * at their end.
 */
#pragma once

// The floor of opening one envelope: one raw Ed25519 verification and one AES-256-GCM opening with
// OpenSSL on already decoded bytes, nothing else.

#include "core/base64.h"
#include "core/records.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace lumaret::bench {

struct RawEnvelope {
    Bytes publicKey;
    std::string signingText;
    Bytes signature;
    Bytes nonce;
    Bytes sealed;
    std::string aad;

    RawEnvelope(const Envelope& envelope, const std::string& senderPublicKey)
        : publicKey(unb64(senderPublicKey)), signingText(envelope.signingText()),
          signature(unb64(envelope.signature)), nonce(unb64(envelope.nonce)),
          sealed(unb64(envelope.ciphertext)), aad(envelope.aad()) {}

    // Verifies and decrypts into `plain`; true when both hold.
    bool open(ByteView key, std::vector<unsigned char>& plain) const {
        // The key and digest context are freed right after verification, before any decryption
        // starts.
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
        EVP_MD_CTX* verify = EVP_MD_CTX_new();
        bool authentic = EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, pkey) == 1 &&
                         EVP_DigestVerify(verify, signature.data(), signature.size(),
                                          reinterpret_cast<const unsigned char*>(signingText.data()),
                                          signingText.size()) == 1;
        EVP_MD_CTX_free(verify);
        EVP_PKEY_free(pkey);

        // The last 16 sealed bytes are the tag, so 256 sealed bytes give 240 plain bytes and a tag
        // starting at offset 240.
        const std::size_t size = sealed.size() - 16;
        plain.resize(size);
        EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
        int length = 0;
        int finalLength = 0;
        // The chain stops at the first failure, so a bad signature skips decryption entirely. The
        // first DecryptUpdate, with null output, feeds only the additional data. DecryptFinal_ex
        // fails when the tag does not match.
        authentic =
            authentic &&
            EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(cipher, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(cipher, plain.data(), &length, sealed.data(), static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(sealed.data() + size)) == 1 &&
            EVP_DecryptFinal_ex(cipher, plain.data() + length, &finalLength) == 1;
        EVP_CIPHER_CTX_free(cipher);
        return authentic;
    }
};

} // namespace lumaret::bench
