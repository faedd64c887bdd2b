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

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/run_journal.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"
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

// A run killed after its second file leaves its journal without an end. The next start of the
// window asks whether to undo it: yes undoes it and shows what could not be undone (here the old
// name someone took since); no leaves everything and is not asked again.
TEST(PreviewPage, StartOffersToUndoARunThatWasKilled) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    test::TempDir dir;
    for (const char* n : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}) dir.Write(n, n);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::FakeRunHost host;
      host.folder = dir.Path();
      for (const char* n : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}) host.files.Append(dir / n);
      host.op = NameOperation::Replace;
      host.fields.repOrg = "IMG_";
      host.fields.repNew = "P_";
      int items = 0;
      host.onItem = [&items](test::FakeRunHost&) {
        if (++items == 3) raise(SIGKILL);
      };
      RunBatch(host);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(test::ReadAll(dir / "P_2.jpg"), "IMG_2.jpg");
    dir.Write("IMG_1.jpg", "new");  // someone took an old name since

    MessageScript messages;
    messages.answers = {yes};
    auto form = std::make_unique<TForm1>();
    form->show();
    form->OfferUndoOfInterruptedRun();
    ASSERT_EQ(messages.records.size(), 1u);
    EXPECT_EQ(messages.records[0].kind, MessageKind::Question);
    EXPECT_EQ(messages.records[0].text,
              Qs("上次运行没有正常结束（程序被中断），它已做的更改还在。\n现在撤销那次运行吗？"));
    auto* pages = form->findChild<QTabWidget*>(QStringLiteral("PageControl1"));
    if (yes) {
      EXPECT_EQ(pages->currentWidget(), &form->PreviewPage());
      EXPECT_EQ(form->PreviewPage().HeaderText(), Qs("撤销上次运行：已撤销 1 项，共 2 项；1 项未能撤销。"));
      const QAbstractItemModel& m = form->PreviewPage().Model();
      ASSERT_EQ(m.rowCount(), 1);
      EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), Qs("原名称已被其他文件占用"));
      EXPECT_EQ(test::ReadAll(dir / "IMG_2.jpg"), "IMG_2.jpg");
      EXPECT_EQ(test::ReadAll(dir / "P_1.jpg"), "IMG_1.jpg");
    } else {
      EXPECT_EQ(pages->currentIndex(), 0);
      EXPECT_EQ(test::ReadAll(dir / "P_1.jpg"), "IMG_1.jpg");
      EXPECT_EQ(test::ReadAll(dir / "P_2.jpg"), "IMG_2.jpg");
    }
    EXPECT_EQ(test::ReadAll(dir / "IMG_1.jpg"), "new");
    EXPECT_EQ(test::ReadAll(dir / "IMG_3.jpg"), "IMG_3.jpg");
    // The next start asks nothing.
    form = std::make_unique<TForm1>();
    form->show();
    form->OfferUndoOfInterruptedRun();
    EXPECT_EQ(messages.records.size(), 1u);
  }
}

}  // namespace
}  // namespace velloran::ui
