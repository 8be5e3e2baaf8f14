#include "ui/control_style.h"

#include "ui/button_enter_keys.h"
#include "ui/secret_field_accessible.h"
#include "ui/theme_model.h"

#include <QQuickStyle>

namespace lumaret {

void useControlStyle() {
    // The style copies the application font into its control fonts when it first loads: the
    // theme's faces (text, CJK, colour emoji) must be in place by then.
    ThemeModel::useTextFamilies();
    // Set in code, it wins over a style named by the environment or a configuration file.
    QQuickStyle::setStyle(QString::fromLatin1(kControlStyle));
    ButtonEnterKeys::install();
    SecretFieldAccessible::install();
}

} // namespace lumaret
