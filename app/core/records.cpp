/*
 * Reads and writes the records of groups, members, sealed messages, voice attachments and wrapped
 * group keys, and builds the exact texts that are signed or bound to a ciphertext. Group and
 * Member readers are lenient: they require only their identifying texts and take the integers
 * through lenientInteger with the defaults given there. Envelope, VoiceAttachment and
 * WrappedGroupKey readers are strict and throw one FormatError each with a user-facing text. They
 * keep the received Base64 texts unchanged, so aad, signingText and context rebuild from the same
 * fields, and withSignature attaches a signature made over signingText. normalizeServer and the
 * derived-name helpers turn a group's storage ID into service, key-store and view identifiers.
 */
#include "records.h"

#include "base64.h"
#include "errors.h"
#include "text_util.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace lumaret {

namespace {

// Returns a copy of the text at `key`, or throws TypeError naming record and key, for example
// "Group.name is not a text"; only the lenient Group and Member readers use it.
std::string requiredText(const Json& json, std::string_view key, const char* record) {
    const std::string* value = textMember(json, key);
    if (value == nullptr) {
        throw TypeError(std::string(record) + "." + std::string(key) + " is not a text");
    }
    return *value;
}

// Joins the parts with '\n' and no trailing newline: {"a", "bc"} gives "a\nbc". The reserve counts
// one separator per part, one more than the result needs, so a single allocation covers the
// output.
std::string joinLines(std::initializer_list<std::string_view> lines) {
    std::string out;
    std::size_t size = 0;
    for (auto line : lines) {
        size += line.size() + 1;
    }
    out.reserve(size);
    bool first = true;
    for (auto line : lines) {
        if (!first) {
            out.push_back('\n');
        }
        out.append(line);
        first = false;
    }
    return out;
}

} // namespace

// --- Group, Member ---------------------------------------------------------------------------

Group Group::fromJson(const Json& json, std::string server) {
    // The three identifying texts are required and throw TypeError; each integer is read by
    // lenientInteger with the default written as its last argument, and `server` comes from the
    // caller, never from the JSON.
    Group g;
    g.groupId = requiredText(json, "groupId", "Group");
    g.server = std::move(server);
    g.name = requiredText(json, "name", "Group");
    g.ownerId = requiredText(json, "ownerId", "Group");
    g.createdAt = lenientInteger(json, "createdAt", 0);
    g.lastSeq = lenientInteger(json, "lastSeq", 0);
    g.keyEpoch = lenientInteger(json, "keyEpoch", 0);
    g.protocolVersion = lenientInteger(json, "protocolVersion", 1);
    g.privacyEpoch = lenientInteger(json, "privacyEpoch", 1);
    g.minClientBuild = lenientInteger(json, "minClientBuild", 0);
    return g;
}

Json Group::toJson() const {
    // `server` is not written; Group::fromJson takes it again from its caller.
    return Json{{"groupId", groupId},
                {"name", name},
                {"ownerId", ownerId},
                {"createdAt", createdAt},
                {"lastSeq", lastSeq},
                {"keyEpoch", keyEpoch},
                {"protocolVersion", protocolVersion},
                {"privacyEpoch", privacyEpoch},
                {"minClientBuild", minClientBuild}};
}

Member Member::fromJson(const Json& json) {
    Member m;
    m.deviceId = requiredText(json, "deviceId", "Member");
    m.publicKey = requiredText(json, "publicKey", "Member");
    m.displayName = requiredText(json, "displayName", "Member");
    // An absent or null key leaves the optional empty; a present value that is not a text throws
    // TypeError.
    if (hasMember(json, "encryptionPublicKey") && !json["encryptionPublicKey"].is_null()) {
        m.encryptionPublicKey = requiredText(json, "encryptionPublicKey", "Member");
    }
    m.clientBuild = lenientInteger(json, "clientBuild", 0);
    m.protocolVersion = lenientInteger(json, "protocolVersion", 1);
    m.privacyEpoch = lenientInteger(json, "privacyEpoch", 1);
    m.grantedKeyEpoch = lenientInteger(json, "grantedKeyEpoch", 0);
    return m;
}

Json Member::toJson() const {
    Json json{{"deviceId", deviceId}, {"publicKey", publicKey}, {"displayName", displayName}};
    // Written only when set, so an empty optional reads back as absent.
    if (encryptionPublicKey) {
        json["encryptionPublicKey"] = *encryptionPublicKey;
    }
    json["clientBuild"] = clientBuild;
    json["protocolVersion"] = protocolVersion;
    json["privacyEpoch"] = privacyEpoch;
    json["grantedKeyEpoch"] = grantedKeyEpoch;
    return json;
}

