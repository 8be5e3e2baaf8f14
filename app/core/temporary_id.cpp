/*
 * Draws, checks and falls back from the short random sender labels.
 */
#include "temporary_id.h"

#include "crypto_service.h"
#include "records.h"

namespace lumaret {

static_assert(TemporaryId::kAlphabet.size() == 32, "one random byte picks a character without bias");

std::string TemporaryId::generate(const std::optional<std::string>& previous, const RandomSource& random) {
    const CryptoService crypto;
    for (;;) {
        // A draw of the wrong size throws CryptoError rather than giving a shorter ID. Each byte
        // keeps its low five bits, an index 0–31 into the 32-character alphabet.
        Bytes draw = random ? random(kLength) : crypto.randomBytes(kLength);
        if (draw.size() != kLength) {
            throw CryptoError("随机数生成失败");
        }
        std::string id(kPrefix);
        for (const std::uint8_t b : draw) {
            id.push_back(kAlphabet[b & 31]);
        }
        // Draws again only when the new ID equals `previous`; with no previous ID the first draw
        // is returned.
        if (!previous || id != *previous) {
            return id;
        }
    }
}

bool TemporaryId::isValid(std::string_view text) {
    // The length counts bytes, prefix included, so any non-ASCII character in the tail fails the
    // alphabet test.
    if (text.size() != kPrefix.size() + kLength || text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    for (const char c : text.substr(kPrefix.size())) {
        if (kAlphabet.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string TemporaryId::legacy(const std::string& deviceId) {
    return legacySenderLabel(deviceId);
}

} // namespace lumaret
