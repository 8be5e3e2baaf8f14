#pragma once

#include <QObject>

namespace lumaret {

// Enter and the keypad's Enter press a focused button as Space does. The controls take Space
// only, so a keyboard user who presses Enter on a button, as on any desktop, got nothing. A
// checkable button (a segment, a chip) keeps Space as its toggle: Enter there stays its own.
class ButtonEnterKeys : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Watches every key event of the application from now on (once per application).
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace lumaret
