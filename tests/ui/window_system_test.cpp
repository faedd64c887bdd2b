// What a user sees of the window system: Qt's own texts in Chinese, counters that show their number
// whole, the main frame's one size, the active title bar without an activation, the save dialog's
// folder check and the activation tokens a second start forwards. Offscreen, 1280 x 1024.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QDateTime>
#include <QFile>
#include <QHeaderView>
#include <QTreeView>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/temp_dir.h"
#include "ui/activation.h"
#include "ui/counter_label.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/neowin/neo_image.h"

namespace velloran::ui {
namespace {

QString Qs(const char* utf8) { return QString::fromUtf8(utf8); }

// Turns the event loop until `done` holds or five seconds pass.
bool PumpUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 5000) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Keeps activation events from the frame it filters.
class ActivationEater : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::WindowActivate; }
};

class WindowSystemTest : public ::testing::Test {
 protected:
  TForm1& Form() {
    m_form = std::make_unique<TForm1>();
    return *m_form;
  }
  template <typename T>
  T* W(const char* name) const {
    T* widget = m_form->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  MessageScript m_messages;
  std::unique_ptr<TForm1> m_form;
};

TEST_F(WindowSystemTest, QtsOwnTextsAreChinese) {
  Form();  // the window loads the translation, whatever the system locale
  const auto open = MakeOpenFilesDialog(nullptr);
  const auto* openButtons = open->findChild<QDialogButtonBox*>();
  ASSERT_NE(openButtons, nullptr);
  EXPECT_EQ(openButtons->button(QDialogButtonBox::Open)->text(), Qs("打开(&O)"));
  EXPECT_EQ(openButtons->button(QDialogButtonBox::Cancel)->text(), Qs("取消"));
  const auto save = MakeSaveTextDialog(nullptr);
  EXPECT_EQ(save->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->text(), Qs("保存(&S)"));
  EXPECT_EQ(save->findChild<QLabel*>(QStringLiteral("fileNameLabel"))->text(), Qs("文件名称(&N)："));
  // The save dialog's overwrite prompt and its buttons.
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?")
                .arg(Qs("a.txt")),
            Qs("a.txt 已存在。\n您想要替换它吗？"));
  QMessageBox prompt(QMessageBox::Warning, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(prompt.button(QMessageBox::Yes)->text(), Qs("是(&Y)"));
  EXPECT_EQ(prompt.button(QMessageBox::No)->text(), Qs("否(&N)"));
  // An edit field's right-click menu.
  std::unique_ptr<QMenu> menu(W<QLineEdit>("edFolder")->createStandardContextMenu());
  QStringList actions;
  for (const QAction* action : menu->actions())
    if (!action->isSeparator()) actions << action->text().section(QLatin1Char('\t'), 0, 0);
  EXPECT_EQ(actions.front(), Qs("撤消(&U)"));
  EXPECT_EQ(actions.back(), Qs("全选"));
}

// The rows of ink (saturated pixels) in a grab of the label: top, bottom and right edge.
struct Ink {
  int top = -1, bottom = -1, right = -1;
};
Ink InkOf(QWidget* label) {
  const QImage shot = label->grab().toImage();
  Ink ink;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (shot.pixelColor(x, y).saturation() > 100) {
        if (ink.top < 0) ink.top = y;
        ink.bottom = y;
        ink.right = std::max(ink.right, x);
      }
  return ink;
}

TEST_F(WindowSystemTest, CountersShowSevenDigitsWhole) {
  struct Case {
    const char* counter;
    const char* neighbour;  // the next control on its row; none: the page's edge bounds it
    bool squeezed;          // 1234567 needs a narrower rendering there
  };
  const Case cases[] = {{"stSrcCount", "lbl11", true},
                        {"stChangeCount", "lbl12", true},
                        {"stDeleteCount", nullptr, false},
                        {"lblDirCount", nullptr, false},
                        {"lblDirChange", nullptr, false}};
  TForm1& form = Form();
  form.show();
  QApplication::processEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    auto* counter = W<TCounterLabel>(c.counter);
    counter->SetCount(12);
    const Ink shortInk = InkOf(counter);
    for (const int count : {123456, 1234567}) {
      SCOPED_TRACE(count);
      counter->SetCount(count);
      EXPECT_EQ(counter->text(), QString::number(count));
      // At least 4 px of room before the next control.
      const int limit = c.neighbour ? W<QWidget>(c.neighbour)->x() - 4 : counter->parentWidget()->width();
      EXPECT_LE(counter->x() + counter->width(), limit);
      // Drawn out to its last digit, inside the label, with the height and baseline of a short number.
      const Ink ink = InkOf(counter);
      EXPECT_GE(ink.right, counter->width() * 3 / 4);
      EXPECT_LT(ink.right, counter->width());
      EXPECT_EQ(ink.top, shortInk.top);
      EXPECT_EQ(ink.bottom, shortInk.bottom);
    }
    EXPECT_EQ(counter->DrawScale() < 1.0, c.squeezed);
  }
  // Four digits fit the left column in the label's own font, with the gap kept; a short number
  // takes only its width.
  auto* files = W<TCounterLabel>("stSrcCount");
  files->SetCount(1234);
  EXPECT_EQ(files->DrawScale(), 1.0);
  files->SetCount(7);
  EXPECT_EQ(files->width(), files->fontMetrics().horizontalAdvance(Qs("7")));
}

