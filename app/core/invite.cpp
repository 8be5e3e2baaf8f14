/*
 * Reads and writes invitation codes in two encodings: a Base64 JSON map behind a link prefix, and
 * a compact binary form that starts with a marker byte and holds varints, raw UUID and key bytes,
 * an optional server address and a big-endian CRC-32. parse trims the paste, unwraps a link's
 * fragment, strips white space and decodes the Base64. It turns a compact code into the same map
 * that a JSON code gives, and validate then checks versions, texts, key sizes, expiry and ids
 * before building the Invite. Copies holding the secret or the group key are zero-filled once
 * read, on failure too. encodeCompact falls back to the JSON form when the compact form cannot
 * carry the invite.
 */
#include "invite.h"

#include "base64.h"
#include "bytes.h"
#include "crc32.h"
#include "errors.h"
#include "json.h"
#include "text_util.h"

#include <build_settings.h>

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>

namespace lumaret {

namespace {

constexpr std::string_view kLinkPrefix = "tarnwick://join#";
constexpr std::uint8_t kCompactMarker = 0x06;
// Marker, flag, five one-byte varints, two UUIDs, secret, key and CRC.
constexpr std::size_t kMinCompactBytes = 1 + 1 + 5 + 16 + 16 + 32 + 32 + 4;
// Eight LEB128 bytes carry 56 bits, which is enough for the 2^53 - 1 ceiling that varint()
// enforces.
constexpr std::size_t kMaxVarintBytes = 8;

// Each refusal text reaches the user unchanged through FormatError.
constexpr const char* kTooLong = "邀请码过长";
constexpr const char* kNotInviteLink = "请粘贴有效的邀请码";
constexpr const char* kEmpty = "请粘贴邀请码";
constexpr const char* kBadVersion = "邀请码版本无效";
constexpr const char* kBadSecurityVersion = "邀请码安全版本无效";
constexpr const char* kIncomplete = "邀请码不完整";
constexpr const char* kBadKey = "邀请码密钥无效";
constexpr const char* kExpired = "邀请码已过期";
constexpr const char* kBadId = "邀请码标识无效";
constexpr const char* kBadChecksum = "邀请码校验失败，请重新复制";
constexpr const char* kBadNumber = "邀请码数值无效";
constexpr const char* kBadServer = "服务地址无效";
constexpr const char* kServerTooLong = "服务地址过长";
constexpr const char* kTrailingBytes = "邀请码包含多余内容";

[[noreturn]] void refuse(const char* message) {
    throw FormatError(message);
}

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toStd(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Expects a hex digit: OR-ing 0x20 folds 'A'..'F' to lower case, so 'B' gives 'b' - 'a' + 10 = 11.
// Any other character gives a meaningless value, which is why encodeCompact checks isUuidV4 before
// calling it.
int hexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Writes each byte as two lower-case hex digits, with a hyphen before bytes 4, 6, 8 and 10; 16
// bytes give the 8-4-4-4-12 layout of a UUID.
std::string uuidText(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The characters of the regular-expression class \s: a code broken over lines or pasted with
// full-width spaces still reads. All of them lie in the BMP.
bool isPatternSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool isValidUtf8(ByteView bytes) {
    std::size_t i = 0;
    // The lead byte decides n, the count of continuation bytes, and supplies the top payload bits.
    // 0xC0 and 0xC1 are refused because they can only start overlong forms, and 0xF5 and above
    // because they lead past U+10FFFF.
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t n;
        std::uint32_t c;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            c = b & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the last continuation byte, so it must be below the size.
        if (i + n >= bytes.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        // Three-byte values below U+0800 are overlong, and those in D800..DFFF are surrogates;
        // four-byte values below U+10000 are overlong. For example, E0 80 80 decodes to 0 and is
        // refused.
        if ((n == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
            (n == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

void appendVarint(Bytes& out, std::int64_t value) {
    // Out-of-range values throw instead of being written, so encodeCompact never emits a number
    // that varint() would refuse. For example, 300 is written as 0xAC 0x02: the low seven bits
    // 0x2C with the continuation bit, then 2.
    if (value < 0 || value > kMaxSafeInteger)
        refuse(kBadNumber);
    auto rest = static_cast<std::uint64_t>(value);
    while (rest >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(rest & 0x7F) | 0x80);
        rest >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(rest));
}

// Reads the fields of a compact code, which end where its CRC begins.
class CompactReader {
public:
    CompactReader(ByteView bytes, std::size_t pos, std::size_t end) : _bytes(bytes), _pos(pos), _end(end) {}

    // Unsigned LEB128 of at most 8 bytes, without a redundant final zero byte, up to 2^53 - 1.
    std::int64_t varint() {
        std::uint64_t value = 0;
        for (std::size_t count = 1;; ++count) {
            if (_pos >= _end)
                refuse(kIncomplete);
            const std::uint8_t b = _bytes[_pos++];
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * (count - 1));
            if ((b & 0x80) == 0) {
                // A zero final byte after the first byte adds nothing, so the same value has a
                // shorter encoding; refusing it gives each number exactly one byte form.
                if ((count > 1 && b == 0) || value > static_cast<std::uint64_t>(kMaxSafeInteger))
                    refuse(kBadNumber);
                return static_cast<std::int64_t>(value);
            }
            // An eighth byte that still has the continuation bit set is refused rather than read
            // further.
            if (count == kMaxVarintBytes)
                refuse(kBadNumber);
        }
    }

    ByteView take(std::size_t size) {
        // Comparing against the remaining count instead of computing _pos + size keeps a huge size
        // from wrapping around; _pos never passes _end, so the subtraction cannot underflow.
        if (size > _end - _pos)
            refuse(kIncomplete);
        const ByteView part = _bytes.subspan(_pos, size);
        _pos += size;
        return part;
    }

    bool atEnd() const { return _pos == _end; }

private:
    ByteView _bytes;
    std::size_t _pos;
    std::size_t _end;
};

// The compact form as the same map a JSON code gives, so both pass one set of checks.
Json readCompact(ByteView bytes, std::string_view defaultServer) {
    // The smallest code is 1 + 1 + 5 + 16 + 16 + 32 + 32 + 4 = 107 bytes.
    if (bytes.size() < kMinCompactBytes)
        refuse(kIncomplete);
    // The last four bytes are the CRC, read most significant byte first, as encodeCompact appends
    // it.
    const std::size_t end = bytes.size() - 4;
    const std::uint32_t stored = (static_cast<std::uint32_t>(bytes[end]) << 24) |
                                 (static_cast<std::uint32_t>(bytes[end + 1]) << 16) |
                                 (static_cast<std::uint32_t>(bytes[end + 2]) << 8) | bytes[end + 3];
    // Before any field: a single changed byte, the flag included, reads as a copying fault.
    if (crc32(bytes.first(end)) != stored)
        refuse(kBadChecksum);
    // Flag 0 stands for the default server, and flag 1 means that an explicit address follows the
    // keys. The marker in byte 0 is not checked again because parse only routes here when it is
    // present.
    const std::uint8_t flag = bytes[1];
    if (flag > 1)
        refuse(kBadVersion);

    // The fields are read in the order encodeCompact writes them, and reading stops at the CRC.
    CompactReader reader(bytes, 2, end);
    const std::int64_t protocolVersion = reader.varint();
    const std::int64_t privacyEpoch = reader.varint();
    const std::int64_t minClientBuild = reader.varint();
    const std::int64_t keyEpoch = reader.varint();
    const std::int64_t expiresAt = reader.varint();
    const std::string groupId = uuidText(reader.take(16));
    const std::string inviteId = uuidText(reader.take(16));
    // The secret and the key become Base64 texts, so validate sees them as a JSON code would give
    // them.
    std::string secret = b64(reader.take(32));
    std::string groupKey = b64(reader.take(32));
    std::string server(defaultServer);
    try {
        if (flag == 1) {
            const std::int64_t length = reader.varint();
            // With flag 1 an empty address is refused, and so is one longer than
            // kMaxInviteServerBytes.
            if (length == 0 || length > static_cast<std::int64_t>(kMaxInviteServerBytes))
                refuse(kBadServer);
            const ByteView address = reader.take(static_cast<std::size_t>(length));
            // The address is raw bytes until this strict UTF-8 check passes; only then does it
            // become the server text.
            if (!isValidUtf8(address))
                throw FormatError("UTF-8 编码无效");
            server = toText(address);
        }
        if (!reader.atEnd())
            refuse(kTrailingBytes);
    } catch (...) {
        // The secret and key texts already exist at this point and are zero-filled before a
        // refusal propagates.
        wipe(secret);
        wipe(groupKey);
        throw;
    }

    // The texts move into the map, which the caller wipes.
    Json map = Json::object();
    // The map always gets v 2 with all four version fields, so a compact code always takes
    // validate's version-2 branch. The name is a fixed constant because the compact form carries
    // no group name.
    map["v"] = 2;
    map["protocolVersion"] = protocolVersion;
    map["privacyEpoch"] = privacyEpoch;
    map["minClientBuild"] = minClientBuild;
    map["keyEpoch"] = keyEpoch;
    map["expiresAt"] = expiresAt;
    map["groupId"] = groupId;
    map["inviteId"] = inviteId;
    map["secret"] = std::move(secret);
    map["groupKey"] = std::move(groupKey);
    map["name"] = kCompactInviteName;
    map["server"] = std::move(server);
    return map;
}

// Returns a pointer into the object, or null when the key is absent.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integerMember(const Json& object, std::string_view key, std::int64_t min,
                                          std::int64_t max) {
    // An absent key gives nullopt; for a present value, jsonInteger applies the min and max check.
    const Json* value = member(object, key);
    return value == nullptr ? std::nullopt : jsonInteger(*value, min, max);
}

// "v" and "protocolVersion" are tested by value (numberIs), so 2 and 2.0 are the same number; the
// other version numbers must be integers.

// Equal when both texts decode to the same bytes; compared without an early exit, as these are keys.
bool sameSecretBytes(std::string_view a, std::string_view b) {
    Bytes left;
    Bytes right;
    try {
        // If either text fails to decode, the result is false and the bytes already decoded from a
        // are zero-filled.
        left = unb64(a);
        right = unb64(b);
    } catch (const FormatError&) {
        wipe(left);
        return false;
    }
    // XOR differences are accumulated over every byte, so the running time depends on the length
    // and not on where the first difference lies.
    bool same = left.size() == right.size();
    if (same) {
        std::uint8_t difference = 0;
        for (std::size_t i = 0; i < left.size(); ++i) {
            difference |= static_cast<std::uint8_t>(left[i] ^ right[i]);
        }
        same = difference == 0;
    }
    wipe(left);
    wipe(right);
    return same;
}

void wipeText(QString& text) {
    // Overwrites the UTF-16 units in place so that the code text does not linger in this copy.
    std::fill(text.begin(), text.end(), QChar(0));
}

bool decodesTo32Bytes(const std::string& text) {
    Bytes bytes = unb64(text); // a text that is not Base64 fails with the decoder's own error
    const bool ok = bytes.size() == 32;
    wipe(bytes);
    return ok;
}

Invite validate(const Json& map, const Invite::ServerNormalizer& normalize, std::int64_t nowMs) {
    // Version 1 must carry none of the four version keys and version 2 must carry all of them, so
    // the two forms cannot be mixed.
    if (!map.is_object())
        refuse(kBadVersion);
    const bool version1 = versionIs(map, 1);
    if (!version1 && !versionIs(map, 2))
        refuse(kBadVersion);

    Invite invite;
    static constexpr std::array<std::string_view, 4> kVersionKeys = {"keyEpoch", "protocolVersion",
                                                                     "privacyEpoch", "minClientBuild"};
    if (!version1) {
        const auto keyEpoch = integerMember(map, "keyEpoch", 1, kMaxSafeInteger);
        // privacyEpoch must be at least 2 and keyEpoch and minClientBuild at least 1, while
        // protocolVersion must equal 2 by value.
        const auto privacyEpoch = integerMember(map, "privacyEpoch", 2, kMaxSafeInteger);
        const auto minClientBuild = integerMember(map, "minClientBuild", 1, kMaxSafeInteger);
        if (!keyEpoch || !numberIs(map, "protocolVersion", 2) || !privacyEpoch || !minClientBuild)
            refuse(kBadSecurityVersion);
        invite.keyEpoch = *keyEpoch;
        invite.protocolVersion = 2;
        invite.privacyEpoch = *privacyEpoch;
        invite.minClientBuild = *minClientBuild;
    } else {
        for (std::string_view key : kVersionKeys) {
            if (hasMember(map, key))
                refuse(kBadSecurityVersion);
        }
        // Version 1 gets fixed values, and keyEpoch 0 makes encode() write the code back as v 1.
        invite.keyEpoch = 0;
        invite.protocolVersion = 1;
        invite.privacyEpoch = 1;
        invite.minClientBuild = 0;
    }

    std::array<const std::string*, 6> texts{};
    static constexpr std::array<std::string_view, 6> kTextKeys = {"server",   "groupId", "name",
                                                                  "inviteId", "secret",  "groupKey"};
    // Each of the six texts must be present and non-empty; the order of kTextKeys matches the
    // structured binding below.
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        texts[i] = textMember(map, kTextKeys[i]);
        if (texts[i] == nullptr || texts[i]->empty())
            refuse(kIncomplete);
    }
    const auto& [server, groupId, name, inviteId, secret, groupKey] = texts;

    const auto expiresAt = integerMember(map, "expiresAt", -kMaxSafeInteger, kMaxSafeInteger);
    // A secret or key that is not Base64 fails with the decoder's own error rather than kBadKey.
    if (!expiresAt || !decodesTo32Bytes(*secret) || !decodesTo32Bytes(*groupKey))
        refuse(kBadKey);
    // The expiry is exclusive: expiresAt equal to nowMs is already refused as expired.
    if (*expiresAt <= nowMs)
        refuse(kExpired);
    if (!isUuidV4(*groupId) || !isUuidV4(*inviteId))
        refuse(kBadId);

    // Only the server goes through the caller's normaliser; the other texts are stored as given.
    invite.server = normalize(*server);
    invite.groupId = *groupId;
    invite.name = *name;
    invite.inviteId = *inviteId;
    invite.secret = *secret;
    invite.groupKey = *groupKey;
    invite.expiresAt = *expiresAt;
    return invite;
}

// The text left to decode: the trimmed paste, or the fragment of an invitation link, without any
// white space.
std::string codeText(std::string_view pasted) {
    const std::string_view trimmed = trimUnicode(pasted);
    QString code = toQString(trimmed);
    // Only a text containing "://" is parsed as a link; a bare code goes straight to white-space
    // removal.
    if (trimmed.find("://") != std::string_view::npos) {
        const QUrl url(code, QUrl::TolerantMode);
        if (!url.isValid()) {
            // Qt's error text quotes the whole source, secret and key included: keep only the reason.
            QString reason = url.errorString();
            const qsizetype source = reason.indexOf(QLatin1String("; source was"));
            if (source >= 0) {
                reason.truncate(source);
            }
            throw FormatError("链接格式无效: " + toStd(reason));
        }
        // The scheme and host are compared without regard to case. The link must have a non-empty
        // fragment and no user info, query or path, so only the exact join form is accepted.
        if (url.scheme().compare(QLatin1String("tarnwick"), Qt::CaseInsensitive) != 0 ||
            url.host().compare(QLatin1String("join"), Qt::CaseInsensitive) != 0 || url.fragment().isEmpty() ||
            !url.userInfo().isEmpty() || url.hasQuery() || !url.path().isEmpty()) {
            refuse(kNotInviteLink);
        }
        // Full decoding turns percent-escapes in a pasted link back into Base64 characters.
        code = url.fragment(QUrl::FullyDecoded);
    }
    // Every pattern space is removed, not only those at the ends, so a code broken over lines
    // joins up again.
    code.removeIf([](QChar c) { return isPatternSpace(c.unicode()); });
    if (code.isEmpty())
        refuse(kEmpty);
    std::string result = toStd(code);
    // Only the QString copy is zero-filled here; the returned string is wiped by parse.
    wipeText(code);
    return result;
}

} // namespace

std::string Invite::encode() const {
    Json map = Json::object();
    // v is 1 when keyEpoch is below 1, and the version fields are written only when keyEpoch is
    // above 0, which mirrors the two branches of validate.
    map["v"] = keyEpoch < 1 ? 1 : 2;
    map["server"] = server;
    map["groupId"] = groupId;
    map["name"] = name;
    map["inviteId"] = inviteId;
    map["secret"] = std::move(secret);
    map["groupKey"] = std::move(groupKey);
    map["expiresAt"] = expiresAt;
    if (keyEpoch > 0) {
        map["keyEpoch"] = keyEpoch;
        map["protocolVersion"] = protocolVersion;
        map["privacyEpoch"] = privacyEpoch;
        map["minClientBuild"] = minClientBuild;
    }
    // The compact JSON text is Base64-encoded and placed after the link prefix.
    return std::string(kLinkPrefix) + b64(asBytes(compactJson(map)));
}

std::string Invite::encodeCompact() const {
    return encodeCompact(settings::kDefaultServiceEndpoint);
}

std::string Invite::encodeCompact(std::string_view defaultServer) const {
    // uuidText always writes lower case, so an id in upper case would not survive the compact
    // round trip and takes the fallback instead.
    const auto isLowerCase = [](const std::string& text) { return toStd(toQString(text).toLower()) == text; };
    if (keyEpoch <= 0 || !isLowerCase(groupId) || !isLowerCase(inviteId))
        return encode().substr(kLinkPrefix.size());

    // The server is written only when it differs from the default that readCompact substitutes; an
    // invite whose server equals the default gets flag 0.
    const bool explicitServer = server != defaultServer;
    Bytes out{kCompactMarker, static_cast<std::uint8_t>(explicitServer ? 1 : 0)};
    for (std::int64_t value : {protocolVersion, privacyEpoch, minClientBuild, keyEpoch, expiresAt})
        appendVarint(out, value);
    for (const std::string* id : {&groupId, &inviteId}) {
        if (!isUuidV4(*id))
            refuse(kBadId);
        // Walks pairs of hex digits and skips the hyphens, so 36 characters give 16 bytes.
        for (std::size_t i = 0; i + 1 < id->size(); ++i) {
            if ((*id)[i] == '-')
                continue;
            out.push_back(static_cast<std::uint8_t>(hexValue((*id)[i]) << 4 | hexValue((*id)[i + 1])));
            ++i;
        }
    }
    for (const std::string* key : {&secret, &groupKey}) {
        Bytes bytes;
        try {
            // A secret that is not Base64 gets the same kBadKey refusal as one of the wrong
            // length.
            bytes = unb64(*key);
        } catch (const FormatError&) {
            bytes.clear();
        }
        if (bytes.size() != 32) {
            // out already holds earlier key bytes, so it is zero-filled before the refusal.
            wipe(out);
            refuse(kBadKey);
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
        wipe(bytes);
    }
    if (explicitServer) {
        if (server.size() > kMaxInviteServerBytes) {
            wipe(out);
            refuse(kServerTooLong);
        }
        // The length goes first as a varint, followed by the raw address bytes.
        appendVarint(out, static_cast<std::int64_t>(server.size()));
        out.insert(out.end(), server.begin(), server.end());
    }
    // The CRC covers everything from the marker through the address and is appended high byte
    // first.
    const std::uint32_t crc = crc32(out);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    std::string code = b64(out);
    wipe(out);
    return code;
}

Invite Invite::parse(std::string_view text, const ServerNormalizer& normalize) {
    // Uses the current wall-clock time and the built-in service endpoint.
    return parse(text, normalize, QDateTime::currentMSecsSinceEpoch(), settings::kDefaultServiceEndpoint);
}

Invite Invite::parse(std::string_view text, const ServerNormalizer& normalize, std::int64_t nowMs,
                     std::string_view defaultServer) {
    // Counted in UTF-16 code units, as the text field that it was pasted into counts it.
    if (text.size() > kMaxInviteTextLength) {
        QString copy = toQString(text);
        const bool tooLong = copy.size() > static_cast<qsizetype>(kMaxInviteTextLength);
        wipeText(copy);
        if (tooLong)
            refuse(kTooLong);
    }

    // Every copy of the code, its bytes and its JSON hold the secret and the group key: each is
    // zero-filled once read, on failure too.
    std::string code = codeText(text);
    Bytes bytes;
    try {
        bytes = unb64(code);
    } catch (...) {
        // A paste that is not Base64 leaves with its text zero-filled.
        wipe(code);
        throw;
    }
    wipe(code);
    Json map;
    std::string json;
    try {
        // A JSON code's bytes start with its opening brace, so a leading marker byte tells the
        // compact form apart.
        if (!bytes.empty() && bytes[0] == kCompactMarker) {
            map = readCompact(bytes, defaultServer);
        } else {
            json = toText(bytes);
            map = parseSecretJson(json);
        }
    } catch (...) {
        wipe(json);
        wipe(bytes);
        throw;
    }
    wipe(json);
    wipe(bytes);
    try {
        // The map holds the secret texts and is wiped on both paths; the Invite keeps its own
        // copies.
        Invite invite = validate(map, normalize, nowMs);
        wipeJson(map);
        return invite;
    } catch (...) {
        wipeJson(map);
        throw;
    }
}

bool Invite::operator==(const Invite& other) const {
    // && stops at the first unequal field, so the keys are compared, by decoded bytes, only when
    // every public field matches.
    return server == other.server && groupId == other.groupId && name == other.name &&
           inviteId == other.inviteId && expiresAt == other.expiresAt && keyEpoch == other.keyEpoch &&
           protocolVersion == other.protocolVersion && privacyEpoch == other.privacyEpoch &&
           minClientBuild == other.minClientBuild && sameSecretBytes(secret, other.secret) &&
           sameSecretBytes(groupKey, other.groupKey);
}

bool Invite::hasGroupKey(std::string_view key) const {
    // A key that is not Base64, on either side, compares unequal instead of throwing.
    return sameSecretBytes(groupKey, key);
}

} // namespace lumaret
