#pragma once

#include <QString>

namespace lumaret {

// The one Quick Controls style of the whole program.
inline constexpr const char* kControlStyle = "Material";

// Sets the program's control style, Enter as a key that presses a focused button, and the
// accessible interface that reads a password field as its mask (SecretFieldAccessible); must run
// once the application exists, before the first view loads QtQuick.Controls.
// The host calls it at start, and so do the view tests, benchmarks and the screenshot tool, so
// they draw what a user sees. The style's colours come from the palette (AppRoot.qml).
void useControlStyle();

} // namespace lumaret
