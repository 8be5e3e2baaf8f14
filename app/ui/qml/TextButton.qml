import QtQuick
import QtQuick.Controls

// A flat text button that also carries out the press action a screen reader takes: Qt's buttons
// offer that action but do nothing when it is taken.
Button {
    flat: true
    Accessible.onPressAction: clicked()
}
