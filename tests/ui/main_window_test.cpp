// The main window: start values, enabling rules, the old extension following the type field, the
// default button, hand-offs, the list boxes, entry clicks loading time stamps, closing during a run,
// the links. Each test makes its own window on the offscreen platform with a fixed clock and zone.
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QUrl>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "shell/context_menu.h"
#include "tests/temp_dir.h"
#include "ui/cp_text.h"
#include "ui/dialogs.h"
#include "ui/list_box.h"
#include "ui/message_box.h"
#include "ui/neowin/neo_image.h"

namespace velloran::ui {
namespace {

using test::TempDir;

// Records the addresses the window asks the desktop to open.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  // Kept in the order of opening, repeats included, so a test can compare the whole sequence.
  std::vector<QString> urls;

 public slots:
  // Called by name through Qt's meta-object system, so it has to stay a slot and keep the name
  // that LinksOpenTheSiteAndTheDownloadPage passes to setUrlHandler.
  void Open(const QUrl& url) { urls.push_back(url.toString()); }
};

// Fixture for one window at a time. A test calls Form() first, since W() and the helpers built on
// it search in m_form. Message boxes and dialogs go to the two scripts, which record what was
// shown and supply the replies, so no test waits for a user.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ. Both calls come before Form(), because the
    // window works out its start dates from the clock in local time.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // 2026-03-31 18:20:30 in Shanghai.
    SetClock([] { return UtcInstant{1774952430, 0}; });
  }
  // The window goes first, so it lives under the fixed clock to its end.
  void TearDown() override {
    m_form.reset();
    ResetClock();
  }

  // Builds the window, with an optional entry as if from the command line. A second call in a test
  // makes the new window before the old one is destroyed; widgets, lists and references taken from
  // the old one are invalid afterwards.
  TForm1& Form(std::optional<CommandLineEntry> entry = std::nullopt) {
    m_form = std::make_unique<TForm1>(std::move(entry));
    return *m_form;
  }
  // Finds a child at any depth by object name and type. A wrong name or type fails the expectation
  // with the name shown. ASSERT_NE cannot stand here, because it returns nothing from a function
  // that has a result.
  template <typename T>
  T* W(const char* name) const {
    T* widget = m_form->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Looks up by the common base class, for checks such as isEnabled that do not depend on the kind
  // of control.
  QWidget* Any(const char* name) const { return W<QWidget>(name); }
  QString Text(const char* name) const { return W<QLabel>(name)->text(); }
  // Refers into the current window, so it is fetched anew after each Form().
  EntryListModel& Files() const { return W<TListBox>("lstFiles")->Entries(); }
  EntryListModel& Dirs() const { return W<TListBox>("lstDirs")->Entries(); }

  // `records` holds the kind, caption and text of each box in order of appearance; `answers` is
  // filled in advance with the replies to questions.
  MessageScript m_messages;
  // `results` holds what the coming dialogs return, in order, with nullopt for a cancelled one;
  // `titles` lists the dialogs that were opened.
  DialogScript m_dialogs;
  std::unique_ptr<TForm1> m_form;
};

// The literals are UTF-8, and the Chinese ones would be garbled by a Latin-1 conversion.
QString Qs(const char* utf8) { return QString::fromUtf8(utf8); }

