/*
 * Tests the invitation codec against golden vectors and against hand-altered codes. On the parsing
 * side it covers cleanup of pasted text, link syntax, the length limit, the ordered field checks
 * of the JSON form, and the CRC and varints of the compact form. On the encoding side it covers
 * the choice between compact and JSON form, and refused fields. Codes are built from the vectors,
 * from the JSON map behind the first valid vector, or from the compact bytes of that vector's
 * source invite with a recomputed CRC. Each case compares the FormatError message, or its absence,
 * with the expected text.
 */
#include "core/base64.h"
#include "core/crc32.h"
#include "core/errors.h"
#include "core/invite.h"
#include "core/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumaret {
namespace {

// Fixed clock reading passed to every parse. An expiresAt equal to it already counts as expired,
// as the "expired now" case shows.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Default endpoint given both to the reader and to encodeCompact. An invite on this server is
// written with address flag 0 and no address bytes.
constexpr const char* kDefaultServer = "https://relay.example.com";
// The shortest compact code is 107 bytes, CRC included.
constexpr std::size_t kMinCompactBody = 107 - 4;

// Codes written by tools/golden/invite_vectors.mjs from the byte layout, with Node's built-ins.
const Json& goldenInvites() {
    // The vectors are loaded once per test binary through a function-local static. A missing file
    // throws on first use, so whichever test touches the vectors first fails.
    static const Json vectors = [] {
        // The directory comes from a compile-time definition, so the file is found whatever the
        // working directory is.
        std::ifstream in(std::string(LUMARET_TEST_DATA_DIR) + "/golden/invites.json");
        if (!in)
            throw std::runtime_error("golden invites missing");
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return vectors;
}

// Copies every Invite field from a vector object. j.at throws on an absent key, so a vector
// missing a field fails loudly instead of leaving a default.
Invite inviteFromJson(const Json& j) {
    Invite invite;
    invite.server = j.at("server");
    invite.groupId = j.at("groupId");
    invite.name = j.at("name");
    invite.inviteId = j.at("inviteId");
    invite.secret = j.at("secret");
    invite.groupKey = j.at("groupKey");
    invite.expiresAt = j.at("expiresAt");
    invite.keyEpoch = j.at("keyEpoch");
    invite.protocolVersion = j.at("protocolVersion");
    invite.privacyEpoch = j.at("privacyEpoch");
    invite.minClientBuild = j.at("minClientBuild");
    return invite;
}

// Every parse in these tests goes through here, so each case sees the same clock and default
// endpoint. normalizeServer rewrites server texts, as JsonCodeKeepsItsTextsAndIgnoresUnknownKeys
// shows with case, port 443 and a trailing slash.
Invite parse(std::string_view text) {
    return Invite::parse(text, normalizeServer, kNow, kDefaultServer);
}

// The message of the FormatError that parsing raises, or "" when it parses.
std::string refusal(std::string_view text) {
    try {
        parse(text);
        return "";
    } catch (const FormatError& e) {
        return e.message();
    }
}

// Counterpart of refusal for encodeCompact, which raises FormatError for fields the compact form
// cannot carry. It returns "" when encoding succeeds.
std::string writeRefusal(const Invite& invite) {
    try {
        invite.encodeCompact(kDefaultServer);
        return "";
    } catch (const FormatError& e) {
        return e.message();
    }
}

// Source invite of the first valid vector. The byte-level tests rely on it being on the default
// server with a 6-byte expiresAt, as CompactFlagFollowsTheDefaultEndpoint checks.
Invite sampleInvite() {
    return inviteFromJson(goldenInvites()["valid"][0]["source"]);
}

// Lower-case hex, high nibble first, to match the vectors' bytesHex. For example 0xA5 gives 'a'
// from 0xA5 >> 4 = 10 and '5' from 0xA5 & 15 = 5.
std::string hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A JSON code for `map`, as a sharing device would write it.
std::string jsonCode(const Json& map) {
    // Serializes the map with compactJson and Base64-encodes the resulting bytes, which is the
    // shape a JSON-form code takes.
    return b64(asBytes(compactJson(map)));
}

Json sampleMap() {
    return parseJson(toText(unb64(goldenInvites()["valid"][0]["link"].get<std::string>().substr(16))));
}

// Compact bytes with a fresh CRC, for codes whose fields are altered on purpose.
std::string withCrc(Bytes body) {
    // Appends the CRC-32 of the body most significant byte first (shifts 24, 16, 8, 0) as the
    // trailing 4 bytes. An altered body thus passes the checksum and reaches the field checks.
    const std::uint32_t crc = crc32(body);
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<std::uint8_t>(crc >> shift));
    return b64(body);
}

// Raw compact bytes of an invite, CRC included, written against the default endpoint.
Bytes compactBytesOf(const Invite& invite) {
    return unb64(invite.encodeCompact(kDefaultServer));
}

// 0xCBF43926 is the standard check value of CRC-32 over the nine ASCII digits. Empty input gives 0
// because the register is inverted both on entry and on exit.
TEST(Crc32, MatchesTheIsoHdlcCheckValue) {
    EXPECT_EQ(crc32(asBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(asBytes("")), 0u);
}

// Each vector holds the source invite that was encoded, the invite its code parses back to, the
// code and the link. The two invites can differ where the code form drops data, such as the
// compact form's name.
TEST(InviteGolden, ValidCodesDecodeAndEncodeByteForByte) {
    for (const Json& vec : goldenInvites()["valid"]) {
        SCOPED_TRACE(vec["name"].get<std::string>());
        const Invite expected = inviteFromJson(vec["invite"]);
        const Invite source = inviteFromJson(vec["source"]);
        const std::string code = vec["code"];

        // The code parses to expected, while the link parses back to source exactly, since the
        // link keeps every field.
        EXPECT_EQ(parse(code), expected);
        EXPECT_EQ(parse(vec["link"].get<std::string>()), source);
        EXPECT_EQ(source.encodeCompact(kDefaultServer), code);
        EXPECT_EQ(source.encode(), vec["link"]);
        // Comparing bytes pins the layout down: compact codes by hex, JSON codes by their exact
        // text, so key order and number formatting must match too.
        if (vec["form"] == "compact")
            EXPECT_EQ(hex(unb64(code)), vec["bytesHex"]);
        else
            EXPECT_EQ(toText(unb64(code)), vec["jsonText"]);
    }
}

// The invalid vectors carry the exact refusal text, so changing a message or the order of checks
// breaks this test.
TEST(InviteGolden, InvalidCodesAreRefusedWithTheirMessage) {
    for (const Json& vec : goldenInvites()["invalid"]) {
        SCOPED_TRACE(vec["name"].get<std::string>());
        EXPECT_EQ(refusal(vec["code"].get<std::string>()), vec["message"]);
    }
}

TEST(InviteGolden, CompactFlagFollowsTheDefaultEndpoint) {
    const Invite onDefault = sampleInvite();
    // Byte 0 is the marker and byte 1 the address flag. Flag 0 means the server equals the default
    // endpoint and no address is stored.
    EXPECT_EQ(compactBytesOf(onDefault)[1], 0);
    // The shortest code holds a 1-byte expiresAt varint, so this sample is 5 bytes longer.
    EXPECT_EQ(compactBytesOf(onDefault).size(), 107u + 5u); // expiresAt takes 6 bytes
    Invite elsewhere = onDefault;
    // A non-default port makes the server differ from the default, so flag 1 is set and the
    // address is written.
    elsewhere.server = "https://relay.example.com:444";
    EXPECT_EQ(compactBytesOf(elsewhere)[1], 1);
    // With flag 0 the reader puts in whichever endpoint is the default one.
    const Invite read = Invite::parse(onDefault.encodeCompact(kDefaultServer), normalizeServer, kNow,
                                      "https://other.example.net");
    // With flag 0 the server comes from the reader's default argument, not from the writer's.
    EXPECT_EQ(read.server, "https://other.example.net");
}

TEST(InviteParse, PastedTextIsCleanedBeforeDecoding) {
    const std::string code = goldenInvites()["valid"][0]["code"];
    const Invite expected = parse(code);
    // Splitting at 50 puts white space inside the code, so the cases prove that white space is
    // removed everywhere, not only trimmed at the ends.
    const std::string half1 = code.substr(0, 50), half2 = code.substr(50);
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {"line break and ideographic spaces", half1 + "\r\n\u3000" + half2 + "\u3000"},
        {"tabs, no-break and other spaces", "\t" + half1 + "\u00a0\u2003\u202f\ufeff" + half2 + " \n"},
        {"padded Base64", code + "=="},
        {"link", "tarnwick://join#" + code},
        {"link in upper case", "TARNWICK://JOIN#" + code},
        {"link broken over lines", "  tarnwick://join#" + half1 + "\n" + half2 + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text), expected) << c.label;
    // The standard Base64 alphabet and percent-escapes in a link decode to the same bytes.
    std::string standard = code;
    // Maps the URL-safe characters to the standard alphabet: '-' to '+' and '_' to '/'.
    for (char& ch : standard)
        ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    EXPECT_EQ(parse(standard), expected);
    std::string escaped = standard;
    // Percent-escapes every '+' as %2B, so the link parser must undo escapes before Base64
    // decoding. Searching from the start again is fine because the replacement contains no '+'.
    for (std::size_t at; (at = escaped.find('+')) != std::string::npos;)
        escaped.replace(at, 1, "%2B");
    EXPECT_EQ(parse("tarnwick://join#" + escaped), expected);
}

TEST(InviteParse, RefusesTextsThatAreNoInvitation) {
    const std::string code = goldenInvites()["valid"][0]["code"];
    struct Case {
        std::string text;
        std::string message;
    };
    // Empty or white-space-only text gets the paste prompt, even when it only appears after
    // percent-decoding a fragment. A link differing in any way from exactly scheme, "join" host
    // and fragment gets the invalid-code message. Base64 of JSON that is not an object gets the
    // version message.
    const Case cases[] = {
        {"", "请粘贴邀请码"},
        {" \n\u3000\t", "请粘贴邀请码"},
        {"https://join#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://other#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://join/#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://join/path#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://join?x=1#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://join?#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://user@join#" + code, "请粘贴有效的邀请码"},
        {"tarnwick://join#", "请粘贴有效的邀请码"},
        {"tarnwick://join", "请粘贴有效的邀请码"},
        {"tarnwick://join#%20%0A", "请粘贴邀请码"},
        {"not*base64", "Base64 编码无效"},
        {b64(asBytes("[1,2]")), "邀请码版本无效"},
        {b64(asBytes("\"text\"")), "邀请码版本无效"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;
    // A text that is no URI at all fails with the URI parser's error.
    EXPECT_EQ(refusal("tarnwick://join:99999#" + code).rfind("链接格式无效", 0), 0u);
    const std::string malformed = refusal("tarnwick://jo[in#" + code);
    EXPECT_EQ(malformed.rfind("链接格式无效", 0), 0u);
    // The parser's reason is kept, but never the pasted code with its secret and key.
    EXPECT_GT(malformed.size(), std::string("链接格式无效: ").size());
    // The refusal must not echo the pasted code.
    EXPECT_EQ(malformed.find(code), std::string::npos);
    // Undecodable JSON fails with the decoder's own message.
    EXPECT_NE(refusal(b64(asBytes("{\"v\":"))), "");
}

TEST(InviteParse, LengthIsCountedInUtf16CodeUnitsBeforeAnythingElse) {
    const std::string code = goldenInvites()["valid"][0]["code"];
    // Each ASCII character is one UTF-16 unit, so the code's byte size equals its unit count.
    const std::size_t units = code.size();
    // U+3000 is one UTF-16 unit and three UTF-8 bytes; white space is removed before decoding.
    std::string atLimit = code;
    // Pads to exactly kMaxInviteTextLength units. Counted in bytes the text would be far over the
    // limit, so its acceptance shows units are counted.
    for (std::size_t i = units; i < kMaxInviteTextLength; ++i)
        atLimit += "\u3000";
    EXPECT_EQ(refusal(atLimit), "");
    // One more unit tips the text over the limit.
    EXPECT_EQ(refusal(atLimit + " "), "邀请码过长");
    // An emoji outside the BMP counts twice.
    std::string emojiPadded = code + " ";
    // Starts at units + 1 for the added space and adds 2 units per emoji while they fit. The text
    // ends at the limit or one below it, so one more emoji always overflows.
    for (std::size_t i = units + 1; i + 2 <= kMaxInviteTextLength; i += 2)
        emojiPadded += "😀";
    EXPECT_EQ(refusal(emojiPadded).find("过长"), std::string::npos);
    EXPECT_EQ(refusal(emojiPadded + "😀"), "邀请码过长");
    // Too long wins over every other fault.
    EXPECT_EQ(refusal(std::string(kMaxInviteTextLength + 1, '*')), "邀请码过长");
    EXPECT_EQ(refusal(std::string(kMaxInviteTextLength, '*')), "Base64 编码无效");
}

TEST(InviteParse, JsonFieldsAreCheckedInOrder) {
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        std::string message;
    };
    // Cases run in the order the parser checks: version, security versions, completeness, key
    // material, expiry, identifiers, server. Cases with two faults show which check wins. Integral
    // reals such as 2.0 pass for v and protocolVersion. keyEpoch, privacyEpoch and expiresAt must
    // be JSON integers even when the value equals the sample's.
    const Case cases[] = {
        {"v missing", [](Json& m) { m.erase("v"); }, "邀请码版本无效"},
        {"v 3", [](Json& m) { m["v"] = 3; }, "邀请码版本无效"},
        {"v as text", [](Json& m) { m["v"] = "2"; }, "邀请码版本无效"},
        {"v 2.5", [](Json& m) { m["v"] = 2.5; }, "邀请码版本无效"},
        {"v 2.0 is the number 2", [](Json& m) { m["v"] = 2.0; }, ""},
        {"protocolVersion 2.0 is the number 2", [](Json& m) { m["protocolVersion"] = 2.0; }, ""},
        {"v 1.0 is the number 1", [](Json& m) { m["v"] = 1.0; }, "邀请码安全版本无效"},
        {"v2 keyEpoch as real", [](Json& m) { m["keyEpoch"] = 3.0; }, "邀请码安全版本无效"},
        {"v2 privacyEpoch as real", [](Json& m) { m["privacyEpoch"] = 2.0; }, "邀请码安全版本无效"},
        {"v2 privacyEpoch 1", [](Json& m) { m["privacyEpoch"] = 1; }, "邀请码安全版本无效"},
        {"v2 protocolVersion 3", [](Json& m) { m["protocolVersion"] = 3; }, "邀请码安全版本无效"},
        {"v2 keyEpoch 0", [](Json& m) { m["keyEpoch"] = 0; }, "邀请码安全版本无效"},
        {"v2 keyEpoch 2^53", [](Json& m) { m["keyEpoch"] = 9007199254740992LL; }, "邀请码安全版本无效"},
        {"v2 minClientBuild 0", [](Json& m) { m["minClientBuild"] = 0; }, "邀请码安全版本无效"},
        {"v2 minClientBuild missing", [](Json& m) { m.erase("minClientBuild"); }, "邀请码安全版本无效"},
        {"v1 carrying keyEpoch",
         [](Json& m) {
             // Drops the v2-only fields but keeps keyEpoch, which a v1 code may not carry.
             m["v"] = 1;
             m.erase("protocolVersion");
             m.erase("privacyEpoch");
             m.erase("minClientBuild");
         },
         "邀请码安全版本无效"},
        {"v1 carrying a null privacyEpoch",
         [](Json& m) {
             m["v"] = 1;
             for (const char* k : {"keyEpoch", "protocolVersion", "minClientBuild"})
                 m.erase(k);
             // A null privacyEpoch still counts as present for v1.
             m["privacyEpoch"] = nullptr;
         },
         "邀请码安全版本无效"},
        {"server missing", [](Json& m) { m.erase("server"); }, "邀请码不完整"},
        {"name empty", [](Json& m) { m["name"] = ""; }, "邀请码不完整"},
        {"inviteId a number", [](Json& m) { m["inviteId"] = 5; }, "邀请码不完整"},
        {"groupKey null", [](Json& m) { m["groupKey"] = nullptr; }, "邀请码不完整"},
        {"expiresAt missing", [](Json& m) { m.erase("expiresAt"); }, "邀请码密钥无效"},
        {"expiresAt as text", [](Json& m) { m["expiresAt"] = "1800000000000"; }, "邀请码密钥无效"},
        {"expiresAt as real", [](Json& m) { m["expiresAt"] = 1.8e12; }, "邀请码密钥无效"},
        {"secret of 31 bytes", [](Json& m) { m["secret"] = b64(Bytes(31, 1)); }, "邀请码密钥无效"},
        {"groupKey of 33 bytes", [](Json& m) { m["groupKey"] = b64(Bytes(33, 1)); }, "邀请码密钥无效"},
        {"secret not Base64", [](Json& m) { m["secret"] = "***"; }, "Base64 编码无效"},
        {"expired now", [](Json& m) { m["expiresAt"] = kNow; }, "邀请码已过期"},
        {"expired with malformed IDs",
         [](Json& m) {
             // Expiry is checked before identifiers, so the malformed groupId goes unreported.
             m["expiresAt"] = kNow - 1;
             m["groupId"] = "nope";
         },
         "邀请码已过期"},
        {"groupId version 1", [](Json& m) { m["groupId"] = "0d9f3c1e-7a2b-1c5d-8e6f-9a0b1c2d3e4f"; },
         "邀请码标识无效"},
        {"inviteId bad variant", [](Json& m) { m["inviteId"] = "5b1e2f3a-4c5d-4e6f-c071-8293a4b5c6d7"; },
         "邀请码标识无效"},
        {"inviteId with braces", [](Json& m) { m["inviteId"] = "{5b1e2f3a-4c5d-4e6f-a071-8293a4b5c6d7}"; },
         "邀请码标识无效"},
        {"server over HTTP", [](Json& m) { m["server"] = "http://chat.example.org"; },
         "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建"},
    };
    // Each case starts from a fresh sample map, so changes do not pile up.
    for (const Case& c : cases) {
        Json map = sampleMap();
        c.change(map);
        EXPECT_EQ(refusal(jsonCode(map)), c.message) << c.label;
    }
}

TEST(InviteParse, JsonCodeKeepsItsTextsAndIgnoresUnknownKeys) {
    Json map = sampleMap();
    // Upper-case hex passes the identifier check and is kept as written.
    map["groupId"] = "0D9F3C1E-7A2B-4C5D-8E6F-9A0B1C2D3E4F";
    // Host case, the default port 443 and the trailing slash are normalized away.
    map["server"] = "https://Chat.Example.org:443/";
    map["secret"] = map["secret"].get<std::string>() + "="; // not canonical, still 32 bytes
    // An unknown key is ignored rather than refused.
    map["extra"] = {1, 2};
    map["protocolVersion"] = 2.0;
    const Invite invite = parse(jsonCode(map));
    EXPECT_EQ(invite.groupId, "0D9F3C1E-7A2B-4C5D-8E6F-9A0B1C2D3E4F");
    EXPECT_EQ(invite.server, "https://chat.example.org");
    // The secret is stored as pasted, padding included.
    EXPECT_EQ(invite.secret, map["secret"]);
    EXPECT_EQ(invite.name, "周末读书会");
    EXPECT_EQ(invite.keyEpoch, 3);
    // The real 2.0 is stored as the integer 2.
    EXPECT_EQ(invite.protocolVersion, 2);
}

TEST(InviteParse, ABrokenJsonCodeIsRefusedWithoutQuotingItsSecrets) {
    const Json map = sampleMap();
    const std::string secret = map["secret"];
    const std::string key = map["groupKey"];
    const std::string text = compactJson(map);
    std::vector<std::pair<std::string, std::string>> broken;
    // Cut while copying: every cut inside the secret or the key, where the decoder's last token is
    // the part of the value read so far.
    for (const std::string* value : {&secret, &key}) {
        // The ASSERT stops the test if serialization escapes the value so it no longer appears
        // verbatim.
        const std::size_t start = text.find(*value);
        ASSERT_NE(start, std::string::npos);
        // Cuts start 8 characters into the value and step by 5 up to its end, so each truncated
        // text ends inside or right at the end of the value.
        for (std::size_t end = start + 8; end <= start + value->size(); end += 5)
            broken.emplace_back("cut at " + std::to_string(end), text.substr(0, end));
    }
    // A byte that is not UTF-8 right after the key.
    std::string badByte = text;
    // 0xFF never occurs in well-formed UTF-8.
    badByte.insert(text.find(key) + key.size(), 1, static_cast<char>(0xFF));
    broken.emplace_back("ill-formed UTF-8 inside the key", badByte);
    // A stray character after the secret.
    std::string stray = text;
    // The +1 steps past the closing quote, so the 'x' lands between the string and what follows
    // it.
    stray.insert(text.find(secret) + secret.size() + 1, "x");
    broken.emplace_back("stray character after the secret", stray);

    for (const auto& [name, json] : broken) {
        SCOPED_TRACE(name);
        const std::string message = refusal(b64(asBytes(json)));
        EXPECT_EQ(message.rfind("JSON 格式无效: ", 0), 0u) << message;
        // Every broken text holds the first 8 characters of both values, so finding neither in the
        // message shows no part leaked.
        for (const std::string* value : {&secret, &key})
            EXPECT_EQ(message.find(value->substr(0, 8)), std::string::npos) << message;
    }
}

TEST(InviteEquality, TheSameBytesInEitherAlphabetAreTheSameInvitation) {
    const Json map = sampleMap();
    const Invite urlSafe = parse(jsonCode(map));
    Json standard = map;
    // standardBase64 re-encodes the same bytes in the '+' '/' alphabet. The ASSERTs make sure the
    // texts really differ, or the test would prove nothing.
    standard["secret"] = standardBase64(unb64(map["secret"].get<std::string>()));
    standard["groupKey"] = standardBase64(unb64(map["groupKey"].get<std::string>()));
    ASSERT_NE(standard["secret"], map["secret"]);
    ASSERT_NE(standard["groupKey"], map["groupKey"]);
    const Invite pasted = parse(jsonCode(standard));
    // What goes to the relay stays as pasted; comparisons go by the bytes.
    EXPECT_EQ(pasted.secret, standard["secret"]);
    // Equality compares decoded bytes, not the stored texts.
    EXPECT_EQ(pasted, urlSafe);
    // Re-shared in the compact form, which writes the bytes in the URL-safe alphabet and no name.
    Invite reshared = parse(pasted.encodeCompact(kDefaultServer));
    // The compact form carries no name, so the pasted name is restored before comparing.
    reshared.name = pasted.name;
    // The compact form writes URL-safe text, so the stored secret text changes while its bytes do
    // not.
    EXPECT_NE(reshared.secret, pasted.secret);
    EXPECT_EQ(reshared, pasted);
    // hasGroupKey also compares bytes, in either alphabet.
    EXPECT_TRUE(pasted.hasGroupKey(urlSafe.groupKey));
    EXPECT_TRUE(urlSafe.hasGroupKey(standard["groupKey"].get<std::string>()));

    Invite otherKey = pasted;
    otherKey.groupKey = b64(Bytes(32, 9));
    EXPECT_FALSE(otherKey == pasted);
    EXPECT_FALSE(pasted.hasGroupKey(otherKey.groupKey));
    // An undecodable key gives false rather than a throw.
    EXPECT_FALSE(pasted.hasGroupKey("not base64!"));
    Invite otherSecret = pasted;
    otherSecret.secret = b64(Bytes(32, 9));
    EXPECT_FALSE(otherSecret == pasted);
    Invite otherName = pasted;
    otherName.name = "别的群";
    EXPECT_FALSE(otherName == pasted);
}

TEST(InviteParse, AnySingleChangedByteOfACompactCodeFailsTheChecksum) {
    const Bytes good = compactBytesOf(sampleInvite());
    // Byte 0 is left out. Every other byte, CRC bytes included, flipped in its lowest or highest
    // bit, must fail the checksum.
    for (std::size_t i = 1; i < good.size(); ++i) {
        for (std::uint8_t mask : {0x01, 0x80}) {
            Bytes changed = good;
            changed[i] ^= mask;
            EXPECT_EQ(refusal(b64(changed)), "邀请码校验失败，请重新复制") << "byte " << i;
        }
    }
}

TEST(InviteParse, CompactVarintsAndAddress) {
    const Bytes good = compactBytesOf(sampleInvite());
    // Drops the 4 CRC bytes. replaceAt swaps length bytes at an offset for `with` and appends a
    // fresh CRC.
    const Bytes body(good.begin(), good.end() - 4);
    // Offsets: marker, flag, then protocolVersion at 2, privacyEpoch 3, minClientBuild 4,
    // keyEpoch 5, expiresAt from 6.
    auto replaceAt = [&](std::size_t at, std::size_t length, Bytes with) {
        Bytes out(body.begin(), body.begin() + static_cast<long>(at));
        out.insert(out.end(), with.begin(), with.end());
        out.insert(out.end(), body.begin() + static_cast<long>(at + length), body.end());
        return withCrc(out);
    };
    struct Case {
        const char* label;
        std::string code;
        std::string message;
    };
    // Varints hold 7 bits per byte, low group first, with the high bit meaning more bytes follow:
    // 0x83 0x01 is 3 + 1 * 128 = 131. A trailing 0x00 after a continuation byte is non-minimal and
    // refused. FF x7 then 0F gives 7 * 7 + 4 = 53 one bits, 2^53 - 1. 80 x7 then 10 gives 2^53.
    // The address 0x02 0xC3 0x28 has length 2, and 0x28 is not a UTF-8 continuation byte.
    const Case cases[] = {
        {"minClientBuild as 0x00 reads 0", replaceAt(4, 1, {0x00}), "邀请码安全版本无效"},
        {"keyEpoch 0x80 0x00", replaceAt(5, 1, {0x80, 0x00}), "邀请码数值无效"},
        {"keyEpoch 0x83 0x00", replaceAt(5, 1, {0x83, 0x00}), "邀请码数值无效"},
        {"keyEpoch in two bytes, 0x83 0x01", replaceAt(5, 1, {0x83, 0x01}), ""},
        {"expiresAt 2^53-1 in eight bytes", replaceAt(6, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         ""},
        {"expiresAt 2^53", replaceAt(6, 6, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}),
         "邀请码数值无效"},
        {"expiresAt 0 is expired", replaceAt(6, 6, {0x00}), "邀请码已过期"},
        {"flag 1 without address", replaceAt(1, 1, {0x01}), "邀请码不完整"},
        {"flag 1 with a non-UTF-8 address", withCrc([&] {
             Bytes out = body;
             out[1] = 1;
             out.insert(out.end(), {0x02, 0xC3, 0x28});
             return out;
         }()),
         "UTF-8 编码无效"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.code), c.message) << c.label;
    EXPECT_EQ(parse(replaceAt(5, 1, {0x83, 0x01})).keyEpoch, 131);
    EXPECT_EQ(parse(replaceAt(6, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).expiresAt,
              kMaxSafeInteger);
}

TEST(InviteParse, EveryCutOfACompactCodeReadsAsIncomplete) {
    // Cut anywhere after the first 103 bytes and given a fresh CRC, the reader runs out of bytes
    // inside a field, the address length varint or the address itself.
    for (const Json& vec : goldenInvites()["valid"]) {
        if (vec["form"] != "compact")
            continue;
        const Bytes good = unb64(vec["code"].get<std::string>());
        // length + 4 < good.size() keeps every cut strictly shorter than the full body.
        for (std::size_t length = kMinCompactBody; length + 4 < good.size(); ++length) {
            EXPECT_EQ(refusal(withCrc(Bytes(good.begin(), good.begin() + static_cast<long>(length)))),
                      "邀请码不完整")
                << vec["name"].get<std::string>() << " cut to " << length;
        }
    }
}

TEST(InviteEncode, SharesTheJsonFormWhenTheCompactFormCannotHoldTheInvite) {
    Invite upper = sampleInvite();
    // Both an upper-case inviteId and a version-1 invite make encodeCompact fall back to the JSON
    // form. Each then round-trips exactly, name included.
    upper.inviteId = "5B1E2F3A-4C5D-4E6F-A071-8293A4B5C6D7";
    Invite version1 = sampleInvite();
    version1.keyEpoch = 0;
    version1.protocolVersion = 1;
    version1.privacyEpoch = 1;
    version1.minClientBuild = 0;
    for (const Invite& invite : {upper, version1}) {
        const std::string code = invite.encodeCompact(kDefaultServer);
        EXPECT_EQ("tarnwick://join#" + code, invite.encode());
        EXPECT_EQ(parse(code), invite);
    }
    // The fallback writes v as 1 for the version-1 invite.
    EXPECT_EQ(parseJson(toText(unb64(version1.encodeCompact(kDefaultServer))))["v"], 1);
}

TEST(InviteEncode, RoundTripsThroughTheCompactForm) {
    Invite invite = sampleInvite();
    // A port forces flag 1 and a stored address. keyEpoch 1 is the smallest allowed. privacyEpoch
    // needs a multi-byte varint, 127 is the largest one-byte varint, and kNow + 1 is just
    // unexpired.
    invite.server = "https://chat.example.org:8443";
    invite.keyEpoch = 1;
    invite.privacyEpoch = 9'000'000;
    invite.minClientBuild = 127;
    invite.expiresAt = kNow + 1;
    Invite expected = invite;
    // The parsed compact code carries kCompactInviteName in place of the name.
    expected.name = kCompactInviteName;
    EXPECT_EQ(parse(invite.encodeCompact(kDefaultServer)), expected);
}

TEST(InviteEncode, RefusesFieldsTheCompactFormCannotCarry) {
    struct Case {
        const char* label;
        std::function<void(Invite&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"negative expiry", [](Invite& i) { i.expiresAt = -1; }, "邀请码数值无效"},
        {"privacyEpoch above 2^53-1", [](Invite& i) { i.privacyEpoch = kMaxSafeInteger + 1; },
         "邀请码数值无效"},
        {"groupId not a UUID", [](Invite& i) { i.groupId = "0d9f3c1e7a2b4c5d8e6f9a0b1c2d3e4f"; },
         "邀请码标识无效"},
        {"inviteId version 1", [](Invite& i) { i.inviteId = "5b1e2f3a-4c5d-1e6f-a071-8293a4b5c6d7"; },
         "邀请码标识无效"},
        {"secret of 16 bytes", [](Invite& i) { i.secret = b64(Bytes(16, 7)); }, "邀请码密钥无效"},
        {"group key not Base64", [](Invite& i) { i.groupKey = "!!"; }, "邀请码密钥无效"},
        {"address of 2,049 bytes", [](Invite& i) { i.server = "https://" + std::string(2049 - 8, 'a'); },
         "服务地址过长"},
        {"address of 2,048 bytes", [](Invite& i) { i.server = "https://" + std::string(2048 - 8, 'a'); }, ""},
    };
    for (const Case& c : cases) {
        Invite invite = sampleInvite();
        c.change(invite);
        EXPECT_EQ(writeRefusal(invite), c.message) << c.label;
    }
}

} // namespace
} // namespace lumaret
