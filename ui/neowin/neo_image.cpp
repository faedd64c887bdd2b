#include "ui/neowin/neo_image.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace velloran::ui {

TNeoImage::TNeoImage(QWidget* parent) : QWidget(parent) {}

void TNeoImage::SetPicture(const QImage& picture) {
  m_picture = picture;
  if (m_autoSize && !m_picture.isNull()) resize(m_picture.size());
  update();
}

void TNeoImage::SetAutoSize(bool on) {
  m_autoSize = on;
  if (m_autoSize && !m_picture.isNull()) resize(m_picture.size());
}

void TNeoImage::paintEvent(QPaintEvent*) {
  if (m_picture.isNull()) return;  // without a picture the control is transparent
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), m_picture);
}

void TNeoImage::mousePressEvent(QMouseEvent* event) {
  m_pressed = true;
  const QPoint at = event->position().toPoint();
  emit MouseDown(event->button(), event->modifiers(), at.x(), at.y());
}

void TNeoImage::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  emit MouseMove(event->modifiers(), at.x(), at.y());
}

void TNeoImage::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  // A click is a press and a release of the left button over the control.
  const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(at);
  m_pressed = false;
  emit MouseUp(event->button(), event->modifiers(), at.x(), at.y());
  if (click) emit Click();
}

void TNeoImage::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click reports the double click, then the press; its release is no
  // click. The double click may close and delete the form, so the press is sent only if we survive.
  m_pressed = false;
  const QPoint at = event->position().toPoint();
  const QPointer<TNeoImage> alive(this);
  if (event->button() == Qt::LeftButton) emit DblClick();
  if (alive) emit MouseDown(event->button(), event->modifiers(), at.x(), at.y());
}

}  // namespace velloran::ui
