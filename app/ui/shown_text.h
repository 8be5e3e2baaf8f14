#pragma once

#include <QString>
#include <QStringView>

#include <string>

namespace lumaret {

// Bounds, in UTF-16 units, on texts from data on their way to a view. Nothing the store keeps is
// cut: only what a view is given to lay out, so that no name or service text costs more than a
// frame however long the relay made it.
//
// A group name may have 60 units where it is created and checked.
inline constexpr qsizetype kShownGroupNameUnits = 60;
// A temporary ID is the sender name of a message, which may have 80 UTF-8 bytes (so 80 units).
inline constexpr qsizetype kShownTemporaryIdUnits = 80;
// A service address: "https://", the longest host name DNS allows (253) and ":" with a port.
inline constexpr qsizetype kShownServerUnits = 267;
// Status lines, failures and service texts: the longest of the program's own, with a service
// address in it, stay well within.
inline constexpr qsizetype kShownNoticeUnits = 400;

// `text` as a view may show it: unchanged when it has at most `limit` units; else its longest
// beginning that ends between two user-perceived characters and leaves room for "…", then "…".
// A character across the cut that is longer than the room, or than any real character (a base
// under thousands of marks, a chain of joined emoji), is cut between code points instead. Costs
// the limit, not the text's length.
QString shownText(QStringView text, qsizetype limit);
QString shownText(const std::string& utf8, qsizetype limit);

} // namespace lumaret
