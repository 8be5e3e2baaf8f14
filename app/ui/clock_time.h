#pragma once

#include <QString>

#include <cstdint>

namespace lumaret {

// A millisecond timestamp as local "HH:mm" (9:05 in the morning gives "09:05").
QString clockTime(std::int64_t ms);

} // namespace lumaret
