/*
 * Decides whether a URL skips the proxy by matching it against no_proxy patterns. splitNoProxy
 * breaks the text into entries. bypassesProxy takes the URL's lower-case ASCII host and its
 * effective port, parses each entry into a target and an optional port, and drops entries that are
 * malformed or limited to another port. matchesTarget then compares by wildcard, address range,
 * single address or name suffix.
 */
#include "services/proxy_bypass.h"

#include <QHostAddress>
#include <QString>

#include <optional>

namespace lumaret {

namespace {

struct Pattern {
    QString target; // host name, address or address range, in lower case and without brackets
    std::optional<int> port;
};

// Examples: "[::1]:8080" gives target "::1" with port 8080, "example.com:443" gives "example.com"
// with port 443, "fe80::1" keeps the whole text as target, and "[::1]x" is rejected.
std::optional<Pattern> parsePattern(QString text) {
    text = text.trimmed().toLower();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    Pattern pattern;
    QString portText;
    if (text.startsWith('[')) {
        const auto close = text.indexOf(']');
        if (close < 0) {
            return std::nullopt;
        }
        pattern.target = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (rest.startsWith(':')) {
            portText = rest.mid(1);
        } else if (rest.startsWith('/')) {
            pattern.target += rest; // "[fe80::]/10"
        } else if (!rest.isEmpty()) {
            return std::nullopt;
        }
    } else if (text.count(':') == 1) {
        // One colon is a port; an IPv6 address without brackets has several.
        const auto colon = text.indexOf(':');
        pattern.target = text.left(colon);
        portText = text.mid(colon + 1);
    } else {
        pattern.target = text;
    }
    // portText stays null when no port was written; a written port must parse as a number from 1
    // to 65535, or the whole pattern is rejected.
    if (!portText.isNull()) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            return std::nullopt;
        }
        pattern.port = port;
    }
    return pattern;
}

// An IPv4 address written in its IPv6-mapped form is that IPv4 address.
QHostAddress addressOf(const QString& text) {
    const QHostAddress address(text);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 ipv4 = address.toIPv4Address(&mapped);
        if (mapped) {
            return QHostAddress(ipv4);
        }
    }
    return address;
}

// "example.com." and "example.com" name the same host.
QString withoutFinalDot(QString name) {
    // The size check keeps a lone "." as it is.
    if (name.size() > 1 && name.endsWith('.')) {
        name.chop(1);
    }
    return name;
}

bool matchesTarget(const QString& target, const QString& host) {
    if (target == "*") {
        return true;
    }
    const QHostAddress hostAddress = addressOf(host);
    if (target.contains('/')) {
        const auto subnet = QHostAddress::parseSubnet(target);
        // parseSubnet reports failure with a negative prefix length, and host names give a null
        // address, so neither matches a range.
        return !hostAddress.isNull() && subnet.second >= 0 && hostAddress.isInSubnet(subnet);
    }
    const QHostAddress targetAddress = addressOf(target);
    if (!targetAddress.isNull()) {
        return !hostAddress.isNull() && hostAddress.isEqual(targetAddress);
    }
    if (!hostAddress.isNull()) {
        return false; // name patterns apply to names only
    }
    QString name = withoutFinalDot(target);
    // "*.example.com" and ".example.com" both become "example.com", which matches "example.com"
    // and "a.example.com" but not "badexample.com", because a suffix match needs the dot.
    if (name.startsWith("*.")) {
        name = name.mid(2);
    } else if (name.startsWith('.')) {
        name = name.mid(1);
    }
    // Degenerate patterns such as "." or "..." reduce to nothing and match no host.
    if (name.isEmpty() || name == ".") {
        return false;
    }
    const QString hostName = withoutFinalDot(host);
    return hostName == name || hostName.endsWith('.' + name);
}

} // namespace

std::vector<std::string> splitNoProxy(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        // Runs of separators yield no empty entries: "a, ,b" gives "a" and "b".
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) {
                entries.push_back(current);
            }
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        entries.push_back(current);
    }
    return entries;
}

bool bypassesProxy(const QUrl& address, const std::vector<std::string>& patterns) {
    // Patterns name hosts in their ASCII form.
    const QString host = address.host(QUrl::FullyEncoded).toLower();
    const QString scheme = address.scheme().toLower();
    const int defaultPort = scheme == "https" || scheme == "wss" ? 443 : 80;
    const int port = address.port(defaultPort);
    for (const auto& text : patterns) {
        // Patterns are parsed again on every call; a pattern that fails to parse is skipped, not
        // treated as an error.
        const auto pattern = parsePattern(QString::fromStdString(text));
        if (!pattern || (pattern->port && *pattern->port != port)) {
            continue;
        }
        if (matchesTarget(pattern->target, host)) {
            return true;
        }
    }
    return false;
}

} // namespace lumaret
