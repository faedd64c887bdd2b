// The list boxes on their own: the packed texts against a plain vector of strings through a long
// run of appends and erases, and the view's scrolling and selecting by keyboard and mouse.
#include "ui/list_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velloran::ui {
namespace {

void ExpectSame(const PackedTexts& packed, const std::vector<std::string>& plain) {
  ASSERT_EQ(packed.Count(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(packed.At(i), plain[i]) << i;
    const auto [folder, name] = packed.Parts(i);
    ASSERT_EQ(std::string(folder).append(name), plain[i]) << i;
  }
}

TEST(PackedTextsTest, KeepEveryTextThroughAppendsAndErases) {
  std::mt19937 random(7);
  const std::string gbk = "\xd5\xd5\xc6\xac";  // two code-page characters
  // Runs of one folder as a search lists them, mixed with texts of other shapes.
  auto make = [&](int i) -> std::string {
    switch (random() % 12) {
      case 0: return "";
      case 1: return "name-only-" + std::to_string(i);
      case 2: return "/trailing/slash/";
      case 3: return "/long/" + std::string(200 + random() % 300, 'n');
      case 4: return "/" + gbk + "/" + gbk + std::to_string(i) + ".jpg";
      default: return "/srv/photos/album" + std::to_string(i / 50) + "/IMG_" + std::to_string(i) + ".jpg";
    }
  };
  PackedTexts packed;
  std::vector<std::string> plain;
  auto append = [&](std::string text) {
    packed.Append(text);
    plain.push_back(std::move(text));
  };
  auto erase = [&](std::size_t first, std::size_t last) {
    packed.Erase(first, last);
    plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(first), plain.begin() + static_cast<std::ptrdiff_t>(last));
  };
  // A text longer than a block of its own.
  append("/big/" + std::string(3 << 20, 'b'));
  for (int i = 0; i < 40000; ++i) {
    append(make(i));
    if (i % 4 == 0) {
      const std::size_t at = random() % plain.size();
      erase(at, at + 1);
    }
    if (i % 10 == 0) {
      const std::size_t first = random() % plain.size();
      erase(first, std::min(plain.size(), first + 1 + random() % 8));
    }
  }
  ExpectSame(packed, plain);
  // Erasing most texts packs the rest anew; appends then go on after them.
  for (int i = 0; i < 40000; ++i) append("/bulk/" + std::string(100, 'x') + std::to_string(i));
  const std::size_t before = packed.HeldBytes();
  erase(0, plain.size() - 100);
  EXPECT_LT(packed.HeldBytes(), before / 2);
  ExpectSame(packed, plain);
  for (int i = 0; i < 1000; ++i) append(make(i));
  ExpectSame(packed, plain);
  erase(0, plain.size());
  EXPECT_EQ(packed.HeldBytes(), 0u);
  append("/after/clear");
  ExpectSame(packed, plain);
}

// The view against what a list view with 12-pixel rows does in the same steps (100 rows, 15 of
// them whole in the viewport).
class ListBoxViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 100; ++i) m_view.Entries().Append("/" + std::to_string(i));
    m_view.Entries().FlushAppends();
    m_view.SetScrollWidth(320);
    m_view.resize(265, 205);
    m_view.show();
    QApplication::processEvents();
    QObject::connect(&m_view, &TListBox::EntryClicked, [this] { ++m_clicks; });
  }
  void Click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QPoint at(5, row * 12 + 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, m_view.viewport()->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, modifiers);
    QApplication::sendEvent(m_view.viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, m_view.viewport()->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, modifiers);
    QApplication::sendEvent(m_view.viewport(), &release);
  }
  void Drag(int fromRow, int toY) {
    const QPoint from(5, fromRow * 12 + 5), to(5, toY);
    QMouseEvent press(QEvent::MouseButtonPress, from, m_view.viewport()->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_view.viewport(), &press);
    QMouseEvent move(QEvent::MouseMove, to, m_view.viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(m_view.viewport(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, m_view.viewport()->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_view.viewport(), &release);
  }
  void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&m_view, &press);
  }
  std::vector<int> Selected() {
    std::vector<int> rows;
    for (int i = 0; i < m_view.Entries().Count(); ++i)
      if (m_view.Entries().Selected(i)) rows.push_back(i);
    return rows;
  }
  static std::vector<int> Range(int first, int last) {
    std::vector<int> rows;
    for (int i = first; i <= last; ++i) rows.push_back(i);
    return rows;
  }
  int Top() { return m_view.verticalScrollBar()->value(); }

  TListBox m_view;
  int m_clicks = 0;
};

