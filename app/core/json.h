#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

using Json = nlohmann::ordered_json;

// The largest integer every peer's JSON reader holds exactly: 2^53 - 1.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991LL;

// The value when `value` is a JSON integer (written without fraction or exponent) in [min, max].
std::optional<std::int64_t> jsonInteger(const Json& value, std::int64_t min, std::int64_t max);

// An integer or a real cut toward zero; missing or null gives `fallback`. Used for the service's
// lenient listings. Other kinds also give `fallback`.
std::int64_t lenientInteger(const Json& object, std::string_view key, std::int64_t fallback);

// Compact JSON text with non-ASCII characters written as themselves.
std::string compactJson(const Json& value);

// The deepest nesting of arrays and objects that parseJson accepts.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON text; malformed text, and text nested deeper than kMaxJsonDepth, raises FormatError.
Json parseJson(std::string_view text);

// parseJson for text that holds secrets: the error keeps the decoder's reason and position but
// never the text it last read, which would quote a key or a secret to whoever sees the message.
Json parseSecretJson(std::string_view text);

// Zero-fills every text value held in `value` (member names stay); for values that carried secrets.
void wipeJson(Json& value) noexcept;

// True when `object` has a member `key` that is a number equal to `expected`: 1 and 1.0 are the
// same number. The rule by which every record reads its "v".
bool numberIs(const Json& object, std::string_view key, std::int64_t expected);
inline bool versionIs(const Json& object, std::int64_t expected) {
    return numberIs(object, "v", expected);
}

// A text member of `object`, or nullptr when missing or not a text.
const std::string* textMember(const Json& object, std::string_view key);

// True when `object` holds a member `key` (null included).
bool hasMember(const Json& object, std::string_view key);

} // namespace lumaret
