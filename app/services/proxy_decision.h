#pragma once

#include <QList>
#include <QNetworkProxy>

#include <optional>
#include <string>

namespace lumaret {

// The proxies of a proxy decision: entries separated by "; ", each "DIRECT" or "PROXY host:port"
// (an IPv6 host in square brackets), in order. "DIRECT" becomes NoProxy and a proxy entry an HTTP
// proxy (HTTPS goes through it with CONNECT). Entries of another form are skipped; when no entry is
// usable the list is empty. A missing decision means a direct connection: the host resolves the
// system's proxy settings, and this side never adds proxy logic of its own.
QList<QNetworkProxy> proxiesForDecision(const std::optional<std::string>& decision);

// True when the decision routes through at least one proxy.
bool decisionUsesProxy(const std::optional<std::string>& decision);

} // namespace lumaret
