#pragma once

#include <QUrl>

#include <string>
#include <vector>

namespace lumaret {

// The entries of a no_proxy text (separated by commas or white space).
std::vector<std::string> splitNoProxy(const std::string& text);

// True when one of `patterns` exempts `address` from the proxy. Patterns: "*" (everything); a
// host name, ".name" or "*.name" (the name and its subdomains); an IPv4 or IPv6 address, or a
// range such as "10.0.0.0/8" (addresses only); each optionally followed by ":port" (an IPv6
// address then in brackets), which limits it to that port. Names match without regard to case
// or to a final dot ("example.com." is "example.com"), and an IPv4 address written in its
// IPv6-mapped form ("::ffff:10.0.0.1") is that IPv4 address. The default ports are 443 for https
// and wss, 80 otherwise.
bool bypassesProxy(const QUrl& address, const std::vector<std::string>& patterns);

} // namespace lumaret
