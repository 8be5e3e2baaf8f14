/*
 * Maps each ProxyRoutingError to the fixed code and message reported on the proxy channel, and
 * gives ProxyRoutingFailure a what() that returns the same code. Both functions send invalidReply,
 * and any value outside the enumerators, to invalid_system_proxy.
 */
#include "host/proxy_routing_error.h"

namespace lumaret::host {

ProxyChannelError channelError(ProxyRoutingError error) {
    switch (error) {
    case ProxyRoutingError::invalidURL:
        return {"invalid_proxy_url", "代理查询只接受有效的 HTTP 或 HTTPS 地址。"};
    case ProxyRoutingError::settingsUnavailable:
        return {"system_proxy_unavailable", "暂时无法读取系统代理设置。"};
    case ProxyRoutingError::unsupportedProxy:
        return {"unsupported_system_proxy",
                "此版本支持系统手动 HTTP/HTTPS 代理，暂不支持 PAC 或 SOCKS 代理。"};
    case ProxyRoutingError::invalidReply:
        break;
    }
    return {"invalid_system_proxy", "系统代理配置无效，请检查代理地址与端口。"};
}

// The code strings match channelError's, so a logged failure names the same code the channel
// reports.
const char* ProxyRoutingFailure::what() const noexcept {
    switch (_error) {
    case ProxyRoutingError::invalidURL:
        return "invalid_proxy_url";
    case ProxyRoutingError::settingsUnavailable:
        return "system_proxy_unavailable";
    case ProxyRoutingError::unsupportedProxy:
        return "unsupported_system_proxy";
    case ProxyRoutingError::invalidReply:
        break;
    }
    return "invalid_system_proxy";
}

} // namespace lumaret::host