// --- Envelope --------------------------------------------------------------------------------

Envelope Envelope::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw FormatError("消息格式无效");
    }
    // Exactly one of the two versions must match; any other "v" is refused before any field is
    // read.
    const bool v1 = versionIs(json, 1);
    const bool v2 = versionIs(json, 2);
    if (!v1 && !v2) {
        throw FormatError("不支持的消息版本");
    }
    std::int64_t keyEpoch = 0;
    // Version 1 must not carry keyEpoch, and version 2 needs an integer in [1, kMaxSafeInteger].
    // So keyEpoch 0 always means version 1, which is how version(), aad and signingText choose
    // their layout.
    if (v1) {
        if (json.contains("keyEpoch")) {
            throw FormatError("消息密钥代次无效");
        }
    } else {
        const auto it = json.find("keyEpoch");
        const auto epoch = it == json.end() ? std::nullopt : jsonInteger(*it, 1, kMaxSafeInteger);
        if (!epoch) {
            throw FormatError("消息密钥代次无效");
        }
        keyEpoch = *epoch;
    }

    Envelope e;
    // Each of the six fields must be a text; a missing or non-text one gives the same format error
    // as a non-object.
    const std::pair<const char*, std::string*> fields[] = {
        {"groupId", &e.groupId}, {"messageId", &e.messageId},   {"senderId", &e.senderId},
        {"nonce", &e.nonce},     {"ciphertext", &e.ciphertext}, {"signature", &e.signature},
    };
    for (const auto& [key, target] : fields) {
        const std::string* value = textMember(json, key);
        if (value == nullptr) {
            throw FormatError("消息格式无效");
        }
        *target = *value;
    }
    e.keyEpoch = keyEpoch;

    // Decoded in this order so that text that is not Base64 fails with the decoder's own error.
    if (unb64(e.nonce).size() != 12 || unb64(e.signature).size() != 64 || unb64(e.ciphertext).size() < 16 ||
        e.ciphertext.size() > kMaxCiphertextChars) {
        // Reached when the decoded nonce is not 12 bytes, the signature not 64, the ciphertext
        // under 16 bytes, or the ciphertext text exceeds 12000 characters; that limit counts
        // Base64 characters, not decoded bytes.
        throw FormatError("消息长度无效");
    }
    return e;
}

Json Envelope::toJson() const {
    // The version follows keyEpoch, and keyEpoch is written only when positive, so a version-1
    // envelope reads back without the key that fromJson would refuse.
    Json json{{"v", version()}};
    if (keyEpoch > 0) {
        json["keyEpoch"] = keyEpoch;
    }
    json["groupId"] = groupId;
    json["messageId"] = messageId;
    json["senderId"] = senderId;
    json["nonce"] = nonce;
    json["ciphertext"] = ciphertext;
    json["signature"] = signature;
    return json;
}

std::string Envelope::aad() const {
    // Epoch 0 gives the version-1 layout with four lines. Otherwise the decimal epoch goes after
    // the group ID: group "g", epoch 3, message "m", sender "s" gives the v2 label, then "g", "3",
    // "m", "s" on separate lines.
    if (keyEpoch == 0) {
        return joinLines({"tarnwick-message-v1", groupId, messageId, senderId});
    }
    const std::string epoch = std::to_string(keyEpoch);
    return joinLines({"tarnwick-message-v2", groupId, epoch, messageId, senderId});
}

std::string Envelope::signingText() const {
    // Nonce and ciphertext enter as the received Base64 texts, so a re-encoded but equal value
    // would change the signed text.
    if (keyEpoch == 0) {
        return joinLines({"tarnwick-envelope-v1", groupId, messageId, senderId, nonce, ciphertext});
    }
    const std::string epoch = std::to_string(keyEpoch);
    return joinLines({"tarnwick-envelope-v2", groupId, epoch, messageId, senderId, nonce, ciphertext});
}

Envelope Envelope::withSignature(std::string newSignature) const {
    Envelope copy = *this;
    copy.signature = std::move(newSignature);
    return copy;
}

// --- VoiceAttachment -------------------------------------------------------------------------

