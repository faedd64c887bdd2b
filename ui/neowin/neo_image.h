// A picture control of the skinned frame: draws its picture at natural size from the top-left corner,
// cut off at its own bounds, and reports mouse presses, moves, releases, clicks and double clicks.
#pragma once

#include <QImage>
#include <QWidget>

namespace velloran::ui {

class TNeoImage : public QWidget {
  Q_OBJECT

 public:
  explicit TNeoImage(QWidget* parent = nullptr);

  [[nodiscard]] const QImage& Picture() const { return m_picture; }
  // With auto size on, assigning a picture gives the control the picture's size.
  void SetPicture(const QImage& picture);
  [[nodiscard]] bool AutoSize() const { return m_autoSize; }
  void SetAutoSize(bool on);

 signals:
  void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void MouseMove(Qt::KeyboardModifiers shift, int x, int y);
  void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void Click();
  void DblClick();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QImage m_picture;
  bool m_autoSize = false;
  bool m_pressed = false;
};

}  // namespace velloran::ui
