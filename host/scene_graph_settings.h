#pragma once

#include <array>

namespace lumaret::host {

// One Qt Quick scene graph setting the program chooses through its environment variable.
struct SceneGraphDefault {
    const char* variable;
    const char* value;
};

inline constexpr std::array<SceneGraphDefault, 3> kSceneGraphDefaults = {{
    // Small images (the interface's icons, emoji) share one atlas texture, which Qt sizes to the
    // next powers of two over the window: 2048 × 1024 texels, 8 MiB, for the default window, held
    // by the graphics driver (in the heap with a software one) from the first icon on. 512 × 512
    // (1 MiB) holds the home screen's icons and a chat's emoji; an image that no longer fits gets
    // a texture of its own, as larger images always do.
    {"QSG_ATLAS_WIDTH", "512"},
    {"QSG_ATLAS_HEIGHT", "512"},
    // Frames are drawn on the interface's thread. A render thread opens every font again for its
    // glyph textures, with font tables of its own: the CJK faces were then mapped and read twice,
    // 16 MiB more at the home screen.
    {"QSG_RENDER_LOOP", "basic"},
}};

// Applies kSceneGraphDefaults; run before the application object exists. A variable the user
// set in the environment keeps the user's value.
void useSceneGraphDefaults();

} // namespace lumaret::host
