#pragma once

class QQmlEngine;

namespace lumaret {

// Makes `engine` unable to reach the network: every request its views would send (an image in
// styled or rich text, an Image or Loader source, a font, an XMLHttpRequest) is refused before a
// connection is made. Bundled resources (qrc:) and local files never pass through the network
// layer and keep loading. Install before the engine loads anything.
void installOfflineNetworking(QQmlEngine& engine);

// How many requests engines with offline networking have refused since the program started.
int refusedViewRequests();

} // namespace lumaret
