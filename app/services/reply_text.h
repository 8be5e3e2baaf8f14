#pragma once

#include <QByteArray>

#include <string>

namespace lumaret {

// The text of a reply body, as UTF-8, decoded by the reply's Content-Type: "application/json"
// without a charset is UTF-8; otherwise the named charset when it is one this client knows
// (UTF-8, Latin-1, US-ASCII and their registered aliases), else Latin-1. Bytes that are invalid in
// the chosen charset raise FormatError.
std::string decodeReplyText(const QByteArray& contentType, const QByteArray& body);

} // namespace lumaret
