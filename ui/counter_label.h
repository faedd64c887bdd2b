// TCounterLabel: a counter of the work page. Like the form library's auto-sized labels it is as wide
// as its number, growing to the right as far as the next control on its row (or the edge of its
// parent); a number wider than that room is drawn whole in a horizontally condensed rendering of the
// label's own font, never cut and never over its neighbour.
#pragma once

#include <QLabel>

namespace velloran::ui {

class TCounterLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TCounterLabel(QWidget* parent = nullptr);

  // Shows the number and fits the label to it.
  void SetCount(int count);
  // Fits the label to its text (after the text or the neighbours changed).
  void Fit();

  // The width the label may take: up to the left edge of the nearest control to its right whose
  // rows overlap its own, else up to its parent's right edge.
  [[nodiscard]] int Room() const;
  // The font the number is drawn in: the label's own, condensed just enough to fit the room.
  [[nodiscard]] QFont DrawFont() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* m_watchedParent = nullptr;
};

}  // namespace velloran::ui
