/*
 * Paints small vector pictures into transparent pixmaps. The public functions share one course:
 * blank() makes the pixmap, a painter is opened on it, begin() maps a 100-unit box onto its
 * pixels, and the draw helpers paint in those units. Later shapes cover earlier ones, so the order
 * of calls decides what is in front. The helpers leave their pen and brush set in the painter, so
 * the next shape must choose its own.
 */
#include "platform/qt/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace platform::qt {

namespace {

const QColor kGold(0xD9, 0xA4, 0x1E);
const QColor kGoldDark(0x8A, 0x60, 0x0B);
const QColor kSteel(0x5B, 0x6B, 0x7F);
const QColor kSteelDark(0x2C, 0x36, 0x44);
const QColor kSea(0x1F, 0x7A, 0xB8);
const QColor kSeaDark(0x0E, 0x3F, 0x66);
const QColor kRed(0xC0, 0x39, 0x2B);
const QColor kGreen(0x2E, 0x8B, 0x3E);

// A new QPixmap holds undefined pixels, so it must be filled before painting.
QPixmap blank(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Painters work in a 100 × 100 box whatever the pixmap's size, so every
// picture is drawn once and scales cleanly.
void begin(QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing);
    // Size 36 gives a factor of 0.36, so a pen 4 units wide comes out 1.44 pixels wide. Only calls
    // made after this one are scaled.
    p.scale(size / 100.0, size / 100.0);
}

// y0 and y1 are in the painter's units, not relative to the shape: one that covers only 30 to 70
// must pass those values to show the full run of colours.
QLinearGradient vertical(const QColor& top, const QColor& bottom, qreal y0 = 0, qreal y1 = 100) {
    QLinearGradient g(0, y0, 0, y1);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

void drawPadlock(QPainter& p, const QRectF& body, bool open, const QColor& face, const QColor& edge) {
    const qreal w = body.width();
    QPainterPath shackle;
    const qreal sx = body.left() + w * 0.2, sw = w * 0.6;
    const qreal lift = open ? body.height() * 0.35 : 0;
    shackle.moveTo(sx, body.top() - lift * 0.2);
    shackle.lineTo(sx, body.top() - body.height() * 0.35 - lift);
    // Qt's angles run counter-clockwise from three o'clock, so 180 with a sweep of -180 goes from
    // the left leg over the top to the right.
    shackle.arcTo(QRectF(sx, body.top() - body.height() * 0.35 - lift - sw / 2, sw, sw), 180, -180);
    // When open, this point equals the end of the arc, so there is no right leg and the bow hangs
    // free on that side.
    shackle.lineTo(sx + sw, open ? body.top() - body.height() * 0.35 - lift : body.top());
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(edge, w * 0.14, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(shackle);
    p.setPen(QPen(edge, w * 0.05));
    p.setBrush(vertical(face.lighter(130), face, body.top(), body.bottom()));
    p.drawRoundedRect(body, w * 0.12, w * 0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(edge);
    const QPointF c = body.center();
    p.drawEllipse(QPointF(c.x(), c.y() - body.height() * 0.08), w * 0.1, w * 0.1);
    p.drawRect(QRectF(c.x() - w * 0.04, c.y() - body.height() * 0.05, w * 0.08, body.height() * 0.28));
}

// The nose is at 0.05 of the width and the tail tips are at 0.98, so the fish looks left.
void drawFish(QPainter& p, const QRectF& box, const QColor& body, const QColor& edge) {
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    QPainterPath fish;
    fish.moveTo(x + w * 0.05, y + h * 0.5);
    fish.cubicTo(x + w * 0.25, y + h * 0.05, x + w * 0.6, y + h * 0.05, x + w * 0.75, y + h * 0.45);
    fish.lineTo(x + w * 0.98, y + h * 0.15);
    fish.lineTo(x + w * 0.9, y + h * 0.5);
    fish.lineTo(x + w * 0.98, y + h * 0.85);
    fish.lineTo(x + w * 0.75, y + h * 0.55);
    fish.cubicTo(x + w * 0.6, y + h * 0.95, x + w * 0.25, y + h * 0.95, x + w * 0.05, y + h * 0.5);
    p.setPen(QPen(edge, w * 0.05));
    p.setBrush(vertical(body.lighter(140), body, y, y + h));
    p.drawPath(fish);
    // Spines: the blowfish puffs up.
    p.setPen(QPen(edge, w * 0.035, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 4; ++i) {
        // The roots are at 0.2, 0.33, 0.46 and 0.59 of the width; the tips lean 0.03 towards the
        // nose.
        const qreal sx = x + w * (0.2 + 0.13 * i);
        p.drawLine(QPointF(sx, y + h * 0.2), QPointF(sx - w * 0.03, y + h * 0.04));
        p.drawLine(QPointF(sx, y + h * 0.8), QPointF(sx - w * 0.03, y + h * 0.96));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(x + w * 0.24, y + h * 0.42), w * 0.08, w * 0.08);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(x + w * 0.22, y + h * 0.42), w * 0.04, w * 0.04);
}

void drawKey(QPainter& p, const QColor& face, const QColor& edge) {
    QPainterPath key;
    key.addEllipse(QPointF(28, 50), 20, 20);
    key.addRect(QRectF(44, 44, 50, 12));
    key.addRect(QRectF(74, 56, 8, 14));
    key.addRect(QRectF(86, 56, 8, 18));
    QPainterPath hole;
    hole.addEllipse(QPointF(24, 50), 7, 7);
    p.setPen(QPen(edge, 4));
    p.setBrush(vertical(face.lighter(130), face, 30, 70));
    // Bow and shaft overlap, and the path's odd-even fill would leave that overlap empty;
    // simplified() merges the parts into one outline first. The hole is cut out, so whatever lies
    // behind shows through.
    p.drawPath(key.simplified().subtracted(hole));
}

void drawBook(QPainter& p) {
    p.setPen(QPen(kSeaDark, 3));
    p.setBrush(vertical(kSea.lighter(130), kSea, 12, 88));
    p.drawRoundedRect(QRectF(14, 10, 62, 80), 6, 6);
    p.setBrush(QColor(0xF4, 0xEE, 0xDC));
    p.drawRect(QRectF(70, 14, 10, 72));
    p.setPen(QPen(kSeaDark, 3));
    p.drawLine(QPointF(24, 10), QPointF(24, 90));
    p.save();
    p.translate(26, 44);
    // The key's leftmost point (8, 50) lands at (26 + 0.62 × 8, 44 + 0.62 × 50) = (30.96, 75),
    // right of the spine line at 24.
    p.scale(0.62, 0.62);
    drawKey(p, kGold, kGoldDark);
    p.restore();
}

void drawGear(QPainter& p) {
    QPainterPath gear;
    const int teeth = 8;
    // Sixteen steps of 22.5° alternate between tooth (radius 44) and gap (34); step 0 spans
    // -11.25° to 11.25°. Each later step starts at the angle where the last one ended, so its
    // first lineTo draws a straight flank.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
        const qreal r = (i % 2 == 0) ? 44 : 34;
        const QPointF p0(50 + r * std::cos(a0), 50 + r * std::sin(a0));
        const QPointF p1(50 + r * std::cos(a1), 50 + r * std::sin(a1));
        if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(QPointF(50, 50), 13, 13);
    p.setPen(QPen(kSteelDark, 3));
    QRadialGradient g(40, 40, 60);
    g.setColorAt(0, kSteel.lighter(170));
    g.setColorAt(1, kSteel);
    p.setBrush(g);
    p.drawPath(gear.subtracted(hole));
}

void drawHelp(QPainter& p) {
    QRadialGradient g(38, 34, 62);
    g.setColorAt(0, kSea.lighter(170));
    g.setColorAt(1, kSea);
    p.setPen(QPen(kSeaDark, 3));
    p.setBrush(g);
    p.drawEllipse(QPointF(50, 50), 44, 44);
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size is scaled by the painter like the other measures: 66 becomes about 24 at size
    // 36.
    font.setPixelSize(66);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 2, 100, 100), Qt::AlignCenter, QStringLiteral("?"));
}

// A door in its frame; openness 1 is wide open, 0 shut.
void drawDoor(QPainter& p, qreal openness) {
    p.setPen(QPen(kSteelDark, 3));
    p.setBrush(QColor(0x1B, 0x22, 0x2C));
    p.drawRect(QRectF(26, 8, 48, 86));
    // The open part shows daylight.
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(QColor(0xFF, 0xF3, 0xC4), QColor(0xF5, 0xC2, 0x52), 10, 92));
    // The leaf's free edge is at 28 + 34 × openness, so the light reaches at least that far and
    // leaves no dark gap beside the leaf.
    p.drawRect(QRectF(28, 10, 44 * openness, 82));
    // The leaf, hinged on the right, narrows as it swings toward the viewer.
    const qreal leafWidth = 44 * (1 - openness) + 10 * openness;
    const qreal left = 72 - leafWidth;
    QPainterPath leaf;
    leaf.moveTo(left, 10 - 6 * openness);
    leaf.lineTo(72, 10);
    leaf.lineTo(72, 92);
    leaf.lineTo(left, 92 + 6 * openness);
    leaf.closeSubpath();
    p.setPen(QPen(QColor(0x5A, 0x33, 0x12), 2.5));
    p.setBrush(vertical(QColor(0xB0, 0x6A, 0x2C), QColor(0x7A, 0x42, 0x16)));
    p.drawPath(leaf);
    p.setPen(Qt::NoPen);
    p.setBrush(kGold);
    p.drawEllipse(QPointF(left + leafWidth * 0.2 + 2, 52), 3.5, 3.5);
}

// The left arrow mirrors the right one about x = 35, so both fill x 8 to 62 and callers can place
// either alike.
void drawArrow(QPainter& p, const QColor& color, bool right) {
    QPainterPath arrow;
    if (right) {
        arrow.moveTo(8, 40); arrow.lineTo(40, 40); arrow.lineTo(40, 26); arrow.lineTo(62, 50);
        arrow.lineTo(40, 74); arrow.lineTo(40, 60); arrow.lineTo(8, 60);
    } else {
        arrow.moveTo(62, 40); arrow.lineTo(30, 40); arrow.lineTo(30, 26); arrow.lineTo(8, 50);
        arrow.lineTo(30, 74); arrow.lineTo(30, 60); arrow.lineTo(62, 60);
    }
    arrow.closeSubpath();
    p.setPen(QPen(color.darker(160), 3));
    p.setBrush(vertical(color.lighter(140), color, 26, 74));
    p.drawPath(arrow);
}

// The two halves mirror each other about x = 50, so a change to one curve needs its twin changed
// too.
void drawShield(QPainter& p, const QColor& face, const QColor& edge) {
    QPainterPath shield;
    shield.moveTo(50, 6);
    shield.cubicTo(66, 14, 80, 16, 90, 16);
    shield.cubicTo(90, 56, 76, 80, 50, 96);
    shield.cubicTo(24, 80, 10, 56, 10, 16);
    shield.cubicTo(20, 16, 34, 14, 50, 6);
    p.setPen(QPen(edge, 4));
    QLinearGradient g(10, 6, 90, 96);
    g.setColorAt(0, face.lighter(150));
    g.setColorAt(1, face.darker(110));
    p.setBrush(g);
    p.drawPath(shield);
}

}  // namespace

