/*
 * Formats a millisecond epoch timestamp as a local 24-hour clock time.
 */
#include "ui/clock_time.h"

#include <QDateTime>

namespace lumaret {

QString clockTime(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm"));
}

} // namespace lumaret
