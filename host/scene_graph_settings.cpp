#include "host/scene_graph_settings.h"

#include <QByteArray>
#include <QtGlobal>

namespace lumaret::host {

void limitTextureAtlas() {
    // Small images (the interface's icons, emoji) share one atlas texture, which Qt sizes to the
    // next powers of two over the window: 2048 × 1024 texels, 8 MiB, for the default window, held
    // by the graphics driver (in the heap with a software one) from the first icon on. The home
    // screen's icons fill a corner of it; 512 × 512 (1 MiB) holds them and a chat's emoji, and an
    // image that no longer fits gets a texture of its own, as larger images always do.
    for (const char* variable : {kAtlasWidthVariable, kAtlasHeightVariable}) {
        if (!qEnvironmentVariableIsSet(variable)) {
            qputenv(variable, QByteArray::number(kAtlasSide));
        }
    }
}

} // namespace lumaret::host
