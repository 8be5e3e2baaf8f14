/*
 * Asks the host over a method channel which proxy to use for a URL, within a time limit. Host and
 * plugin failures are mapped to FormatError messages; resolver() wraps this as a ProxyResolver.
 */
#include "services/system_proxy.h"

#include "services/time_limit.h"

namespace lumaret {

QCoro::Task<std::string> SystemProxy::forUrl(QUrl address, Messenger& messenger,
                                             std::chrono::milliseconds limit) {
    ChannelMap arguments;
    arguments.emplace(std::string("url"), address.toString(QUrl::FullyEncoded).toStdString());
    ChannelValue reply;
    // Handlers only record the failure, and it is rethrown after the try block. TimeoutError and
    // any other exception are not caught here and leave the task as they are.
    std::exception_ptr failure;
    try {
        auto call = messenger.invokeMethod(kChannel, std::string("proxyForUrl"), std::move(arguments));
        reply = co_await withTimeLimit(std::move(call), limit);
    } catch (const ChannelError& error) {
        // Only this error code gets its own message; every other ChannelError code shares the
        // generic one.
        if (error.code() == "unsupported_system_proxy") {
            failure = std::make_exception_ptr(
                FormatError("当前系统代理类型暂不支持；请使用系统 HTTP/HTTPS 代理或可直连服务的网络"));
        } else {
            failure = std::make_exception_ptr(FormatError("暂时无法读取系统代理，请重新连接"));
        }
    } catch (const MissingPluginError&) {
        failure = std::make_exception_ptr(FormatError("系统网络组件尚未就绪，请重新打开应用"));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // A reply that is not a string, or is an empty string, becomes a FormatError, so a returned
    // decision is never empty.
    const auto* text = std::get_if<std::string>(&reply);
    if (text == nullptr || text->empty()) {
        throw FormatError("系统代理没有返回有效网络路径");
    }
    co_return *text;
}

namespace {

// Lifts the string into the optional that ProxyResolver expects; the optional is always engaged,
// since forUrl either returns text or throws.
QCoro::Task<std::optional<std::string>> resolveWith(Messenger* messenger, std::chrono::milliseconds limit,
                                                    QUrl address) {
    co_return co_await SystemProxy::forUrl(std::move(address), *messenger, limit);
}

} // namespace

ProxyResolver SystemProxy::resolver(Messenger& messenger, std::chrono::milliseconds limit) {
    // The messenger is captured by pointer, so it must outlive every call to the returned
    // resolver.
    Messenger* target = &messenger;
    return [target, limit](QUrl address) { return resolveWith(target, limit, std::move(address)); };
}

} // namespace lumaret