TEST_F(MainWindowTest, StartValues) {
  TForm1& form = Form();
  EXPECT_EQ(form.windowTitle(), Qs("Velloran"));
  EXPECT_EQ(form.GetCaptionText(), Qs("Velloran"));
  // The search folder starts as the working directory of the process.
  EXPECT_EQ(W<QLineEdit>("edFolder")->text(), QString::fromStdString(std::filesystem::current_path()));
  EXPECT_EQ(W<QLineEdit>("edFileType")->text(), Qs("*.jpg"));
  EXPECT_EQ(W<QLineEdit>("edtOldExt")->text(), Qs(".jpg"));
  EXPECT_EQ(W<QLineEdit>("edMin")->text(), Qs("0"));
  EXPECT_EQ(W<QLineEdit>("edMax")->text(), Qs("1000"));
  // One month back from 31 March is the last day of February.
  EXPECT_EQ(W<QDateEdit>("dtMin")->date(), QDate(2026, 2, 28));
  EXPECT_EQ(W<QDateEdit>("dtMax")->date(), QDate(2026, 3, 31));
  // These pickers start on the clock's local day, not a month back like dtMin.
  for (const char* picker : {"dtModify", "dtCreate", "dtAccess", "dtpExif"}) {
    SCOPED_TRACE(picker);
    EXPECT_EQ(W<QDateEdit>(picker)->date(), QDate(2026, 3, 31));
  }
  EXPECT_EQ(W<QTimeEdit>("dtpTime")->time(), QTime(18, 20, 30));
  EXPECT_EQ(W<QDateEdit>("dtMax")->text(), Qs("2026/3/31"));
  EXPECT_EQ(W<QComboBox>("cbDateType")->currentText(), Qs("修改时间"));
  EXPECT_TRUE(W<QCheckBox>("ckSub")->isChecked());
  // With no mode chosen at the start, the six name fields in the table below are disabled too.
  for (const char* radio : {"rbRep", "rbDel", "rbIns"}) EXPECT_FALSE(W<QRadioButton>(radio)->isChecked());
  for (const char* counter : {"stSrcCount", "lblDirCount", "stChangeCount", "lblDirChange", "stDeleteCount"})
    EXPECT_EQ(Text(counter), Qs("0")) << counter;
  // Off at the start are the fields that wait for a check box or radio button, and the two stop
  // buttons, as nothing runs yet. btnGo is on although the lists are empty; pressing it then
  // brings a message.
  const std::vector<std::pair<const char*, bool>> enabled = {
      {"edMin", false},       {"edMax", false},        {"cbDateType", false}, {"dtMin", false},
      {"dtMax", false},       {"edtRepOrg", false},    {"edtRepNew", false},  {"edtDelPos", false},
      {"edtDelNum", false},   {"edtInsPos", false},    {"edtInsStr", false},  {"dtModify", false},
      {"dtCreate", false},    {"dtAccess", false},     {"dtpExif", false},    {"dtpTime", false},
      {"btnStop", false},     {"btnStopSearch", false}, {"btnGo", true},      {"cbSearch", true},
      {"btnExp", true},       {"cbDel", true},         {"cbAllDel", true},    {"edtOldExt", true}};
  for (const auto& [name, on] : enabled) EXPECT_EQ(Any(name)->isEnabled(), on) << name;
  EXPECT_EQ(W<QTabWidget>("pgc1")->currentIndex(), 0);
  EXPECT_EQ(W<QTabWidget>("PageControl1")->currentIndex(), 0);
  // split keeps empty parts, so blank lines of the help text count among the 27.
  EXPECT_EQ(W<QPlainTextEdit>("mmo1")->toPlainText().split(QLatin1Char('\n')).size(), 27);
  EXPECT_EQ(W<QPushButton>("btnGo")->geometry(), QRect(312, 496, 75, 23));
  // The frame's title bar for the 567-wide window; no maximise button.
  EXPECT_EQ(form.size(), QSize(567, 609));
  EXPECT_EQ(W<TNeoImage>("MinImage")->x(), 512);
  EXPECT_EQ(W<TNeoImage>("CloseImage")->x(), 546);
  // The window has not been shown, so isVisible would be false for its children whatever their
  // state. isVisibleTo tells whether the image would appear once the form does.
  EXPECT_FALSE(W<TNeoImage>("MaxImage")->isVisibleTo(&form));
  EXPECT_EQ(form.ClientArea()->geometry(), QRect(10, 40, 544, 557));
}

// Kind 0 is a file and kind 1 a directory. The entry must reach just one list and its counter, and
// the file page stays in front even when the entry went to the directory list.
TEST_F(MainWindowTest, CommandLineEntryGoesToItsList) {
  struct Case {
    unsigned kind;
    int files, dirs;
  };
  for (const Case c : {Case{0, 1, 0}, Case{1, 0, 1}}) {
    SCOPED_TRACE(c.kind);
    Form(CommandLineEntry{c.kind, CpText("/照片/a b.jpg")});
    EXPECT_EQ(Files().Count(), c.files);
    EXPECT_EQ(Dirs().Count(), c.dirs);
    EXPECT_EQ(Text("stSrcCount"), QString::number(c.files));
    EXPECT_EQ(Text("lblDirCount"), QString::number(c.dirs));
    EXPECT_EQ(W<QTabWidget>("pgc1")->currentIndex(), 0);
    EntryListModel& list = c.kind == 1 ? Dirs() : Files();
    // Entries are held as code-page bytes, so the expected text is converted before comparing. The
    // space in the name must survive as well.
    EXPECT_EQ(list.At(0), CpText("/照片/a b.jpg"));
  }
}

TEST_F(MainWindowTest, CheckBoxesEnableTheirControls) {
  Form();
  const std::vector<std::pair<const char*, std::vector<const char*>>> rules = {
      {"ckFileSize", {"edMin", "edMax"}},
      {"ckFileDate", {"dtMin", "dtMax", "cbDateType"}},
      {"ckModify", {"dtModify"}},
      {"ckCreate", {"dtCreate"}},
      {"ckAccess", {"dtAccess"}},
      {"chkExif", {"dtpExif"}},
      {"chkTime", {"dtpTime"}},
  };
  // click() toggles as a user would and runs the connected handlers. The first click switches the
  // box on, the second off again, so each rule is checked in both directions.
  for (const auto& [box, bound] : rules) {
    SCOPED_TRACE(box);
    W<QCheckBox>(box)->click();
    for (const char* name : bound) EXPECT_TRUE(Any(name)->isEnabled()) << name;
    W<QCheckBox>(box)->click();
    for (const char* name : bound) EXPECT_FALSE(Any(name)->isEnabled()) << name;
  }
  // Text can be set while the field is disabled. Switching the box on and off again must not reset
  // it to the start value.
  W<QLineEdit>("edMin")->setText(Qs("12"));
  W<QCheckBox>("ckFileSize")->click();
  W<QCheckBox>("ckFileSize")->click();
  EXPECT_EQ(W<QLineEdit>("edMin")->text(), Qs("12"));
}

