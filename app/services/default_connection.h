#pragma once

#include <optional>
#include <string>

namespace lumaret {

// The built-in connection: the default service endpoint and its access code, both from the build
// settings, and the rules that keep the access code to its own service.
class DefaultConnection {
public:
    // The build's values; tests give their own.
    DefaultConnection();
    DefaultConnection(std::string server, std::string code);

    const std::string& server() const noexcept { return _server; }
    const std::string& code() const noexcept { return _code; }

    // The endpoint in normalised form; none when it is blank or does not normalise.
    std::optional<std::string> normalizedServer() const;
    // True when the endpoint normalises and the access code is not blank.
    bool available() const;
    // True when the endpoint normalises: the build's own service can be gone back to, with its
    // access code or, in a build whose service asks for none, without one.
    bool offered() const { return normalizedServer().has_value(); }
    // True when `address` normalises to the same origin as the endpoint.
    bool isForServer(const std::string& address) const;
    // The access code to use with `server`: the given one trimmed; the default one when
    // `fillDefault` is set, none was given and `server` is the default service. The default code
    // given for another service raises FormatError.
    std::string resolveCode(const std::string& server, const std::string& code,
                            bool fillDefault = false) const;

private:
    std::string _server;
    std::string _code;
};

} // namespace lumaret