VoiceAttachment VoiceAttachment::fromJson(const Json& json) {
    // Every refusal in this reader throws this one error, whatever field failed.
    const auto invalid = [] { return FormatError("语音附件描述无效"); };
    if (!json.is_object() || !versionIs(json, 1)) {
        throw invalid();
    }
    const std::string* format = textMember(json, "format");
    if (format == nullptr || *format != kVoiceFormat) {
        throw invalid();
    }
    VoiceAttachment a;
    const std::string* mediaId = textMember(json, "mediaId");
    if (mediaId == nullptr || !isUuidV4(*mediaId)) {
        throw invalid();
    }
    a.mediaId = *mediaId;
    // Decoded sizes: key 32 bytes, nonce 12, sha256 32. The record stores the Base64 text, not the
    // decoded bytes.
    const std::tuple<const char*, std::string*, std::size_t> byteFields[] = {
        {"key", &a.key, 32}, {"nonce", &a.nonce, 12}, {"sha256", &a.sha256, 32}};
    for (const auto& [key, target, size] : byteFields) {
        const std::string* value = textMember(json, key);
        if (value == nullptr) {
            throw invalid();
        }
        // The decoded media key is a secret: zero-filled before it is dropped.
        Bytes decoded;
        try {
            decoded = unb64(*value);
        } catch (const FormatError&) {
            throw invalid();
        }
        const bool sized = decoded.size() == size;
        // The wipe runs before the size test, so the decoded buffer is cleared whether the value
        // is accepted or refused.
        wipe(decoded);
        if (!sized) {
            throw invalid();
        }
        *target = *value;
    }
    // Both integers are required: byteLength in [17, 1048576] and durationMs in [1, 30000]; a
    // missing key, a non-integer or a value out of range is refused.
    const auto byteLength =
        hasMember(json, "byteLength") ? jsonInteger(json["byteLength"], 17, 1048576) : std::nullopt;
    const auto durationMs =
        hasMember(json, "durationMs") ? jsonInteger(json["durationMs"], 1, 30000) : std::nullopt;
    if (!byteLength || !durationMs) {
        throw invalid();
    }
    a.byteLength = *byteLength;
    a.durationMs = *durationMs;
    return a;
}

Json VoiceAttachment::toJson() const {
    return Json{
        {"v", 1},         {"format", kVoiceFormat}, {"mediaId", mediaId},       {"key", key},
        {"nonce", nonce}, {"sha256", sha256},       {"byteLength", byteLength}, {"durationMs", durationMs}};
}

// --- WrappedGroupKey -------------------------------------------------------------------------

WrappedGroupKey WrappedGroupKey::fromJson(const Json& json) {
    const auto invalid = [] { return FormatError("群密钥封装格式无效"); };
    static const char* const kKeys[] = {"v",           "keyEpoch",     "senderId",
                                        "recipientId", "recipientKey", "ephemeralKey",
                                        "nonce",       "ciphertext",   "signature"};
    // The size of 9 together with the check that each listed key is present means no key is
    // missing and none is extra.
    if (!json.is_object() || json.size() != 9) {
        throw invalid();
    }
    for (const char* key : kKeys) {
        if (!json.contains(key)) {
            throw invalid();
        }
    }
    // keyEpoch must be at least 1; epoch 0 is never accepted for a wrapped key.
    const auto epoch = jsonInteger(json["keyEpoch"], 1, kMaxSafeInteger);
    if (!versionIs(json, 1) || !epoch) {
        throw invalid();
    }
    WrappedGroupKey w;
    w.keyEpoch = *epoch;
    const std::tuple<const char*, std::string*, std::size_t> fields[] = {
        {"senderId", &w.senderId, 32},
        {"recipientId", &w.recipientId, 32},
        {"recipientKey", &w.recipientKey, 32},
        {"ephemeralKey", &w.ephemeralKey, 32},
        {"nonce", &w.nonce, 12},
        {"ciphertext", &w.ciphertext, 48},
        {"signature", &w.signature, 64}};
    // The first pass requires every field to be a text. The second checks each with canonicalBytes
    // against the listed size: 32 for the four IDs and keys, 12 for the nonce, 48 for the
    // ciphertext and 64 for the signature.
    for (const auto& [key, target, size] : fields) {
        const std::string* value = textMember(json, key);
        if (value == nullptr) {
            throw invalid();
        }
        *target = *value;
    }
    for (const auto& [key, target, size] : fields) {
        if (!canonicalBytes(*target, size)) {
            throw invalid();
        }
    }
    return w;
}

Json WrappedGroupKey::toJson() const {
    return Json{{"v", 1},
                {"keyEpoch", keyEpoch},
                {"senderId", senderId},
                {"recipientId", recipientId},
                {"recipientKey", recipientKey},
                {"ephemeralKey", ephemeralKey},
                {"nonce", nonce},
                {"ciphertext", ciphertext},
                {"signature", signature}};
}

