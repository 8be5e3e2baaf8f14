#pragma once

#include "screenshot_session.h"

#include <QString>

#include <functional>
#include <vector>

namespace lumaret::screenshots {

// One screen of the program: `enter` brings the session there from where the previous scene
// left it, then the tool grabs it in both palettes. Scenes run in table order on one profile.
struct Scene {
    QString name;
    std::function<void(Session&)> enter;
};

const std::vector<Scene>& scenes();

} // namespace lumaret::screenshots