QPixmap Pictures::lockMark() {
    QPixmap pixmap = blank(kMarkSize);
    QPainter p(&pixmap);
    begin(p, kMarkSize);
    drawPadlock(p, QRectF(16, 44, 68, 50), false, kGold, kGoldDark);
    return pixmap;
}

QPixmap Pictures::blowfishMark() {
    QPixmap pixmap = blank(kMarkSize);
    QPainter p(&pixmap);
    begin(p, kMarkSize);
    drawFish(p, QRectF(2, 14, 96, 72), QColor(0xE6, 0x7E, 0x22), QColor(0x7A, 0x38, 0x05));
    return pixmap;
}

// A case may leave the painter moved or scaled, as it ends with this call; one that goes on
// drawing in full units must save and restore, as Encrypt does before its padlock. A value without
// a case would give an empty pixmap.
QPixmap Pictures::glyph(Glyph which, int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    begin(p, size);
    switch (which) {
    case Glyph::KeyBook: drawBook(p); break;
    case Glyph::Tools: drawGear(p); break;
    case Glyph::Help: drawHelp(p); break;
    case Glyph::Exit:
        drawDoor(p, 1.0);
        p.translate(-4, 4);
        p.scale(0.7, 0.7);
        drawArrow(p, kRed, false);
        break;
    case Glyph::Encrypt:
        p.save(); p.translate(0, 4); p.scale(0.6, 0.6); drawArrow(p, kGreen, true); p.restore();
        drawPadlock(p, QRectF(46, 48, 46, 40), false, kGold, kGoldDark);
        break;
    case Glyph::Decrypt:
        drawPadlock(p, QRectF(8, 48, 46, 40), true, kGold, kGoldDark);
        p.save(); p.translate(42, 4); p.scale(0.6, 0.6); drawArrow(p, kSea, true); p.restore();
        break;
    case Glyph::Add:
        p.setPen(QPen(kGreen.darker(150), 4));
        p.setBrush(vertical(kGreen.lighter(150), kGreen));
        p.drawEllipse(QPointF(50, 50), 42, 42);
        p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(50, 28), QPointF(50, 72));
        p.drawLine(QPointF(28, 50), QPointF(72, 50));
        break;
    case Glyph::Delete:
        p.setPen(QPen(kRed.darker(150), 4));
        p.setBrush(vertical(kRed.lighter(150), kRed));
        p.drawEllipse(QPointF(50, 50), 42, 42);
        p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(28, 50), QPointF(72, 50));
        break;
    case Glyph::Ok:
        p.setPen(QPen(kGreen, 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(16, 54), QPointF(40, 78), QPointF(86, 24)}));
        break;
    case Glyph::Cancel:
        p.setPen(QPen(kRed, 16, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(22, 22), QPointF(78, 78));
        p.drawLine(QPointF(78, 22), QPointF(22, 78));
        break;
    case Glyph::Password:
        p.translate(0, 4);
        drawKey(p, kGold, kGoldDark);
        p.setPen(Qt::NoPen);
        p.setBrush(kSeaDark);
        // The translation above moves the dots too: their centres lie at y 18, clear of the key,
        // whose bow begins at 34.
        for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(20 + 20 * i, 14), 6, 6);
        break;
    }
    return pixmap;
}