TEST_F(MainWindowTest, RadioButtonsSwitchTheNameFields) {
  Form();
  struct Case {
    const char* radio;
    std::vector<const char*> on;
  };
  const std::vector<const char*> all = {"edtRepOrg", "edtRepNew", "edtDelPos",
                                        "edtDelNum", "edtInsPos", "edtInsStr"};
  W<QLineEdit>("edtRepOrg")->setText(Qs("abc"));
  // rbRep comes up twice, so that going back to a mode left earlier is covered as well as the
  // first choice of each.
  for (const Case& c : {Case{"rbRep", {"edtRepOrg", "edtRepNew"}}, Case{"rbDel", {"edtDelPos", "edtDelNum"}},
                        Case{"rbIns", {"edtInsPos", "edtInsStr"}}, Case{"rbRep", {"edtRepOrg", "edtRepNew"}}}) {
    SCOPED_TRACE(c.radio);
    W<QRadioButton>(c.radio)->click();
    for (const char* field : all) {
      // The string_view makes find compare characters; two const char* would compare addresses.
      const bool expected = std::find(c.on.begin(), c.on.end(), std::string_view(field)) != c.on.end();
      EXPECT_EQ(Any(field)->isEnabled(), expected) << field;
    }
    // Each checked button adds one, so a sum of 1 shows that choosing a mode releases the one
    // before.
    int checked = 0;
    for (const char* radio : {"rbRep", "rbDel", "rbIns"}) checked += W<QRadioButton>(radio)->isChecked();
    EXPECT_EQ(checked, 1);
  }
  // The text entered before the first switch has lived through its field being disabled and
  // enabled again.
  EXPECT_EQ(W<QLineEdit>("edtRepOrg")->text(), Qs("abc"));
}

// The old extension becomes what follows the last dot, dot included: "*.jpg;*.png" gives ".png"
// and "*.tar.gz" gives ".gz". Without a dot it stays as it was, so "abc" and the empty text both
// keep ".jpeg" from the first case. A dot at the end gives "." alone, and the case of letters is
// kept.
TEST_F(MainWindowTest, OldExtensionFollowsTheTypeField) {
  Form();
  struct Case {
    const char* typed;
    const char* oldExt;
  };
  // Each case types into the field as it was left by the case before.
  for (const Case& c : {Case{"*.jpeg", ".jpeg"}, Case{"abc", ".jpeg"}, Case{"", ".jpeg"},
                        Case{"*.jpg;*.png", ".png"}, Case{"*.tar.gz", ".gz"}, Case{"x.", "."},
                        Case{"照片.JPG", ".JPG"}}) {
    SCOPED_TRACE(c.typed);
    W<QLineEdit>("edFileType")->setText(Qs(c.typed));
    EXPECT_EQ(W<QLineEdit>("edtOldExt")->text(), Qs(c.oldExt));
  }
}

TEST_F(MainWindowTest, EnterPressesStartUnlessAButtonHasFocus) {
  Form();
  // sendEvent delivers at once and to the named widget, so neither focus nor a shown window is
  // needed. A key the widget ignores travels up through its parents to the window.
  auto pressEnter = [&](const char* name) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(Any(name), &press);
  };
  pressEnter("edFolder");
  // The start button ran: with both lists still empty it answers with a single plain box.
  ASSERT_EQ(m_messages.records.size(), 1u);
  EXPECT_EQ(m_messages.records[0].kind, MessageKind::Plain);
  EXPECT_EQ(m_messages.records[0].text, Qs("没有源文件，请搜索后再试！"));
  W<QLineEdit>("edFolder")->clear();
  pressEnter("edtNewExt");
  ASSERT_EQ(m_messages.records.size(), 2u);
  // The file list is still empty here, yet the message is now about the folder: the empty folder
  // field is checked before the missing files.
  EXPECT_EQ(m_messages.records[1].text, Qs("请先选择查找文的目录后再试！"));
  // A check box makes no use of Enter, so the key reaches the start button and adds a third box.
  pressEnter("ckSub");
  EXPECT_EQ(m_messages.records.size(), 3u);
  // The help text is a multi-line memo: it keeps Enter to itself, read-only as it is.
  pressEnter("mmo1");
  EXPECT_EQ(m_messages.records.size(), 3u);
  // A button with the focus takes Enter itself: btnAdd opens the file dialog instead.
  m_form->show();
  // The window must be shown and active for setFocus to give btnAdd the real focus.
  m_form->activateWindow();
  W<QToolButton>("btnAdd")->setFocus();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(W<QToolButton>("btnAdd"), &press);
  EXPECT_EQ(m_messages.records.size(), 3u);
  ASSERT_EQ(m_dialogs.titles.size(), 1u);
  EXPECT_EQ(m_dialogs.titles[0], Qs("请选择需要修改属性的文件 - 添加文件"));
}

