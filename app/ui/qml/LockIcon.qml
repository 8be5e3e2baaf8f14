import QtQuick

// A padlock drawn in one colour.
Canvas {
    id: icon
    property real size: 24
    property color color: "black"
    width: size
    height: size
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        const s = icon.size;
        ctx.reset();
        ctx.fillStyle = icon.color;
        ctx.strokeStyle = icon.color;
        ctx.lineWidth = s * 0.1;
        ctx.beginPath();
        ctx.arc(s * 0.5, s * 0.42, s * 0.2, Math.PI, 0, false);
        ctx.stroke();
        ctx.fillRect(s * 0.2, s * 0.42, s * 0.6, s * 0.46);
    }
}
