/*
 * Keeps a number label as wide as its text within the room its parent and siblings leave.
 * SetCount, a font change and a resize of the parent all lead to Fit, which measures the text,
 * caps it by Room and resizes the label. Painting keeps no state of its own: DrawScale derives the
 * squeeze from the width Fit left. A sibling that moves triggers nothing here, so Fit must then be
 * called from outside.
 */
#include "ui/counter_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace velloran::ui {

TCounterLabel::TCounterLabel(QWidget* parent) : QLabel(parent) {}

void TCounterLabel::SetCount(int count) {
  setText(QString::number(count));
  Fit();
}

int TCounterLabel::Room() const {
  const QWidget* parent = parentWidget();
  if (!parent) return width();
  // QRect::right() is the last pixel inside, so one is added to get an exclusive edge.
  int right = parent->contentsRect().right() + 1;
  const int top = y();
  const int bottom = y() + height();
  for (const QObject* child : parent->children()) {
    const auto* sibling = qobject_cast<const QWidget*>(child);
    if (!sibling || sibling == this || sibling->isWindow() || sibling->isHidden()) continue;
    const QRect r = sibling->geometry();
    // bottom is exclusive, r.bottom() inclusive. For a label at y 10 with height 20, a sibling
    // starting at 30 is on another row.
    if (r.top() >= bottom || r.bottom() < top) continue;
    // With the label at x 10 and a sibling's left edge at 60, right becomes 56 and the room 46.
    if (r.left() > x() && r.left() - kGap < right) right = r.left() - kGap;
  }
  return std::max(1, right - x());
}

qreal TCounterLabel::DrawScale() const {
  const int advance = QFontMetrics(font()).horizontalAdvance(text());
  // A text 92 wide in a label of 46 gives 0.5. An empty text has advance 0 and must not become a
  // divisor.
  return advance <= width() || advance == 0 ? 1.0 : static_cast<qreal>(width()) / advance;
}

void TCounterLabel::Fit() {
  QWidget* parent = parentWidget();
  // A changed parent is noticed only here, at the next Fit; the filter then moves from the old
  // parent to the new one.
  if (parent != m_watchedParent) {
    if (m_watchedParent) m_watchedParent->removeEventFilter(this);
    m_watchedParent = parent;
    if (parent) parent->installEventFilter(this);
  }
  const int natural = QFontMetrics(font()).horizontalAdvance(text());
  const int wanted = std::min(std::max(natural, 1), Room());
  if (wanted != width()) resize(wanted, height());
  // A new number of the same width causes no resize, yet must be repainted.
  update();
}

void TCounterLabel::paintEvent(QPaintEvent* event) {
  const qreal scale = DrawScale();
  if (scale >= 1.0) {
    QLabel::paintEvent(event);
    return;
  }
  // The label's own font, squeezed sideways only: a condensed face would come with other heights
  // (fontconfig may even pick another font for it).
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  painter.scale(scale, 1.0);
  // The rectangle is in unscaled units: 92 wide at scale 0.5 covers 46 pixels.
  const int advance = QFontMetrics(font()).horizontalAdvance(text());
  painter.drawText(QRect(0, 0, advance, height()), int(alignment()), text());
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
