/*
 * Writes each scene-graph default into the process environment, skipping any variable already set.
 */
#include "host/scene_graph_settings.h"

#include <QtGlobal>

namespace lumaret::host {

void useSceneGraphDefaults() {
    for (const SceneGraphDefault& setting : kSceneGraphDefaults) {
        if (!qEnvironmentVariableIsSet(setting.variable)) {
            qputenv(setting.variable, setting.value);
        }
    }
}

} // namespace lumaret::host
