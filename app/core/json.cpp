#include "json.h"

#include "bytes.h"
#include "errors.h"

#include <cmath>
#include <limits>

namespace lumaret {

std::optional<std::int64_t> jsonInteger(const Json& value, std::int64_t min, std::int64_t max) {
    std::int64_t v = 0;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        v = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        v = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

std::int64_t lenientInteger(const Json& object, std::string_view key, std::int64_t fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        // Out-of-range reals are clamped rather than cast (a plain cast is undefined behaviour).
        if (!(d > -9.2e18)) {
            return std::numeric_limits<std::int64_t>::min();
        }
        if (!(d < 9.2e18)) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(d);
    }
    return fallback;
}

std::string compactJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace {

// True when arrays and objects in `text` nest deeper than `limit`, counted outside strings.
// Malformed text is left to the parser.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Builds the value like Json::parse, but a syntax error drops the token it quotes. The parser
// hands the token over separately, so it is cut out exactly, whatever characters it holds.
class QuietDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& lastToken, const Exception& error) {
        std::string message = error.what();
        const std::string quoted = "; last read: '" + lastToken + "'";
        if (const auto at = message.find(quoted); at != std::string::npos) {
            message.erase(at, quoted.size());
        }
        std::string copy = quoted;
        wipe(copy);
        throw FormatError("JSON 格式无效: " + message);
    }
};

void checkDepth(std::string_view text) {
    // Copying, comparing and writing a JSON value recurses once per level of nesting, so text from
    // outside (a service reply of up to 2 MiB) could nest deep enough to exhaust the stack. No
    // record of this system comes near the limit.
    if (nestsDeeperThan(text, kMaxJsonDepth)) {
        throw FormatError("JSON 格式无效: 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层");
    }
}

} // namespace

Json parseJson(std::string_view text) {
    checkDepth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw FormatError(std::string("JSON 格式无效: ") + e.what());
    }
}

Json parseSecretJson(std::string_view text) {
    checkDepth(text);
    Json value;
    QuietDomParser parser(value);
    try {
        Json::sax_parse(text.begin(), text.end(), &parser);
    } catch (const FormatError&) {
        wipeJson(value);
        throw;
    }
    return value;
}

void wipeJson(Json& value) noexcept {
    if (value.is_string()) {
        wipe(value.get_ref<std::string&>());
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            wipeJson(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            wipeJson(element);
        }
    }
}

bool numberIs(const Json& object, std::string_view key, std::int64_t expected) {
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return false;
    }
    if (it->is_number_float()) {
        return it->get<double>() == static_cast<double>(expected);
    }
    return jsonInteger(*it, expected, expected).has_value();
}

const std::string* textMember(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

bool hasMember(const Json& object, std::string_view key) {
    return object.is_object() && object.contains(key);
}

} // namespace lumaret