TEST_F(MainWindowTest, HandOffAppendsAndSetsBothCounters) {
  TForm1& form = Form();
  // The directory page is put in front first, to show below that a hand-off does not switch pages.
  W<QTabWidget>("pgc1")->setCurrentIndex(1);
  // The length of 11 carries the zero byte and the tail into the string (6 + 1 + 4). The entry
  // must end at the zero, leaving "/a.jpg".
  form.OnCopyData(0, std::string("/a.jpg\0tail", 11));
  form.OnCopyData(1, "/dir");
  // A kind other than 0 and 1 lands among the files here, and a text already listed is added
  // again.
  form.OnCopyData(7, "/a.jpg");
  // An empty text is an entry too and counts, which brings the files to three.
  form.OnCopyData(0, "");
  ASSERT_EQ(Files().Count(), 3);
  EXPECT_EQ(Files().At(0), "/a.jpg");
  EXPECT_EQ(Files().At(1), "/a.jpg");
  EXPECT_EQ(Files().At(2), "");
  EXPECT_EQ(Dirs().Count(), 1);
  EXPECT_EQ(Text("stSrcCount"), Qs("3"));
  EXPECT_EQ(Text("lblDirCount"), Qs("1"));
  EXPECT_EQ(W<QTabWidget>("pgc1")->currentIndex(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Files().Selected(i));
}

TEST_F(MainWindowTest, BringToFrontRestoresTheWindowAndRaisesItsOpenBox) {
  TForm1& form = Form();
  form.show();
  QApplication::processEvents();
  // A modal child blocks input to the form, so it is the box, not the form, that must end up
  // active.
  QDialog box(&form);
  box.setModal(true);
  box.show();
  QApplication::processEvents();
  form.showMinimized();
  box.showMinimized();
  // Lets both windows take on the minimised state before they are restored.
  QApplication::processEvents();
  form.BringToFront();
  QApplication::processEvents();
  EXPECT_FALSE(form.isMinimized());
  EXPECT_FALSE(box.isMinimized());
  EXPECT_TRUE(box.isActiveWindow());
}

TEST_F(MainWindowTest, SelectionCommandsActOnTheCurrentList) {
  TForm1& form = Form();
  for (const char* p : {"/0", "/1", "/2", "/3"}) form.OnCopyData(0, p);
  form.OnCopyData(1, "/d0");
  form.OnCopyData(1, "/d1");
  Files().SetSelected(0, true);
  Files().SetSelected(2, true);
  // Entries 0 and 2 were marked, so the inversion leaves 1 and 3 marked.
  W<QToolButton>("btnInverse")->click();
  std::vector<bool> marks;
  for (int i = 0; i < 4; ++i) marks.push_back(Files().Selected(i));
  EXPECT_EQ(marks, (std::vector<bool>{false, true, false, true}));
  // On the directory page the commands leave lstFiles alone.
  W<QTabWidget>("pgc1")->setCurrentIndex(1);
  // These two buttons work on files only, so they are off while the directory page is in front.
  EXPECT_FALSE(Any("cbDel")->isEnabled());
  EXPECT_FALSE(Any("cbAllDel")->isEnabled());
  W<QToolButton>("btnSelAll")->click();
  EXPECT_TRUE(Dirs().Selected(0) && Dirs().Selected(1));
  W<QToolButton>("btnDel")->click();
  EXPECT_EQ(Dirs().Count(), 0);
  EXPECT_EQ(Text("lblDirCount"), Qs("0"));
  EXPECT_EQ(Files().Count(), 4);
  EXPECT_EQ(Text("stSrcCount"), Qs("4"));
  W<QTabWidget>("pgc1")->setCurrentIndex(0);
  EXPECT_TRUE(Any("cbDel")->isEnabled());
  // The marks on entries 1 and 3 outlasted the visit to the other page, so "/0" and "/2" remain.
  W<QToolButton>("btnDel")->click();
  ASSERT_EQ(Files().Count(), 2);
  EXPECT_EQ(Files().At(0), "/0");
  EXPECT_EQ(Files().At(1), "/2");
  EXPECT_EQ(Text("stSrcCount"), Qs("2"));
  // Nothing selected: removal does nothing, silently.
  W<QToolButton>("btnDeSelAll")->click();
  W<QToolButton>("btnDel")->click();
  EXPECT_EQ(Files().Count(), 2);
  EXPECT_TRUE(m_messages.records.empty());
}

TEST_F(MainWindowTest, AddCommandsAppendWhatTheDialogsReturn) {
  Form();
  // The repeated path is intended: the entries must arrive in the dialog's order, unsorted and
  // with duplicates kept.
  m_dialogs.results.push_back(std::vector<std::string>{"/x/b.jpg", "/x/a.jpg", "/x/b.jpg"});
  // The second dialog is cancelled, so the count stays at three.
  m_dialogs.results.push_back(std::nullopt);
  W<QToolButton>("btnAdd")->click();
  W<QToolButton>("btnAdd")->click();
  ASSERT_EQ(Files().Count(), 3);
  EXPECT_EQ(Files().At(0), "/x/b.jpg");
  EXPECT_EQ(Files().At(1), "/x/a.jpg");
  EXPECT_EQ(Text("stSrcCount"), Qs("3"));
  W<QTabWidget>("pgc1")->setCurrentIndex(1);
  m_dialogs.results.push_back(std::vector<std::string>{CpText("/照片")});
  W<QToolButton>("btnAdd")->click();
  m_dialogs.results.push_back(std::vector<std::string>{"/srv"});
  W<QToolButton>("btnOpen")->click();
  // btnAdd picks its dialog by the page in front; btnOpen has a title of its own.
  EXPECT_EQ(m_dialogs.titles, (std::vector<QString>{Qs("请选择需要修改属性的文件 - 添加文件"),
                                                    Qs("请选择需要修改属性的文件 - 添加文件"),
                                                    Qs("请选择需要修改属性的目录 - 添加目录"),
                                                    Qs("请选择搜索目录")}));
  // Still one directory: the folder chosen through btnOpen went to the search field, not to the
  // list.
  ASSERT_EQ(Dirs().Count(), 1);
  EXPECT_EQ(Dirs().At(0), CpText("/照片"));
  EXPECT_EQ(Text("lblDirCount"), Qs("1"));
  EXPECT_EQ(W<QLineEdit>("edFolder")->text(), Qs("/srv"));
}

TEST_F(MainWindowTest, ListBoxAdapter) {
  Form();
  TListBox* view = W<TListBox>("lstFiles");
  EntryListModel& list = view->Entries();
  for (int i = 0; i < 5; ++i) list.Append("/" + std::to_string(i));
  // Appends not yet shown to the view still count and read back.
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.At(4), "/4");
  EXPECT_FALSE(list.Selected(4));
  // Five entries make 0 to 4 valid; the first index past the end and a negative one both throw.
  EXPECT_THROW((void)list.At(5), std::out_of_range);
  EXPECT_THROW((void)list.At(-1), std::out_of_range);
  list.SetSelected(1, true);
  list.SetSelected(3, true);
  // Marks must move with their entries: after entry 1 goes, "/3" slides from 3 to 2.
  list.Delete(1);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.At(1), "/2");
  EXPECT_TRUE(list.Selected(2));  // "/3" moved up and kept its mark
  EXPECT_EQ(view->model()->rowCount(), 4);
  EXPECT_EQ(view->sizeHintForRow(0), 12);
  EXPECT_EQ(view->ScrollWidth(), 320);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Lets pending updates reach the view before its model is asked for the row count.
  QApplication::processEvents();
  EXPECT_EQ(view->model()->rowCount(), 0);
}