QPixmap Pictures::exitFrame(int index, int size) {
    // Out-of-range frames stick at the ends: -1 gives frame 0 and 8 gives frame 7.
    index = std::clamp(index, 0, kExitFrames - 1);
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    begin(p, size);
    // Frame 0 is 0.875 open and frame 7 is shut. The cast matters: integer division would give 0
    // up to frame 6, a door that stays wide open until the last frame.
    drawDoor(p, 1.0 - (index + 1) / static_cast<qreal>(kExitFrames));
    return pixmap;
}

QPixmap Pictures::key(int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    begin(p, size);
    drawKey(p, kGold, kGoldDark);
    return pixmap;
}

QPixmap Pictures::monitor(int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    begin(p, size);
    drawShield(p, kSea, kSeaDark);
    // The body runs from 33 to 67, centred on the shield's axis at 50.
    drawPadlock(p, QRectF(33, 44, 34, 30), false, kGold, kGoldDark);
    return pixmap;
}

QPixmap Pictures::halvoren(int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    begin(p, size);
    drawShield(p, QColor(0x6C, 0x2E, 0x8C), QColor(0x36, 0x12, 0x4A));
    QFont font(QStringLiteral("DejaVu Serif"));
    font.setPixelSize(52);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kGold);
    // The rectangle's middle is at y 47, a little above the box's own, as the shield tapers
    // downwards.
    p.drawText(QRectF(10, 4, 80, 86), Qt::AlignCenter, QStringLiteral("H"));
    return pixmap;
}

}  // namespace platform::qt
