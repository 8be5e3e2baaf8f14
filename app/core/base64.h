#pragma once

#include "bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// Unpadded URL-safe Base64 (RFC 4648 section 5 without "=").
std::string b64(ByteView bytes);

// Decodes either Base64 alphabet; missing trailing "=" are completed first. Anything else raises
// FormatError.
Bytes unb64(std::string_view text);

// The decoded bytes when `text` is exactly b64 of them and they are `size` bytes long.
std::optional<Bytes> canonicalBytes(std::string_view text, std::size_t size);

// Standard padded Base64 (RFC 4648 section 4), for the few wire forms that use it.
std::string standardBase64(ByteView bytes);

} // namespace lumaret
