/*
 * Draws the program's pictures into freshly filled pixmaps on a 48-unit grid. Each helper draws
 * one shape around the painter's current origin and leaves pen and brush changed, so callers wrap
 * their transforms in save and restore. NavPicture picks a pictogram by index and swaps ink and
 * paper when highlighted. ProgramPicture scales the grid to any pixel size, and ProgramIcon
 * collects four sizes into one icon.
 */
#include "ui/pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QtMath>

namespace callforge {

namespace {

// A handset lying on its back, centred on (0, 0), about 34 pixels long, in the painter's
// current coordinates.
void DrawHandset(QPainter& p, const QColor& ink) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  QPainterPath grip;
  grip.moveTo(-17, 4);
  // The outer curve peaks at y = -5.75 midway and the inner one at -1.25, so the grip is about 4.5
  // pixels thick at the middle.
  grip.cubicTo(-16, -9, 16, -9, 17, 4);
  grip.lineTo(11, 4);
  grip.cubicTo(9, -3, -9, -3, -11, 4);
  grip.closeSubpath();
  p.drawPath(grip);
  p.drawRoundedRect(QRectF(-19, 1, 11, 7), 2.5, 2.5);  // earpiece
  p.drawRoundedRect(QRectF(8, 1, 11, 7), 2.5, 2.5);    // mouthpiece
}

void DrawArrow(QPainter& p, const QColor& ink, QPointF from, QPointF to) {
  const QLineF line(from, to);
  const double angle = qDegreesToRadians(line.angle());
  const double head = 7.5;
  const QPointF left = to - QPointF(std::cos(angle - 0.5) * head, -std::sin(angle - 0.5) * head);
  const QPointF right = to - QPointF(std::cos(angle + 0.5) * head, -std::sin(angle + 0.5) * head);
  p.setPen(QPen(ink, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // The shaft stops 4 pixels short of the tip so its round cap hides under the head; from (27, 19)
  // to (43, 4), about 21.9 long, it ends near (40.1, 6.7).
  p.drawLine(from, to - (to - from) * (4.0 / line.length()));
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPolygon(QPolygonF({to, left, right}));
}

void DrawGear(QPainter& p, const QColor& ink, const QColor& paper, QPointF c, double outer,
              int teeth) {
  const double inner = outer * 0.74;
  QPolygonF shape;
  const double step = 2 * M_PI / teeth;
  for (int i = 0; i < teeth; ++i) {
    const double a = i * step;
    // Flanks start on the root circle 0.30 of a step either side of the tooth's centre and the top
    // spans 0.16 either side, which leaves 0.40 of a step of root between neighbouring teeth.
    const double points[][2] = {{a - step * 0.30, inner},
                                {a - step * 0.16, outer},
                                {a + step * 0.16, outer},
                                {a + step * 0.30, inner}};
    for (const auto& pt : points)
      shape << c + QPointF(std::cos(pt[0]) * pt[1], std::sin(pt[0]) * pt[1]);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPolygon(shape);
  // The root disc fills the straight chords left between teeth; for outer 15 it has radius 11.1
  // and the hole drawn next has radius 4.8.
  p.drawEllipse(c, inner, inner);
  p.setBrush(paper);
  p.drawEllipse(c, outer * 0.32, outer * 0.32);
}

void DrawDeskPhone(QPainter& p, const QColor& ink, const QColor& paper) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  QPainterPath body;
  body.moveTo(13, 21);
  body.lineTo(35, 21);
  body.lineTo(42, 41);
  body.quadTo(42, 43, 40, 43);
  body.lineTo(8, 43);
  body.quadTo(6, 43, 6, 41);
  body.closeSubpath();
  p.drawPath(body);
  // The handset rests on top.
  p.save();
  p.translate(24, 14);
  p.scale(1.1, 1.0);
  DrawHandset(p, ink);
  p.restore();
  // The dial: a ring of holes.
  p.setBrush(paper);
  p.drawEllipse(QPointF(24, 33), 7, 7);
  p.setBrush(ink);
  p.drawEllipse(QPointF(24, 33), 2.5, 2.5);
}

}  // namespace

QPixmap NavPicture(int index, bool highlighted) {
  const QColor ink = highlighted ? Qt::white : Qt::black;
  const QColor paper = highlighted ? Qt::black : Qt::white;
  QPixmap pixmap(kNavPictureSize, kNavPictureSize);
  pixmap.fill(paper);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Any other index leaves the square as blank paper.
  switch (index) {
    case 0:  // handset, arrow pointing out
    case 1:  // handset, arrow pointing in
      p.save();
      p.translate(19, 31);
      p.rotate(-35);
      DrawHandset(p, ink);
      p.restore();
      if (index == 0)
        DrawArrow(p, ink, QPointF(27, 19), QPointF(43, 4));
      else
        DrawArrow(p, ink, QPointF(43, 4), QPointF(28, 18));
      break;
    case 2:
      DrawDeskPhone(p, ink, paper);
      break;
    case 3:
      DrawGear(p, ink, paper, QPointF(18, 29), 15, 9);
      DrawGear(p, ink, paper, QPointF(35, 14), 10, 7);
      break;
    default:
      break;
  }
  return pixmap;
}

QPixmap ProgramPicture(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything below is drawn in 48 x 48 units whatever the pixel size; corners outside the tile
  // stay transparent.
  p.scale(size / 48.0, size / 48.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 84, 166));
  p.drawRoundedRect(QRectF(1, 1, 46, 46), 9, 9);
  p.translate(24, 27);
  p.rotate(-20);
  p.scale(1.15, 1.15);
  DrawHandset(p, Qt::white);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  // Several sizes let QIcon choose a sharp pixmap instead of scaling one.
  for (int size : {16, 32, 48, 64}) icon.addPixmap(ProgramPicture(size));
  return icon;
}

}  // namespace callforge