// TextWidth works on code-page bytes, while the font measures the Unicode text whole. Both must
// agree to the pixel, for mixed scripts, a text without a folder, a bare slash and the empty text.
TEST_F(MainWindowTest, EntryWidthsMatchTheFontsMeasure) {
  Form();
  TListBox* list = W<TListBox>("lstFiles");
  // In this order, so the folder remembered from one text is wrong for the next.
  for (const char* text : {"/p/a.jpg", "/p/照片 2026.jpg", "/p/s/WWW.jpg", "/p/s/i.jpg", "/q/i.jpg", "name",
                           "/", "/照片/相册/x", "/照片/相册/𠀀.jpg", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(list->TextWidth(CpText(text)), list->fontMetrics().horizontalAdvance(Qs(text)));
  }
}

// Sets the three stamps through the platform layer (creation time included) and returns the path.
std::string FileWithStamps(const TempDir& dir, const std::string& name, bool directory) {
  const std::string path = directory ? dir.Mkdir(name) : dir.Write(name);
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; for files the flag does no harm, so
  // one call serves both.
  const THandle handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  // Local (UTC+8): created 2024-02-29 07:00:00, accessed 2025-11-02 08:04:05, written 2026-01-15
  // 23:59:59.5 (in UTC the write was still on the 15th, 15:59:59).
  const FILETIME creation = FileTimeFromUnix(1709161200, 0);
  const FILETIME access = FileTimeFromUnix(1762041845, 0);
  const FILETIME write = FileTimeFromUnix(1768492799, 500'000'000);
  EXPECT_TRUE(SetFileTime(handle, &creation, &access, &write));
  // Closed before the path is handed out, so its share mode cannot stand in the way when the
  // window opens the entry.
  CloseHandle(handle);
  return path;
}

TEST_F(MainWindowTest, EntryClickLoadsTheStamps) {
  TempDir dir;
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory);
    // A fresh window for each kind puts the pickers back to the clock's day, so the second pass
    // cannot succeed on values left by the first.
    TForm1& form = Form();
    const std::string path = FileWithStamps(dir, directory ? "d" : "f.jpg", directory);
    form.OnCopyData(directory ? 1 : 0, "/no/such/entry");
    form.OnCopyData(directory ? 1 : 0, path);
    TListBox* list = W<TListBox>(directory ? "lstDirs" : "lstFiles");
    // Moves the appended entries into the model; until then row 1 may not exist there and the
    // index would be invalid.
    list->Entries().FlushAppends();
    list->setCurrentIndex(list->model()->index(1, 0));
    directory ? form.lstDirsClick() : form.lstFilesClick();
    EXPECT_EQ(W<QDateEdit>("dtCreate")->date(), QDate(2024, 2, 29));
    EXPECT_EQ(W<QDateEdit>("dtAccess")->date(), QDate(2025, 11, 2));
    EXPECT_EQ(W<QDateEdit>("dtModify")->date(), QDate(2026, 1, 15));
    // The half second is cut off. Rounding 23:59:59.5 up would give midnight, on the next day.
    EXPECT_EQ(W<QTimeEdit>("dtpTime")->time(), QTime(23, 59, 59, 0));
    // The Exif picker is not among those loaded and still shows the clock's day.
    EXPECT_EQ(W<QDateEdit>("dtpExif")->date(), QDate(2026, 3, 31));
    // Loading a stamp must not tick the box that would have it written back.
    EXPECT_FALSE(W<QCheckBox>("ckModify")->isChecked());
    // A missing entry leaves the pickers as they are.
    list->setCurrentIndex(list->model()->index(0, 0));
    directory ? form.lstDirsClick() : form.lstFilesClick();
    EXPECT_EQ(W<QDateEdit>("dtModify")->date(), QDate(2026, 1, 15));
  }
}

