// TCounterLabel: a counter of the work page. Like the form library's auto-sized labels it is as wide
// as its number, growing to the right as far as the next control on its row (or the edge of its
// parent), keeping a gap of kGap pixels before that control; a number wider than that room is drawn
// whole in the label's own font squeezed sideways only, so its height and baseline stay those of the
// other counters, never cut and never over its neighbour.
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

  static constexpr int kGap = 4;

  // The width the label may take: up to kGap pixels before the left edge of the nearest control to
  // its right whose rows overlap its own, else up to its parent's right edge.
  [[nodiscard]] int Room() const;
  // The sideways scale the number is drawn at: 1 when it fits in the label's font, else less.
  [[nodiscard]] qreal DrawScale() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* m_watchedParent = nullptr;
};

}  // namespace velloran::ui
