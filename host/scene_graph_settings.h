#pragma once

namespace lumaret::host {

// The environment variables of Qt Quick's texture atlas and the size the program gives it.
inline constexpr const char* kAtlasWidthVariable = "QSG_ATLAS_WIDTH";
inline constexpr const char* kAtlasHeightVariable = "QSG_ATLAS_HEIGHT";
inline constexpr int kAtlasSide = 512;

// Sizes the scene graph's texture atlas; run before the application object exists. A value the
// user set in the environment is kept.
void limitTextureAtlas();

} // namespace lumaret::host
