/*
 * Paints the button glyphs, the window icon and the logo with QPainter, so no image files are
 * loaded. Glyphs and logo get twice the pixels and a device pixel ratio of 2, which keeps them
 * sharp on dense screens while their coordinates stay in logical units. The icon and the logo
 * share one badge routine and differ in size and text.
 */
#include "ui/window_pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace velloran::ui {

QIcon MakeGlyph(Glyph glyph, int size) {
  // A size of 16 gives 32 by 32 pixels, drawn in coordinates from 0 to 16. The ratio must be set
  // before the painter opens, or the drawing would fill just a quarter of the pixmap.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  // A new pixmap has undefined content, so it is cleared before painting.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor blue(40, 90, 170), green(30, 140, 60), red(200, 50, 40), frame(90, 100, 120);
  const qreal s = size;
  // The half unit centres the 1-unit pen on whole units: x = 1 puts the left edge at 1.5, and the
  // line covers 1 to 2.
  auto box = [&](qreal x, qreal y, qreal w, qreal h, const QColor& fill) {
    p.setPen(QPen(frame, 1));
    p.setBrush(fill);
    p.drawRect(QRectF(x + 0.5, y + 0.5, w, h));
  };
  // Fits a check mark into a square of side k: at the origin with k = 10 it runs from (0, 5)
  // through (3.5, 8.5) to (10, 0).
  auto tick = [&](qreal x, qreal y, qreal k, const QColor& c) {
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(x, y + k * 0.5);
    path.lineTo(x + k * 0.35, y + k * 0.85);
    path.lineTo(x + k, y);
    p.drawPath(path);
  };
  switch (glyph) {
    case Glyph::Folder: {
      p.setPen(QPen(QColor(150, 110, 30), 1));
      p.setBrush(QColor(240, 200, 90));
      QPainterPath path;
      path.moveTo(1.5, s * 0.25);
      path.lineTo(s * 0.4, s * 0.25);
      path.lineTo(s * 0.5, s * 0.38);
      path.lineTo(s - 1.5, s * 0.38);
      path.lineTo(s - 1.5, s * 0.85);
      path.lineTo(1.5, s * 0.85);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Glyph::SelectAll:
      box(1, 2, s * 0.55, s * 0.55, Qt::white);
      box(s * 0.4, s * 0.4, s * 0.55, s * 0.55, Qt::white);
      tick(s * 0.5, s * 0.55, s * 0.35, green);
      tick(s * 0.12, s * 0.17, s * 0.35, green);
      break;
    case Glyph::SelectNone:
      box(1, 2, s * 0.55, s * 0.55, Qt::white);
      box(s * 0.4, s * 0.4, s * 0.55, s * 0.55, Qt::white);
      break;
    case Glyph::Invert:
      box(1, 2, s * 0.55, s * 0.55, Qt::white);
      // The box without a tick is tinted, to set it apart from the ticked one.
      box(s * 0.4, s * 0.4, s * 0.55, s * 0.55, QColor(200, 215, 240));
      tick(s * 0.12, s * 0.17, s * 0.35, green);
      break;
    case Glyph::Add:
    case Glyph::Remove:
      p.setPen(Qt::NoPen);
      p.setBrush(glyph == Glyph::Add ? green : red);
      p.drawRoundedRect(QRectF(2, s * 0.42, s - 4, s * 0.16), 1, 1);
      // The plus is the minus with an upright bar across it; 0.42 and a width of 0.16 centre both
      // bars on s / 2.
      if (glyph == Glyph::Add) p.drawRoundedRect(QRectF(s * 0.42, 2, s * 0.16, s - 4), 1, 1);
      break;
    case Glyph::Search:
      p.setPen(QPen(blue, 1.6));
      p.setBrush(QColor(220, 235, 255));
      p.drawEllipse(QRectF(1, 1, s * 0.6, s * 0.6));
      // The handle starts about where the diagonal meets the circle's rim.
      p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s - 1, s - 1));
      break;
    case Glyph::Stop:
      p.setPen(Qt::NoPen);
      p.setBrush(red);
      p.drawRoundedRect(QRectF(1.5, 1.5, s - 3, s - 3), 2, 2);
      break;
    case Glyph::Export:
      box(1, 1, s * 0.65, s - 2, Qt::white);
      p.setPen(QPen(blue, 1.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(s * 0.35, s * 0.5), QPointF(s - 1, s * 0.5));
      p.drawLine(QPointF(s * 0.72, s * 0.3), QPointF(s - 1, s * 0.5));
      p.drawLine(QPointF(s * 0.72, s * 0.7), QPointF(s - 1, s * 0.5));
      break;
    case Glyph::Delete:
    case Glyph::DeleteAll:
      p.setPen(QPen(red, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(2, 2), QPointF(s - 2, s - 2));
      p.drawLine(QPointF(s - 2, 2), QPointF(2, s - 2));
      if (glyph == Glyph::DeleteAll) {
        p.setPen(QPen(frame, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(0.5, 0.5, s - 1, s - 1));
      }
      break;
    // The last case can declare path without braces; a case added after it would need them, since
    // a label may not jump over that initialization.
    case Glyph::Go:
      p.setPen(Qt::NoPen);
      p.setBrush(green);
      QPainterPath path;
      path.moveTo(2, 1);
      path.lineTo(s - 1, s / 2);
      path.lineTo(2, s - 1);
      path.closeSubpath();
      p.drawPath(path);
      break;
  }
  return QIcon(pixmap);
}

namespace {

// A rounded badge in the program's blue, with its text in white bold, as the window icon and the
// logo show it.
void PaintBadge(QPainter& p, const QRectF& badge, qreal radius, const QRectF& area, int pixelSize,
                const QString& text) {
  p.setRenderHint(QPainter::Antialiasing);
  // Runs from y = 0 down to the height of area, so area is expected to start at the top.
  QLinearGradient gradient(0, 0, 0, area.height());
  gradient.setColorAt(0, QColor(90, 140, 210));
  gradient.setColorAt(1, QColor(30, 70, 140));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(badge, radius, radius);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixelSize);
  font.setBold(true);
  p.setFont(font);
  // Text is drawn with the pen, which was switched off for the badge's outline.
  p.setPen(Qt::white);
  p.drawText(area, Qt::AlignCenter, text);
}

}  // namespace

QIcon MakeWindowIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  // Badge and text area share the centre (32, 32), so the letter sits in the middle of the badge.
  PaintBadge(p, QRectF(2, 2, 60, 60), 12, QRectF(0, 0, 64, 64), 44, QStringLiteral("V"));
  return QIcon(pixmap);
}

QPixmap MakeLogo() {
  QPixmap pixmap(88 * 2, 29 * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  // Coordinates are logical, 88 by 29, on 176 by 58 pixels; the half-unit inset keeps the smoothed
  // edge inside the pixmap.
  PaintBadge(p, QRectF(0.5, 0.5, 87, 28), 5, QRectF(0, 0, 88, 29), 13, QStringLiteral("Tamberlin"));
  return pixmap;
}

}  // namespace velloran::ui