// The add-files dialog's list: sizes, types and dates in Chinese whatever the system locale, and
// every column as wide as what it shows.
TEST_F(WindowSystemTest, FileDialogListsInChineseWithColumnsThatFit) {
  Form();
  test::TempDir dir;
  dir.Mkdir("2026-春节");
  dir.Write("家人合影.jpg", std::string(51200, 'x'));
  dir.Write("IMG_0001.jpg", std::string(300, 'x'));
  for (const char* name : {"2026-春节", "家人合影.jpg", "IMG_0001.jpg"}) {
    const timespec when[2] = {{QDateTime(QDate(2026, 1, 25), QTime(9, 5)).toSecsSinceEpoch(), 0},
                              {QDateTime(QDate(2026, 1, 25), QTime(9, 5)).toSecsSinceEpoch(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.Path() + "/" + name).c_str(), when, 0), 0);
  }
  const auto dialog = MakeOpenFilesDialog(nullptr);
  auto* files = dialog->findChild<QFileSystemModel*>();
  ASSERT_NE(files, nullptr);
  bool loaded = false;
  QObject::connect(files, &QFileSystemModel::directoryLoaded, dialog.get(), [&loaded] { loaded = true; });
  dialog->setDirectory(QString::fromStdString(dir.Path()));
  dialog->resize(620, 400);
  dialog->show();
  ASSERT_TRUE(PumpUntil([&] { return loaded; }));
  QApplication::processEvents();
  auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(details, nullptr);
  const QAbstractItemModel* shown = details->model();
  std::map<QString, QStringList> rows;
  for (int row = 0; row < shown->rowCount(details->rootIndex()); ++row) {
    QStringList cells;
    for (int column = 0; column < 4; ++column) {
      const QString text = shown->index(row, column, details->rootIndex()).data().toString();
      cells << text;
      // The column shows its text whole (the view's margins and the icon of the name aside).
      EXPECT_GE(details->header()->sectionSize(column), details->fontMetrics().horizontalAdvance(text))
          << text.toStdString();
    }
    rows[cells.front()] = cells.mid(1);
  }
  EXPECT_EQ(rows[Qs("2026-春节")], (QStringList{QString(), Qs("文件夹"), Qs("2026/1/25 9:05")}));
  EXPECT_EQ(rows[Qs("家人合影.jpg")], (QStringList{Qs("50.0 kB"), Qs("jpg 文件"), Qs("2026/1/25 9:05")}));
  EXPECT_EQ(rows[Qs("IMG_0001.jpg")], (QStringList{Qs("300 字节"), Qs("jpg 文件"), Qs("2026/1/25 9:05")}));
  QStringList headers;
  for (int column = 0; column < 4; ++column) headers << shown->headerData(column, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{Qs("名称"), Qs("大小"), Qs("类型"), Qs("修改日期")}));
}

TEST_F(WindowSystemTest, MainFrameHasOneSizeAndNoMaximiseHint) {
  TForm1& form = Form();
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "before showing");
    if (shown) form.show();
    QApplication::processEvents();
    EXPECT_EQ(form.minimumSize(), QSize(567, 609));
    EXPECT_EQ(form.maximumSize(), QSize(567, 609));
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  }
  // A window system that maximises it all the same leaves it the way back.
  form.setWindowState(Qt::WindowMaximized);
  QApplication::processEvents();
  auto* restore = W<TNeoImage>("RestoreImage");
  EXPECT_TRUE(restore->isVisibleTo(&form));
  QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(20, 5), QPointF(20, 5), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.findChild<QLabel*>(QStringLiteral("CaptionLabel")), &doubleClick);
  QApplication::processEvents();
  EXPECT_FALSE(form.isMaximized());
  EXPECT_FALSE(restore->isVisibleTo(&form));
  EXPECT_EQ(form.size(), QSize(567, 609));
  EXPECT_EQ(form.maximumSize(), QSize(567, 609));
}

