#pragma once

#include <exception>
#include <string>

namespace lumaret::host {

// Why a proxy lookup failed; each case becomes one fixed channel error on "tarnwick/network_proxy".
enum class ProxyRoutingError {
    invalidURL,
    settingsUnavailable,
    unsupportedProxy,
    invalidReply,
};

struct ProxyChannelError {
    std::string code;
    std::string message;
};

ProxyChannelError channelError(ProxyRoutingError error);

// The failure the resolver's steps throw; it carries nothing but its case.
class ProxyRoutingFailure : public std::exception {
public:
    explicit ProxyRoutingFailure(ProxyRoutingError error) : _error(error) {}
    ProxyRoutingError error() const noexcept { return _error; }
    const char* what() const noexcept override;

private:
    ProxyRoutingError _error;
};

} // namespace lumaret::host
