#include "ui/shown_text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace lumaret {

namespace {

constexpr QChar kEllipsis(0x2026);
// Whether a position is a character boundary depends on the code point after it and on those
// before it: the finder is given the beginning up to a few code points past the cut.
constexpr qsizetype kLookAhead = 8;
// Longer than any character a reader sees as one: the longest emoji sequences take 15 units.
constexpr qsizetype kLongestCharacterUnits = 32;

} // namespace

QString shownText(QStringView text, qsizetype limit) {
    if (text.size() <= limit) {
        return text.toString();
    }
    if (limit <= 0) {
        return QString();
    }
    const qsizetype room = limit - 1;
    const QString head = text.first(std::min(text.size(), room + kLookAhead)).toString();
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, head);
    characters.setPosition(room);
    qsizetype cut = characters.isAtBoundary() ? room : characters.toPreviousBoundary();
    if (cut <= 0 || room - cut > kLongestCharacterUnits) {
        // The character across the cut is longer than the room or than any real one (a base
        // under thousands of marks, a chain of joined emoji): it is cut between code points.
        cut = room;
        if (cut > 0 && head.at(cut - 1).isHighSurrogate() && head.at(cut).isLowSurrogate()) {
            --cut;
        }
    }
    return head.first(cut) + kEllipsis;
}

QString shownText(const std::string& utf8, qsizetype limit) {
    // Every UTF-16 unit takes at least one byte: a text of no more bytes than the limit fits.
    const auto units = static_cast<std::size_t>(std::max<qsizetype>(limit, 0));
    if (utf8.size() <= units) {
        return QString::fromStdString(utf8);
    }
    // A code point takes at most four bytes: this beginning holds more units than the limit
    // unless it is the whole text. It ends on a code point's first byte.
    std::size_t end = std::min(utf8.size(), 4 * (units + static_cast<std::size_t>(kLookAhead)));
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
        --end;
    }
    return shownText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(end)), limit);
}

} // namespace lumaret
