import QtQuick
import Lumaret.Ui

// The product mark: a rounded primary square holding an outlined hub.
Rectangle {
    id: mark
    objectName: "brand-mark"
    property ThemeModel theme
    property real size: 48
    width: size
    height: size
    radius: 0.3 * size
    color: theme.primary

    Canvas {
        id: hub
        anchors.centerIn: parent
        width: 0.55 * mark.size
        height: width
        property color ink: mark.theme.onPrimary
        onInkChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            const s = width;
            const c = s / 2;
            const node = s * 0.1;
            const reach = s / 2 - node - s * 0.05;
            ctx.reset();
            ctx.strokeStyle = ink;
            ctx.lineWidth = Math.max(1, s * 0.07);
            for (let i = 0; i < 5; ++i) {
                const a = -Math.PI / 2 + i * 2 * Math.PI / 5;
                const x = c + reach * Math.cos(a);
                const y = c + reach * Math.sin(a);
                ctx.beginPath();
                ctx.moveTo(c + node * 1.4 * Math.cos(a), c + node * 1.4 * Math.sin(a));
                ctx.lineTo(x - node * Math.cos(a), y - node * Math.sin(a));
                ctx.stroke();
                ctx.beginPath();
                ctx.arc(x, y, node, 0, 2 * Math.PI);
                ctx.stroke();
            }
            ctx.beginPath();
            ctx.arc(c, c, node * 1.4, 0, 2 * Math.PI);
            ctx.stroke();
        }
    }
}
