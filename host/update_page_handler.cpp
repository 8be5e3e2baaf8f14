/*
 * Supplies the desktop's URL opener and a handler that opens one fixed download page. The handler
 * accepts only "openUpdatePage" with no arguments and calls the opener only for a valid https
 * page. It replies success, or OPEN_UPDATE_FAILED otherwise.
 */
#include "host/update_page_handler.h"

#include <QDesktopServices>

namespace lumaret::host {

UrlOpener desktopUrlOpener() {
    return [](const QUrl& address) { return QDesktopServices::openUrl(address); };
}

MethodHandler updatePageHandler(UrlOpener open, QUrl downloadPage) {
    return [open = std::move(open), downloadPage = std::move(downloadPage)](const MethodCall& call,
                                                                            const MethodReply& reply) {
        if (call.method != "openUpdatePage") {
            reply.notImplemented();
            return;
        }
        // Only the absence of arguments (monostate) passes; any argument, even an empty map, is
        // refused.
        if (!std::holds_alternative<std::monostate>(call.arguments)) {
            reply.error("INVALID_ARGUMENTS", "此操作不接受网址参数");
            return;
        }
        // A build without a usable https address has nothing safe to open.
        const bool opened = downloadPage.isValid() && downloadPage.scheme() == "https" && open(downloadPage);
        if (opened) {
            reply.success();
        } else {
            reply.error("OPEN_UPDATE_FAILED", "无法打开下载页，请复制网址后打开");
        }
    };
}

} // namespace lumaret::host
