#include "app/gui/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pellbox {

namespace {

// Every icon is drawn on a 64 x 64 grid and scaled by QIcon.
constexpr int kGrid = 64;

void DrawBox(QPainter& p) {
    // A parcel seen from the front: a box with a lid line and a tape strip.
    p.drawRoundedRect(QRectF(10, 18, 44, 36), 3, 3);
    p.drawLine(QPointF(10, 28), QPointF(54, 28));
    p.drawLine(QPointF(32, 18), QPointF(32, 40));
    p.drawLine(QPointF(16, 10), QPointF(48, 10));
    p.drawLine(QPointF(16, 10), QPointF(10, 18));
    p.drawLine(QPointF(48, 10), QPointF(54, 18));
}

void DrawStart(QPainter& p, const QColor& color) {
    QPainterPath triangle;
    triangle.moveTo(20, 12);
    triangle.lineTo(52, 32);
    triangle.lineTo(20, 52);
    triangle.closeSubpath();
    p.fillPath(triangle, color);
}

void DrawSettings(QPainter& p, const QColor& color) {
    // A gear: eight teeth around a ring.
    p.save();
    p.translate(32, 32);
    for (int i = 0; i < 8; ++i) {
        p.fillRect(QRectF(-5, -27, 10, 12), color);
        p.rotate(45);
    }
    p.restore();
    p.drawEllipse(QPointF(32, 32), 16, 16);
    p.drawEllipse(QPointF(32, 32), 6, 6);
}

void DrawSessions(QPainter& p) {
    // Two screens, one above the other, and the arrows of a transfer between them.
    p.drawRoundedRect(QRectF(8, 8, 28, 20), 2, 2);
    p.drawLine(QPointF(16, 34), QPointF(28, 34));
    p.drawRoundedRect(QRectF(28, 36, 28, 20), 2, 2);
    p.drawLine(QPointF(48, 10), QPointF(48, 28));
    p.drawLine(QPointF(48, 28), QPointF(42, 22));
    p.drawLine(QPointF(48, 28), QPointF(54, 22));
    p.drawLine(QPointF(16, 56), QPointF(16, 38));
    p.drawLine(QPointF(16, 38), QPointF(10, 44));
    p.drawLine(QPointF(16, 38), QPointF(22, 44));
}

void DrawExit(QPainter& p) {
    // A door frame open on the right and an arrow leaving through it.
    QPainterPath frame;
    frame.moveTo(36, 14);
    frame.lineTo(36, 8);
    frame.lineTo(10, 8);
    frame.lineTo(10, 56);
    frame.lineTo(36, 56);
    frame.lineTo(36, 50);
    p.drawPath(frame);
    p.drawLine(QPointF(24, 32), QPointF(56, 32));
    p.drawLine(QPointF(56, 32), QPointF(46, 22));
    p.drawLine(QPointF(56, 32), QPointF(46, 42));
}

void DrawFolder(QPainter& p) {
    QPainterPath folder;
    folder.moveTo(8, 50);
    folder.lineTo(8, 14);
    folder.lineTo(26, 14);
    folder.lineTo(31, 20);
    folder.lineTo(56, 20);
    folder.lineTo(56, 50);
    folder.closeSubpath();
    p.drawPath(folder);
    p.drawLine(QPointF(8, 27), QPointF(56, 27));
}

void DrawEye(QPainter& p, const QColor& color) {
    QPainterPath eye;
    eye.moveTo(6, 32);
    eye.quadTo(32, 6, 58, 32);
    eye.quadTo(32, 58, 6, 32);
    p.drawPath(eye);
    p.setBrush(color);
    p.drawEllipse(QPointF(32, 32), 8, 8);
}

void DrawHome(QPainter& p) {
    QPainterPath house;
    house.moveTo(6, 32);
    house.lineTo(32, 8);
    house.lineTo(58, 32);
    p.drawPath(house);
    QPainterPath body;
    body.moveTo(14, 26);
    body.lineTo(14, 56);
    body.lineTo(50, 56);
    body.lineTo(50, 26);
    p.drawPath(body);
    p.drawRect(QRectF(27, 40, 10, 16));
}

void DrawCode(QPainter& p) {
    // "</>"
    p.drawLine(QPointF(22, 16), QPointF(8, 32));
    p.drawLine(QPointF(8, 32), QPointF(22, 48));
    p.drawLine(QPointF(42, 16), QPointF(56, 32));
    p.drawLine(QPointF(56, 32), QPointF(42, 48));
    p.drawLine(QPointF(37, 12), QPointF(27, 52));
}

void DrawChat(QPainter& p) {
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(6, 8, 52, 36), 10, 10);
    p.drawPath(bubble);
    QPainterPath tail;
    tail.moveTo(18, 44);
    tail.lineTo(14, 58);
    tail.lineTo(30, 44);
    p.drawPath(tail);
    p.drawLine(QPointF(18, 22), QPointF(46, 22));
    p.drawLine(QPointF(18, 31), QPointF(38, 31));
}

void DrawPeople(QPainter& p) {
    p.drawEllipse(QPointF(22, 20), 8, 8);
    p.drawEllipse(QPointF(44, 22), 7, 7);
    QPainterPath left;
    left.moveTo(6, 54);
    left.cubicTo(6, 32, 38, 32, 38, 54);
    p.drawPath(left);
    QPainterPath right;
    right.moveTo(36, 36);
    right.cubicTo(44, 30, 58, 34, 58, 52);
    p.drawPath(right);
}

QPixmap Draw(TIconKind kind, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(static_cast<qreal>(size) / kGrid, static_cast<qreal>(size) / kGrid);
    QPen pen(color, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
        case TIconKind::Box: DrawBox(p); break;
        case TIconKind::Start: DrawStart(p, color); break;
        case TIconKind::Settings: DrawSettings(p, color); break;
        case TIconKind::Exit: DrawExit(p); break;
        case TIconKind::Sessions: DrawSessions(p); break;
        case TIconKind::Folder: DrawFolder(p); break;
        case TIconKind::Eye: DrawEye(p, color); break;
        case TIconKind::Home: DrawHome(p); break;
        case TIconKind::Code: DrawCode(p); break;
        case TIconKind::Chat: DrawChat(p); break;
        case TIconKind::People: DrawPeople(p); break;
    }
    return pixmap;
}

}  // namespace

QIcon MakeIcon(TIconKind kind, const QColor& color) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        icon.addPixmap(Draw(kind, color, size), QIcon::Normal);
        QColor faded = color;
        faded.setAlpha(110);
        icon.addPixmap(Draw(kind, faded, size), QIcon::Disabled);
    }
    return icon;
}

}  // namespace pellbox