// The caller supplies the group ID, so the same record used under another group ID yields a
// different context.
std::string WrappedGroupKey::context(const std::string& groupId) const {
    const std::string epoch = std::to_string(keyEpoch);
    return joinLines(
        {"lumaret-group-key-v1", groupId, epoch, senderId, recipientId, recipientKey, ephemeralKey});
}

std::string WrappedGroupKey::signingText(const std::string& groupId) const {
    // The signed text contains the whole context, so the signature covers group, epoch, both
    // parties and both keys as well as nonce and ciphertext.
    return joinLines({"lumaret-group-key-wrap-v1", context(groupId), nonce, ciphertext});
}

WrappedGroupKey WrappedGroupKey::withSignature(std::string newSignature) const {
    WrappedGroupKey copy = *this;
    copy.signature = std::move(newSignature);
    return copy;
}

// --- ChatMessage -----------------------------------------------------------------------------

std::string legacySenderLabel(const std::string& deviceId) {
    // Six characters, not bytes, and Unicode case mapping rather than std::toupper: the latter
    // follows the process locale (set by QCoreApplication) and leaves "i" unchanged in Turkish.
    const QList<uint> characters = QString::fromStdString(deviceId).toUcs4();
    // Takes at most six code points, so a shorter device ID is used whole, and a multi-byte
    // character counts as one.
    const QString head = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                           std::min<qsizetype>(characters.size(), 6));
    return "旧ID·" + head.toUpper().toStdString();
}

std::string ChatMessage::temporarySenderId() const {
    // An expired alias takes precedence over a known sender name, and the legacy label is used
    // only when neither applies.
    if (expiredAlias) {
        return "已过期 ID";
    }
    if (senderName) {
        return *senderName;
    }
    return legacySenderLabel(envelope.senderId);
}

// --- Service addresses -----------------------------------------------------------------------

std::string normalizeServer(const std::string& input) {
    const auto incomplete = [] {
        return FormatError(std::string("请输入完整服务地址，例如 ") + kExampleServiceAddress);
    };
    const QString trimmed = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size())).trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    // Refused: an invalid URL, no host, user info or any '@', a query, or a fragment. The path may
    // only be empty or "/".
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        trimmed.contains(QLatin1Char('@')) || url.hasQuery() || url.hasFragment()) {
        throw incomplete();
    }
    const QString path = url.path();
    if (!path.isEmpty() && path != QLatin1String("/")) {
        throw incomplete();
    }
    // The scheme is checked after the shape, so a well-formed http address gets the HTTPS message
    // instead of the generic one.
    if (url.scheme() != QLatin1String("https")) {
        throw FormatError("服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建");
    }
    // The host is taken encoded and in lower case. QUrl gives an IPv6 host without brackets, so a
    // host with ':' gets them back.
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.contains(QLatin1Char(':'))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    QString result = QLatin1String("https://") + host;
    const int port = url.port(443);
    if (port != 443) {
        result += QLatin1Char(':') + QString::number(port);
    }
    return result.toStdString();
}

// --- Derived names ---------------------------------------------------------------------------

std::string groupKeyName(const std::string& storageId, std::int64_t keyEpoch) {
    // Epoch 0 leaves the name without the epoch suffix; epoch 2 appends ":epoch:2" after the
    // Base64 of the storage ID.
    std::string name = "group-key:" + b64(asBytes(storageId));
    if (keyEpoch != 0) {
        name += ":epoch:" + std::to_string(keyEpoch);
    }
    return name;
}

std::string pendingGroupKeyName(const std::string& storageId, std::int64_t keyEpoch) {
    return "pending:" + groupKeyName(storageId, keyEpoch);
}

std::string pendingRekeyName(const std::string& storageId) {
    return "pending-rekey:" + storageId;
}

// The generation comes first, so the same group in two generations gives two different keys.
std::string flightKey(std::int64_t generation, const std::string& storageId) {
    return std::to_string(generation) + ":" + storageId;
}

std::string keyFlightKey(std::int64_t generation, const std::string& storageId, std::int64_t keyEpoch) {
    return flightKey(generation, storageId) + ":" + std::to_string(keyEpoch);
}

std::string acceptedKeyName(const std::string& storageId, std::int64_t keyEpoch) {
    return storageId + ":" + std::to_string(keyEpoch);
}

std::string messageViewId(const std::string& storageId, const std::string& messageId) {
    return storageId + ":" + messageId;
}

std::string voiceViewId(const std::string& storageId, const std::string& messageId) {
    return "voice:" + messageViewId(storageId, messageId);
}

} // namespace lumaret
