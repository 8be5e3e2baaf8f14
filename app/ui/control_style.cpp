#include "ui/control_style.h"

#include <QQuickStyle>

namespace lumaret {

void useControlStyle() {
    // Set in code, it wins over a style named by the environment or a configuration file.
    QQuickStyle::setStyle(QString::fromLatin1(kControlStyle));
}

} // namespace lumaret