TEST_F(ListBoxViewTest, ScrollsAndSelectsLikeAListView) {
  ASSERT_EQ(m_view.viewport()->size(), QSize(249, 189));
  const QScrollBar* vertical = m_view.verticalScrollBar();
  const QScrollBar* horizontal = m_view.horizontalScrollBar();
  EXPECT_EQ(vertical->maximum(), 85);
  EXPECT_EQ(vertical->pageStep(), 15);
  EXPECT_EQ(horizontal->maximum(), 71);
  EXPECT_EQ(horizontal->pageStep(), 249);

  Click(3);
  EXPECT_EQ(Selected(), std::vector<int>{3});
  EXPECT_EQ(m_view.FocusedIndex(), 3);
  EXPECT_EQ(m_clicks, 1);
  Click(6, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(3, 6));
  Click(4, Qt::ControlModifier);
  EXPECT_EQ(Selected(), (std::vector<int>{3, 5, 6}));
  Key(Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(3, 6));
  EXPECT_EQ(m_view.FocusedIndex(), 5);
  Key(Qt::Key_Down);
  EXPECT_EQ(Selected(), std::vector<int>{6});
  // A drag below the viewport reaches the row under the pointer and scrolls it into view.
  Drag(2, 250);
  EXPECT_EQ(Selected(), Range(2, 20));
  EXPECT_EQ(Top(), 6);
  Key(Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(2, 99));
  EXPECT_EQ(Top(), 85);
  EXPECT_EQ(m_view.visualRect(m_view.model()->index(99, 0)), QRect(0, 168, 320, 12));
  Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(Selected(), Range(0, 99));
  Key(Qt::Key_Home);
  EXPECT_EQ(Top(), 0);
  Key(Qt::Key_PageDown, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(0, 14));
  Key(Qt::Key_PageDown);
  EXPECT_EQ(m_view.FocusedIndex(), 28);
  EXPECT_EQ(Top(), 14);
  Key(Qt::Key_PageUp);
  EXPECT_EQ(m_view.FocusedIndex(), 14);
  EXPECT_EQ(Top(), 14);

  // Scrolled: rows and points are those of the shown part.
  m_view.verticalScrollBar()->setValue(50);
  m_view.horizontalScrollBar()->setValue(30);
  EXPECT_EQ(m_view.visualRect(m_view.model()->index(52, 0)), QRect(-30, 24, 320, 12));
  EXPECT_EQ(m_view.indexAt(QPoint(5, 5)).row(), 50);
  EXPECT_EQ(m_view.indexAt(QPoint(300, 5)).row(), -1);  // right of the scroll extent
  Click(0);
  Click(2, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(50, 52));
  EXPECT_EQ(m_clicks, 5);

  // Two rows: no vertical range; a click below them clears the selection.
  m_view.Entries().Clear();
  m_view.Entries().Append("/a");
  m_view.Entries().Append("/b");
  m_view.Entries().FlushAppends();
  QApplication::processEvents();
  EXPECT_EQ(vertical->maximum(), 0);
  EXPECT_EQ(horizontal->maximum(), 57);
  Click(0);
  Click(8);
  EXPECT_EQ(Selected(), std::vector<int>{});
  EXPECT_EQ(m_view.FocusedIndex(), 0);
  Click(1, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), Range(0, 1));
  // An empty list has no scroll range, whatever its extent.
  m_view.Entries().Clear();
  QApplication::processEvents();
  EXPECT_EQ(horizontal->maximum(), 0);
}

// The first rows of an empty list bring their scroll bars at once: the last position of the bar
// shows the last row whole, without waiting for the event loop.
TEST(ListBoxFirstRowsTest, ScrollBarsComeWithTheFirstRows) {
  TListBox view;
  view.SetScrollWidth(320);
  view.resize(265, 205);
  view.show();
  QApplication::processEvents();
  for (int i = 0; i < 100; ++i) view.Entries().Append("/" + std::to_string(i));
  view.Entries().FlushAppends();
  view.scrollToBottom();
  EXPECT_EQ(view.viewport()->size(), QSize(249, 189));
  EXPECT_EQ(view.verticalScrollBar()->value(), 85);
}

}  // namespace
}  // namespace velloran::ui