TEST_F(MainWindowTest, EntryClickLeavesThePickersForALockedFile) {
  TempDir dir;
  TForm1& form = Form();
  const std::string path = FileWithStamps(dir, "held.jpg", false);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock conflicts with another opening of the
  // file even inside the same process. LOCK_NB makes a refusal fail at once instead of hanging the
  // test.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // another program holds it without sharing
  form.OnCopyData(0, path);
  TListBox* list = W<TListBox>("lstFiles");
  list->Entries().FlushAppends();
  list->setCurrentIndex(list->model()->index(0, 0));
  form.lstFilesClick();
  close(fd);
  // The start values from the clock, not the file's 15 January and 23:59:59.
  EXPECT_EQ(W<QDateEdit>("dtModify")->date(), QDate(2026, 3, 31));
  EXPECT_EQ(W<QTimeEdit>("dtpTime")->time(), QTime(18, 20, 30));
}

TEST_F(MainWindowTest, ClosingDuringARunStopsItAtTheNextFile) {
  TempDir dir;
  TForm1& form = Form();
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) form.OnCopyData(0, dir.Write(name));
  W<QLineEdit>("edtNewExt")->setText(Qs(".png"));
  form.show();
  QApplication::processEvents();
  // The close arrives at the run's first pump, before the first file is renamed.
  bool closedWhileRunning = false;
  // Queued, so the call waits until events are processed; the run started by btnGo does that
  // itself.
  QMetaObject::invokeMethod(
      &form,
      [&] {
        closedWhileRunning = form.Running();
        form.close();
      },
      Qt::QueuedConnection);
  // The run works inside the click on this same thread, so the click returns only when the run is
  // over.
  W<QPushButton>("btnGo")->click();
  EXPECT_TRUE(closedWhileRunning);
  // The stop is looked at between files: the one at hand is still finished, the next is not begun.
  EXPECT_TRUE(std::filesystem::exists(dir / "a.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "c.jpg"));
  EXPECT_EQ(Text("stChangeCount"), Qs("1"));
  // The form can still be read after its closing, because m_form owns it.
  EXPECT_TRUE(form.stopRun);
  EXPECT_TRUE(Any("btnGo")->isEnabled());
  EXPECT_FALSE(Any("btnStop")->isEnabled());
  QApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(MainWindowTest, ListsCannotShrinkUnderARun) {
  TempDir dir;
  TForm1& form = Form();
  for (const char* name : {"a.jpg", "b.jpg"}) form.OnCopyData(0, dir.Write(name));
  // Set inside the queued call, so the test cannot pass without its expectations having run.
  bool checked = false;
  QMetaObject::invokeMethod(
      &form,
      [&] {
        checked = true;
        EXPECT_FALSE(Any("cbSearch")->isEnabled());
        EXPECT_FALSE(Any("btnDel")->isEnabled());
        EXPECT_FALSE(Any("cbDel")->isEnabled());
        EXPECT_FALSE(Any("cbAllDel")->isEnabled());
        EXPECT_TRUE(Any("btnStop")->isEnabled());
        EXPECT_FALSE(Any("btnGo")->isEnabled());
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // Stopping gives the normal cursor back at once, while the run is still on the stack.
        form.btnStopClick();
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      },
      Qt::QueuedConnection);
  form.btnGoClick();
  EXPECT_TRUE(checked);
  // After a stopped run, too, the controls switched off during it are available again.
  for (const char* name : {"cbSearch", "btnDel", "cbDel", "cbAllDel", "btnGo"})
    EXPECT_TRUE(Any(name)->isEnabled()) << name;
}

// The folder p of the search example: a.jpg, b.png, s/c.jpg, s/t/d.jpg.
std::string SearchTree(const TempDir& dir) {
  for (const char* name : {"p/a.jpg", "p/b.png", "p/s/c.jpg", "p/s/t/d.jpg"}) dir.Write(name);
  return dir / "p";
}

// Copies the entries into a vector, so a whole list is compared at once and printed on failure.
std::vector<std::string> Entries(const EntryList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.At(i));
  return out;
}

TEST_F(MainWindowTest, SearchFillsBothListsAndTheCounters) {
  TempDir dir;
  TForm1& form = Form();
  const std::string p = SearchTree(dir);
  // The search must replace what was listed: this entry is missing from the expected files.
  form.OnCopyData(0, "/old entry");
  W<QLineEdit>("edFolder")->setText(FromCp(p));
  W<QLineEdit>("edFileType")->setText(Qs("*.jpg;*.png"));
  W<QPushButton>("cbSearch")->click();
  // The tree is walked once per pattern, in the order typed, so b.png follows the .jpg files from
  // the deepest folder.
  EXPECT_EQ(Entries(Files()), (std::vector<std::string>{p + "/a.jpg", p + "/s/c.jpg", p + "/s/t/d.jpg",
                                                        p + "/b.png"}));
  // Each of the two passes adds the subfolders, inner ones first, so two folders give four
  // entries. The start folder itself is not listed.
  EXPECT_EQ(Entries(Dirs()), (std::vector<std::string>{p + "/s/t", p + "/s", p + "/s/t", p + "/s"}));
  EXPECT_EQ(Text("stSrcCount"), Qs("4"));
  EXPECT_EQ(Text("lblDirCount"), Qs("4"));
  EXPECT_TRUE(Any("cbSearch")->isEnabled());
  EXPECT_FALSE(Any("btnStopSearch")->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // A type field with only a space counts as empty. The refused search leaves the four files in
  // place.
  W<QLineEdit>("edFileType")->setText(Qs(" "));
  W<QPushButton>("cbSearch")->click();
  ASSERT_EQ(m_messages.records.size(), 1u);
  EXPECT_EQ(m_messages.records[0].text, Qs("文件类型为空,请设置好后再试！"));
  EXPECT_EQ(Files().Count(), 4);
}

TEST_F(MainWindowTest, SearchWidensTheScrollExtentForLongEntries) {
  TempDir dir;
  TForm1& form = Form();
  dir.Write("p/" + std::string(120, 'w') + ".jpg");
  W<QLineEdit>("edFolder")->setText(FromCp(dir / "p"));
  form.cbSearchClick();
  TListBox* list = W<TListBox>("lstFiles");
  // The extent grows to the width of the widest entry, with nothing added.
  EXPECT_EQ(list->ScrollWidth(), list->TextWidth(Files().At(0)));
  EXPECT_GT(list->ScrollWidth(), 320);
  // The folder has no subfolders, so the directory list keeps its starting extent of 320.
  EXPECT_EQ(W<TListBox>("lstDirs")->ScrollWidth(), 320);
}

TEST_F(MainWindowTest, StopAndCloseDuringASearch) {
  enum class Action { Stop, Close, SearchAgain };
  for (const Action action : {Action::Stop, Action::Close, Action::SearchAgain}) {
    SCOPED_TRACE(static_cast<int>(action));
    TempDir dir;
    TForm1& form = Form();
    const std::string p = SearchTree(dir);
    W<QLineEdit>("edFolder")->setText(FromCp(p));
    form.show();
    QApplication::processEvents();
    bool searching = false;
    // Runs at the search's first pump, before its first entry.
    QMetaObject::invokeMethod(
        &form,
        [&] {
          // Stored for a check after the search: it shows both that this call ran and that the
          // buttons had changed over by then.
          searching = form.Searching() && !Any("cbSearch")->isEnabled() && Any("btnStopSearch")->isEnabled();
          if (action == Action::Stop) W<QPushButton>("btnStopSearch")->click();
          if (action == Action::Close) form.close();
          // A click on the disabled button would do nothing, so the handler is called directly to
          // reach its own refusal.
          if (action == Action::SearchAgain) form.cbSearchClick();
        },
        Qt::QueuedConnection);
    form.cbSearchClick();
    EXPECT_TRUE(searching);
    EXPECT_FALSE(form.Searching());
    EXPECT_TRUE(Any("cbSearch")->isEnabled());
    EXPECT_FALSE(Any("btnStopSearch")->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    if (action == Action::SearchAgain) {
      // The nested click was refused: one whole search, not two.
      EXPECT_EQ(Entries(Files()), (std::vector<std::string>{p + "/a.jpg", p + "/s/c.jpg", p + "/s/t/d.jpg"}));
    } else {
      // Stopped or closed before the first entry, the search leaves the list empty.
      EXPECT_EQ(Files().Count(), 0);
    }
    EXPECT_EQ(Text("stSrcCount"), QString::number(Files().Count()));
    EXPECT_EQ(Text("lblDirCount"), QString::number(Dirs().Count()));
    QApplication::processEvents();
    // Only closing hides the window; a stopped or refused search leaves it open.
    EXPECT_EQ(form.isVisible(), action != Action::Close);
  }
}

TEST_F(MainWindowTest, ExportAndDeleteGoThroughTheWindowsBoxesAndDialog) {
  TempDir dir;
  TForm1& form = Form();
  for (const char* name : {"x.jpg", "y.jpg", "z.jpg"}) form.OnCopyData(0, dir.Write(name));
  // Marked last entry first, yet the export below follows the list's order, x before z.
  Files().SetSelected(2, true);
  Files().SetSelected(0, true);
  // The first answer declines folder names in the export, the second confirms the deletion. The
  // information box between the two asks nothing.
  m_messages.answers = {false, true};
  m_dialogs.results.push_back(std::vector<std::string>{dir / "names.txt"});
  W<QPushButton>("btnExp")->click();
  // Only the marked names, without their folder, each ended by CR LF.
  EXPECT_EQ(test::ReadAll(dir / "names.txt"), "x.jpg\r\nz.jpg\r\n");
  W<QPushButton>("cbDel")->click();
  ASSERT_EQ(m_messages.records.size(), 3u);
  EXPECT_EQ(m_messages.records[0].kind, MessageKind::Question);
  EXPECT_EQ(m_messages.records[0].caption, Qs("Velloran"));
  EXPECT_EQ(m_messages.records[0].text, Qs("导出文件名称时，是否包含文件目录名称？"));
  EXPECT_EQ(m_messages.records[1].kind, MessageKind::Information);
  EXPECT_EQ(m_messages.records[1].caption, form.GetCaptionText());
  EXPECT_EQ(m_messages.records[1].text, Qs("恭喜! 文件名称导出成功,导出总数量：2"));
  EXPECT_EQ(m_messages.records[2].text, Qs("此操作将从磁盘上删除此文件且不可恢复,确认要删除吗?"));
  // Deletion takes the marked entries off the list as well as off the disk; y.jpg was not marked
  // and stays in both.
  EXPECT_EQ(Entries(Files()), (std::vector<std::string>{dir / "y.jpg"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "y.jpg"));
  EXPECT_EQ(Text("stDeleteCount"), Qs("2"));
  EXPECT_EQ(Text("stSrcCount"), Qs("1"));
}

TEST_F(MainWindowTest, SystemSettingsOfTheAboutPage) {
  // A fresh store: the start-up step registers the entries and the box shows it.
  Form();
  QCheckBox* box = W<QCheckBox>("chkRight");
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(ReadSetting("RigthMenuRelated"), 1);
  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(ReadSetting("RigthMenuRelated"), 0);
  // The next start follows the stored setting.
  Form();
  // Looked up again, since `box` belonged to the window that Form() has just replaced.
  EXPECT_FALSE(W<QCheckBox>("chkRight")->isChecked());
  EXPECT_EQ(ReadSetting("RigthMenuRelated"), 0);
  W<QToolButton>("btnRestore")->click();
  ASSERT_EQ(m_messages.records.size(), 1u);
  EXPECT_EQ(m_messages.records[0].kind, MessageKind::Information);
  EXPECT_EQ(m_messages.records[0].caption, m_form->GetCaptionText());
  EXPECT_EQ(m_messages.records[0].text, Qs("恭喜! 注册表恢复成功,请重新打开资源管理器!"));
}

TEST_F(MainWindowTest, LinksOpenTheSiteAndTheDownloadPage) {
  UrlRecorder recorder;
  // Takes over the http scheme, so openUrl calls the recorder instead of starting a browser.
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "Open");
  TForm1& form = Form();
  form.img1Click();
  form.Label11Click();
  form.lbl1Click();
  // Qt does not own the handler object, so it is removed before `recorder` goes out of scope.
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  // The picture and the label lead to the same address, so it is recorded twice before the
  // download page.
  EXPECT_EQ(recorder.urls, (std::vector<QString>{Qs("http://tamberlin.test"), Qs("http://tamberlin.test"),
                                                 Qs("http://tamberlin.test/showsoft.asp?id=96")}));
  // The whole address, in its 147 x 14 place at 14 pixels, not cut.
  QLabel* site = W<QLabel>("Label11");
  EXPECT_EQ(site->text(), Qs("http://tamberlin.test"));
  EXPECT_EQ(site->geometry(), QRect(32, 164, 147, 14));
  EXPECT_EQ(site->font().pixelSize(), 14);
  EXPECT_LE(site->fontMetrics().horizontalAdvance(site->text()), 147);
  EXPECT_EQ(Text("lbl14"), Qs("版本: V3.7.630"));
}

}  // namespace
}  // namespace velloran::ui

#include "main_window_test.moc"
