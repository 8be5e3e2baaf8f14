#pragma once

#include "services/messenger.h"

#include <QUrl>

#include <functional>

namespace lumaret::host {

inline constexpr const char* kAppActionsChannel = "tarnwick/app_actions";

// Hands an address to the desktop for opening; false when the desktop refused it.
using UrlOpener = std::function<bool(const QUrl&)>;

// The desktop's URL handler (xdg-open, or the portal inside a sandbox).
UrlOpener desktopUrlOpener();

// The method-call handler of "tarnwick/app_actions". "openUpdatePage" takes no arguments and opens
// `downloadPage`, never an address from the caller.
MethodHandler updatePageHandler(UrlOpener open, QUrl downloadPage);

} // namespace lumaret::host
