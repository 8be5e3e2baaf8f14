/*
 * Turns a reply body into UTF-8 text, choosing the decoding from the Content-Type header.
 * decodeReplyText takes the media type and the first charset parameter out of the header, and
 * knownCharset maps that name onto one of three decodings. The body is then checked byte by byte
 * (UTF-8, US-ASCII) or widened byte by byte (Latin-1). Calls share nothing but the constant alias
 * tables.
 */
#include "services/reply_text.h"

#include "core/errors.h"

#include <QList>

#include <array>
#include <optional>
#include <string_view>

namespace lumaret {

namespace {

// The only decodings there are; any other charset name falls back to Latin1 in decodeReplyText.
enum class Charset { Utf8, Latin1, Ascii };

std::optional<Charset> knownCharset(const QByteArray& name) {
    static const std::array<std::string_view, 3> utf8{"utf-8", "utf8", "csutf8"};
    static const std::array<std::string_view, 11> latin1{
        "iso-8859-1", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100", "latin1",   "l1",
        "ibm819",     "cp819",      "csisolatin1",     "latin-1",    "iso8859-1"};
    static const std::array<std::string_view, 12> ascii{
        "us-ascii", "ascii", "us",      "iso-ir-6",  "ansi_x3.4-1968",   "ansi_x3.4-1986",
        "ibm367",   "cp367", "csascii", "iso646-us", "iso_646.irv:1991", "us_ascii"};
    // Names match without regard to case because the name is lowered once; spaces and quotes are
    // not stripped here, so the caller strips them first.
    const std::string lower = name.toLower().toStdString();
    for (auto candidate : utf8) {
        if (lower == candidate) {
            return Charset::Utf8;
        }
    }
    for (auto candidate : latin1) {
        if (lower == candidate) {
            return Charset::Latin1;
        }
    }
    for (auto candidate : ascii) {
        if (lower == candidate) {
            return Charset::Ascii;
        }
    }
    return std::nullopt;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        // The lead byte gives the sequence length and its payload bits; a stray continuation byte
        // (0x80..0xBF) or a byte from 0xF8 up matches no branch and fails.
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
            minimum = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
            minimum = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Checked on the decoded value: C0 80 yields 0, below 0x80 (overlong); ED A0 80 yields
        // 0xD800 (surrogate); F4 90 80 80 yields 0x110000 (too large). Each is rejected.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Each byte is the code point of the same value, so a byte from 0x80 up becomes two UTF-8 bytes:
// 0xE9 becomes 0xC3 0xA9 (0xC0 | 0xE9>>6, 0x80 | 0xE9&0x3F). This decoding never fails.
std::string latin1ToUtf8(const QByteArray& bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes.size()));
    for (char raw : bytes) {
        const auto byte = static_cast<unsigned char>(raw);
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

} // namespace

std::string decodeReplyText(const QByteArray& contentType, const QByteArray& body) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    std::optional<QByteArray> charsetName;
    // Only the first charset parameter counts, and a parameter without '=' is skipped. For
    // example, ` charset="UTF-8"` gives the name UTF-8 after trimming and unquoting.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        charsetName = value;
        break;
    }

    // Latin-1 is the default in two cases: no charset on any media type but application/json, or a
    // charset name missing from the tables. So a JSON reply that names an unknown charset is also
    // read as Latin-1, not UTF-8.
    Charset charset = Charset::Latin1;
    if (!charsetName) {
        if (mediaType == "application/json") {
            charset = Charset::Utf8;
        }
    } else if (auto known = knownCharset(*charsetName)) {
        charset = *known;
    }

    const std::string_view raw(body.constData(), static_cast<std::size_t>(body.size()));
    switch (charset) {
    case Charset::Utf8:
        if (!isValidUtf8(raw)) {
            throw FormatError("Invalid UTF-8 byte sequence in the reply body");
        }
        // Once checked, UTF-8 and ASCII bodies are already valid UTF-8, so they are copied
        // unchanged.
        return std::string(raw);
    case Charset::Ascii:
        for (char c : raw) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                throw FormatError("Invalid US-ASCII byte in the reply body");
            }
        }
        return std::string(raw);
    case Charset::Latin1:
        break;
    }
    return latin1ToUtf8(body);
}

} // namespace lumaret