TEST_F(WindowSystemTest, SizeableFrameKeepsItsLimitsAndItsWayBack) {
  TNeoForm frame(nullptr, NeoFormProperties{Qs("Frame"), {true, true, false}, {400, 300}});
  EXPECT_EQ(frame.maximumSize(), QSize(400, 300));
  frame.SetSizeable(true);
  frame.show();
  QApplication::processEvents();
  EXPECT_EQ(frame.minimumSize(), QSize(200, 60));
  EXPECT_EQ(frame.maximumSize(), QSize(1280, 1024));
  // No maximise icon: the window manager is offered no maximise either.
  EXPECT_FALSE(frame.windowFlags() & Qt::WindowMaximizeButtonHint);
  frame.SetBorderIcons({true, true, true});
  EXPECT_TRUE(frame.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(frame.isVisible());
  // Maximised from outside: the restore button shows and brings it back.
  frame.SetBorderIcons({true, true, false});
  frame.setWindowState(Qt::WindowMaximized);
  QApplication::processEvents();
  auto* restore = frame.findChild<TNeoImage*>(QStringLiteral("RestoreImage"));
  ASSERT_TRUE(restore->isVisibleTo(&frame));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(restore, &press);
  QCoreApplication::sendEvent(restore, &release);
  QApplication::processEvents();
  EXPECT_FALSE(frame.isMaximized());
  EXPECT_EQ(frame.minimumSize(), QSize(200, 60));
}

TEST_F(WindowSystemTest, TitleBarTurnsActiveWithoutAnActivation) {
  TNeoForm frame(nullptr, NeoFormProperties{Qs("Velloran"), {true, true, false}, {567, 609}});
  auto* left = frame.findChild<TNeoImage*>(QStringLiteral("TopLeftImage"));
  auto* holder = frame.findChild<TNeoImage*>(QStringLiteral("GetFTopLeftImage"));
  // A compositor that maps the window without activating it: the frame never hears of activation.
  ActivationEater eater;
  frame.installEventFilter(&eater);
  frame.show();
  QApplication::processEvents();
  EXPECT_TRUE(left->Picture().isNull());
  EXPECT_TRUE(PumpUntil([&] { return !left->Picture().isNull(); }));
  EXPECT_EQ(left->Picture(), holder->Picture());
}

TEST_F(WindowSystemTest, SaveDialogRefusesAFolderThatDoesNotExist) {
  test::TempDir dir;
  TextSaveDialog dialog(nullptr);
  dialog.setDirectory(QString::fromStdString(dir.Path()));
  auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(dir / "missing/names.txt"));
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(m_messages.records.size(), 1u);
  EXPECT_EQ(m_messages.records[0].text,
            QString::fromStdString(dir / "missing") + Qs("\n路径不存在。请检查路径是否正确。"));
  name->setText(QString::fromStdString(dir / "names.txt"));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.selectedFiles(), QStringList{QString::fromStdString(dir / "names.txt")});
}

TEST(ActivationTokenTest, TokensAndStartupTimes) {
  struct Case {
    std::string token;
    bool plausible;
    std::optional<unsigned long> time;
  };
  const Case cases[] = {
      {"openbox-1234-host-velloran-0_TIME987654", true, 987654ul},
      {"kwin-5-6_TIME4294967295", true, 4294967295ul},
      {"kwin-5-6_TIME4294967296", true, std::nullopt},  // past the 32-bit X time
      {"a1b2c3d4-e5f6", true, std::nullopt},           // a Wayland token carries no time
      {"x_TIME", true, std::nullopt},
      {"x_TIME12a", true, std::nullopt},
      {"", false, std::nullopt},
      {"two words", false, std::nullopt},
      {"line\nbreak", false, std::nullopt},
      {std::string(1024, 't'), true, std::nullopt},
      {std::string(1025, 't'), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(IsPlausibleActivationToken(c.token), c.plausible);
    EXPECT_EQ(StartupIdTime(c.token), c.time);
  }
}

TEST(ActivationTokenTest, ASecondStartsTokenComesFromItsEnvironment) {
  struct Case {
    const char* wayland;
    const char* x11;
    std::string expected;
  };
  const Case cases[] = {{"wl-token-1", "x11-id_TIME5", "wl-token-1"},
                        {nullptr, "x11-id_TIME5", "x11-id_TIME5"},
                        {"bad token", "x11-id_TIME5", "x11-id_TIME5"},
                        {nullptr, nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.wayland) setenv("XDG_ACTIVATION_TOKEN", c.wayland, 1); else unsetenv("XDG_ACTIVATION_TOKEN");
    if (c.x11) setenv("DESKTOP_STARTUP_ID", c.x11, 1); else unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_EQ(StartupActivationToken(), c.expected);
  }
  unsetenv("XDG_ACTIVATION_TOKEN");
  unsetenv("DESKTOP_STARTUP_ID");
}

TEST_F(WindowSystemTest, BringToFrontWithATokenActivatesTheWindow) {
  TForm1& form = Form();
  form.setAttribute(Qt::WA_ShowWithoutActivating);
  form.show();
  form.showMinimized();
  QApplication::processEvents();
  form.BringToFront("wl-token-1");
  EXPECT_TRUE(PumpUntil([&] { return form.isActiveWindow(); }));
  EXPECT_FALSE(form.isMinimized());
  EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray());  // the token served this request only
}

}  // namespace
}  // namespace velloran::ui
