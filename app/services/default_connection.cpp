/*
 * Holds the built-in service endpoint and access code, and decides which access code a connection
 * uses. Addresses are compared only in normalised form, and a blank or malformed address counts as
 * none, so an unusable endpoint matches no server. resolveCode first refuses the built-in code for
 * any other service, then fills it in only on request.
 */
#include "services/default_connection.h"

#include "core/errors.h"
#include "core/records.h"
#include "core/text_util.h"

#include <build_settings.h>

namespace lumaret {

namespace {

// A FormatError from normalizeServer becomes no value, so callers never see it.
std::optional<std::string> tryNormalize(const std::string& address) {
    if (isBlank(address)) {
        return std::nullopt;
    }
    try {
        return normalizeServer(address);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

} // namespace

DefaultConnection::DefaultConnection()
    : DefaultConnection(settings::kDefaultServiceEndpoint, settings::kDefaultAccessCode) {}

DefaultConnection::DefaultConnection(std::string server, std::string code)
    : _server(std::move(server)), _code(std::move(code)) {}

std::optional<std::string> DefaultConnection::normalizedServer() const {
    return tryNormalize(_server);
}

bool DefaultConnection::available() const {
    return normalizedServer().has_value() && !isBlank(_code);
}

bool DefaultConnection::isForServer(const std::string& address) const {
    const auto own = normalizedServer();
    const auto other = tryNormalize(address);
    // Normalised addresses are exactly scheme, host and port, so equal texts are equal origins.
    return own && other && *own == *other;
}

std::string DefaultConnection::resolveCode(const std::string& server, const std::string& code,
                                           bool fillDefault) const {
    const std::string given(trimUnicode(code));
    const std::string builtIn(trimUnicode(_code));
    // This runs before the fill-in step, so the built-in code typed for another server is refused
    // even when fillDefault is off.
    if (!builtIn.empty() && given == builtIn && !isForServer(server)) {
        throw FormatError("内置接入码仅用于默认服务；请填写这个服务自己的接入码");
    }
    if (!fillDefault || !given.empty()) {
        return given;
    }
    // A blank built-in code is never filled in, because available() is false.
    if (available() && isForServer(server)) {
        return builtIn;
    }
    return given;
}

} // namespace lumaret
