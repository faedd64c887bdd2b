// The page "预览与撤销": opened, it previews a run with the controls as they are (the failures
// marked and counted at the top); after a run it shows the report; its button undoes the run. The
// two pages of the form keep their places. Screenshots go to the build folder for a look.
#include "ui/preview_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <cstdlib>
#include <memory>

#include "platform/datetime.h"
#include "tests/temp_dir.h"
#include "ui/cp_text.h"
#include "ui/list_box.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

namespace velloran::ui {
namespace {

QString Qs(const char* utf8) { return QString::fromUtf8(utf8); }

void Save(QWidget& w, const char* name) {
  if (const char* dir = std::getenv("VELLORAN_BINARY_DIR"))
    w.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/") + QString::fromLatin1(name));
}

bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 20000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(PreviewPage, PreviewThenRunReportThenUndo) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  MessageScript messages;
  test::TempDir dir;
  for (const char* n : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg", "P_3.jpg"}) dir.Write(n, n);
  auto form = std::make_unique<TForm1>();
  form->show();
  auto* pages = form->findChild<QTabWidget*>(QStringLiteral("PageControl1"));
  ASSERT_NE(pages, nullptr);
  ASSERT_EQ(pages->count(), 3);
  EXPECT_EQ(pages->tabText(0), Qs("开始行动"));
  EXPECT_EQ(pages->tabText(1), Qs("关于Corvane"));
  EXPECT_EQ(pages->tabText(2), Qs("预览与撤销"));
  auto& files = form->findChild<TListBox*>(QStringLiteral("lstFiles"))->Entries();
  for (const char* n : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}) files.Append(dir / n);
  form->findChild<QLineEdit*>(QStringLiteral("edFolder"))->setText(FromCp(dir.Path()));
  form->findChild<QRadioButton*>(QStringLiteral("rbRep"))->setChecked(true);
  form->findChild<QLineEdit*>(QStringLiteral("edtRepOrg"))->setText(QStringLiteral("IMG_"));
  form->findChild<QLineEdit*>(QStringLiteral("edtRepNew"))->setText(QStringLiteral("P_"));

  TPreviewPage& page = form->PreviewPage();
  pages->setCurrentIndex(2);  // opening the page previews with the controls as they are
  ASSERT_TRUE(WaitFor([&] { return page.PreviewDone() && page.Model().rowCount() == 3; }));
  QApplication::processEvents();
  EXPECT_EQ(page.HeaderText(), Qs("预览（按当前设置）：共 3 项，将更改 2 项，将失败 1 项"));
  const QAbstractItemModel& m = page.Model();
  EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), Qs("P_1.jpg"));
  EXPECT_EQ(m.data(m.index(2, 0), Qt::DisplayRole).toString(), Qs("✗ IMG_3.jpg"));
  EXPECT_EQ(m.data(m.index(2, 0), Qt::ToolTipRole).toString(), FromCp(dir / "IMG_3.jpg"));
  EXPECT_EQ(m.data(m.index(2, 3), Qt::DisplayRole).toString(), Qs("改名：新名称已存在"));
  Save(*form, "preview-page.png");
  EXPECT_EQ(test::ReadAll(dir / "IMG_1.jpg"), "IMG_1.jpg");  // the preview changes nothing

  pages->setCurrentIndex(0);
  form->btnGoClick();
  EXPECT_EQ(page.Model().GetMode(), OutcomeModel::Mode::Report);
  EXPECT_EQ(page.HeaderText(), Qs("上次运行：共 3 项，已更改 2 项，未完成 1 项"));
  EXPECT_EQ(test::ReadAll(dir / "P_1.jpg"), "IMG_1.jpg");
  pages->setCurrentIndex(2);  // the report stays until the page is opened again after it
  QApplication::processEvents();
  Save(*form, "report-page.png");

  page.UndoClick();
  EXPECT_EQ(page.HeaderText(), Qs("撤销上次运行：已撤销 3 项，共 3 项；0 项未能撤销。"));
  EXPECT_EQ(test::ReadAll(dir / "IMG_1.jpg"), "IMG_1.jpg");
  EXPECT_EQ(test::ReadAll(dir / "IMG_2.jpg"), "IMG_2.jpg");
  Save(*form, "undo-page.png");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace velloran::ui
