#pragma once

#include "bytes.h"

#include <cstdint>

namespace lumaret {

// CRC-32/ISO-HDLC: reflected polynomial 0xEDB88320, initial value and final complement 0xFFFFFFFF.
std::uint32_t crc32(ByteView bytes);

} // namespace lumaret
