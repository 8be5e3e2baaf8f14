#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QUrl>

#include <optional>
#include <string>

namespace lumaret {

// The proxies of a proxy decision: entries separated by "; ", each "DIRECT" or "PROXY host:port"
// (an IPv6 host in square brackets), in order; the HTTP client tries them in that order. "DIRECT"
// becomes NoProxy and a proxy entry an HTTP proxy (HTTPS goes through it with CONNECT). Entries of
// another form are skipped; when no entry is usable the list is empty.
QList<QNetworkProxy> proxiesForDecision(const std::string& decision);

// True when `host` can stand in a "PROXY" entry as written: a host name or IPv4 address, or an
// IPv6 address (without a zone) in square brackets. Refused: white space and control characters,
// any of ";/@?#%" and the backslash, and brackets or colons anywhere else. The host that writes decisions and
// the reader below both use this rule, so an entry one side makes is one the other side reads.
bool isProxyEntryHost(const QString& host);

// The decision a transport to `url` applies: the given one, or, when there is none, the one of
// the process environment's proxy settings.
std::string effectiveDecision(const std::optional<std::string>& decision, const QUrl& url);

// True when the decision routes through at least one proxy.
bool decisionUsesProxy(const std::string& decision);

} // namespace lumaret
