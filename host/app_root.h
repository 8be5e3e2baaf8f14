#pragma once

class QQuickView;

namespace lumaret::host {

// The application's root view: the type `AppRoot` of the QML module "Lumaret.Ui", which the
// library's user interface provides (an Item that fills the window), found on the engine's import
// paths or in the resources under "qrc:/qt/qml". The host creates nothing else in the window.
inline constexpr const char* kAppRootModule = "Lumaret.Ui";
inline constexpr const char* kAppRootType = "AppRoot";

enum class AppRootSource {
    application, // the library's root view
    placeholder, // an empty view: the library provides no root view (or it failed to load)
};

// Loads the root view into `view`'s engine and makes it the window's content.
AppRootSource loadAppRoot(QQuickView& view);

} // namespace lumaret::host
