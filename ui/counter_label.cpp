#include "ui/counter_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace velloran::ui {

namespace {

// The narrowest rendering tried; below it the digits would run together.
constexpr int kMinStretch = 50;

}  // namespace

TCounterLabel::TCounterLabel(QWidget* parent) : QLabel(parent) {}

void TCounterLabel::SetCount(int count) {
  setText(QString::number(count));
  Fit();
}

int TCounterLabel::Room() const {
  const QWidget* parent = parentWidget();
  if (!parent) return width();
  int right = parent->contentsRect().right() + 1;
  const int top = y();
  const int bottom = y() + height();
  for (const QObject* child : parent->children()) {
    const auto* sibling = qobject_cast<const QWidget*>(child);
    if (!sibling || sibling == this || sibling->isWindow() || sibling->isHidden()) continue;
    const QRect r = sibling->geometry();
    if (r.top() >= bottom || r.bottom() < top) continue;
    if (r.left() > x() && r.left() < right) right = r.left();
  }
  return std::max(1, right - x());
}

QFont TCounterLabel::DrawFont() const {
  QFont drawFont = font();
  const int room = Room();
  int stretch = 100;
  while (stretch > kMinStretch && QFontMetrics(drawFont).horizontalAdvance(text()) > room) {
    stretch -= 5;
    drawFont.setStretch(stretch);
  }
  return drawFont;
}

void TCounterLabel::Fit() {
  QWidget* parent = parentWidget();
  if (parent != m_watchedParent) {
    if (m_watchedParent) m_watchedParent->removeEventFilter(this);
    m_watchedParent = parent;
    if (parent) parent->installEventFilter(this);
  }
  const int natural = QFontMetrics(font()).horizontalAdvance(text());
  const int wanted = std::min(std::max(natural, 1), Room());
  if (wanted != width()) resize(wanted, height());
  update();
}

void TCounterLabel::paintEvent(QPaintEvent* event) {
  if (QFontMetrics(font()).horizontalAdvance(text()) <= width()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QFont drawFont = DrawFont();
  painter.setFont(drawFont);
  painter.setPen(palette().color(foregroundRole()));
  const int advance = QFontMetrics(drawFont).horizontalAdvance(text());
  // Past the narrowest stretch the rendering is squeezed further rather than cut.
  if (advance > width()) painter.scale(static_cast<qreal>(width()) / advance, 1.0);
  painter.drawText(QRect(0, 0, std::max(advance, width()), height()), int(alignment()), text());
}

bool TCounterLabel::eventFilter(QObject* watched, QEvent* event) {
  // The parent's width bounds a counter with nothing to its right.
  if (watched == m_watchedParent && event->type() == QEvent::Resize) Fit();
  return QLabel::eventFilter(watched, event);
}

void TCounterLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) Fit();
}

}  // namespace velloran::ui
