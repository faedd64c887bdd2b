// velloran-window-bench: measurements of the real window (offscreen or under Xvfb) and the
// screenshots of the README.
//   screenshot DIR        writes DIR/main-window.png, DIR/about-page.png and DIR/file-dialog.png
//   list N                appends N entries to lstFiles, scrolls to the end; time and peak memory
//   startup RUNS          cold start to the first painted window, median of RUNS child processes
//   search ROOT [TYPES]   a search through the window against the headless search in the same run
//   window-search ROOT TYPES   only the window's search; prints "files=N dirs=M seconds=S"
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QScrollBar>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/pump.h"
#include "ui/counter_label.h"
#include "ui/cp_text.h"
#include "ui/dialogs.h"
#include "ui/list_box.h"
#include "ui/main_window.h"
#include "worklist/file_search.h"

namespace {

using velloran::ui::TForm1;
using velloran::ui::TListBox;

long PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ShowActive(TForm1& form) {
  form.show();
  form.activateWindow();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Shows the window with the search folder and file types typed in, ready for cbSearchClick.
void PrepareSearch(TForm1& form, const QString& root, const QString& types) {
  ShowActive(form);
  form.findChild<QLineEdit*>(QStringLiteral("edFolder"))->setText(root);
  form.findChild<QLineEdit*>(QStringLiteral("edFileType"))->setText(types);
}

int Screenshot(const QString& dir) {
  QDir().mkpath(dir);
  TForm1 form;
  form.findChild<QLineEdit*>(QStringLiteral("edFolder"))->setText(QStringLiteral("/home/lin/照片"));
  for (const char* path : {"/home/lin/照片/2026-春节/IMG_0001.jpg", "/home/lin/照片/2026-春节/IMG_0002.jpg",
                           "/home/lin/照片/2026-春节/家人合影.jpg"})
    form.OnCopyData(0, velloran::ui::ToCp(QString::fromUtf8(path)));
  form.OnCopyData(1, velloran::ui::ToCp(QStringLiteral("/home/lin/照片/2026-春节")));
  for (const char* name : {"lstFiles", "lstDirs"}) form.findChild<TListBox*>(QString::fromLatin1(name))->Entries().FlushAppends();
  // Seven digits in every counter: each shows its number whole, however little room its row has.
  for (velloran::ui::TCounterLabel* counter : form.findChildren<velloran::ui::TCounterLabel*>())
    counter->SetCount(1234567);
  ShowActive(form);
  if (!form.grab().save(dir + QStringLiteral("/main-window.png"))) return 1;
  form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(1);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  if (!form.grab().save(dir + QStringLiteral("/about-page.png"))) return 1;

  // The add-files dialog in Chinese, over a folder of photos.
  QTemporaryDir photos;
  if (!photos.isValid()) return 1;
  const std::pair<const char*, int> shots[] = {{"IMG_0001.jpg", 2457600}, {"IMG_0002.jpg", 2621440},
                                                {"家人合影.jpg", 51200}, {"年夜饭.jpg", 1843200}, {"说明.txt", 300}};
  for (const auto& [name, size] : shots) {
    QFile file(photos.filePath(QString::fromUtf8(name)));
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) return 1;
  }
  QDir(photos.path()).mkdir(QStringLiteral("2026-春节"));
  const auto dialog = velloran::ui::MakeOpenFilesDialog(&form);
  bool loaded = false;
  if (auto* model = dialog->findChild<QFileSystemModel*>())
    QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog.get(), [&loaded] { loaded = true; });
  dialog->setDirectory(photos.path());
  dialog->resize(620, 400);
  dialog->show();
  // The folder is listed by a worker thread: wait (with a deadline) until it is loaded and drawn.
  QElapsedTimer waited;
  waited.start();
  while (!loaded && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  if (!dialog->grab().save(dir + QStringLiteral("/file-dialog.png"))) return 1;
  std::printf("wrote %s/main-window.png, %s/about-page.png and %s/file-dialog.png\n", qPrintable(dir),
              qPrintable(dir), qPrintable(dir));
  return 0;
}

std::string EntryPath(int i) {
  char path[64];
  std::snprintf(path, sizeof path, "/srv/photos/2026/album-%04d/IMG_%07d.jpg", i / 1000 % 10000,
                i % 10000000);
  return path;
}

int List(int n) {
  TForm1 form;
  ShowActive(form);
  auto* list = form.findChild<TListBox*>(QStringLiteral("lstFiles"));
  const long baseKiB = PeakMemoryKiB();
  QElapsedTimer timer;
  timer.start();
  auto& entries = list->Entries();
  for (int i = 0; i < n; ++i) entries.Append(EntryPath(i));
  const double appendMs = timer.nsecsElapsed() / 1e6;
  // The view learns of appends in batches: wait until it shows them all.
  while (list->model()->rowCount() < n) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  list->scrollToBottom();
  list->repaint();
  QApplication::processEvents();
  const double totalMs = timer.nsecsElapsed() / 1e6;
  const int last = list->verticalScrollBar()->value();
  const long windowPeakKiB = PeakMemoryKiB();
  // The headless reference: the same appends into the plain list of the core.
  velloran::PlainEntryList plain;
  QElapsedTimer plainTimer;
  plainTimer.start();
  for (int i = 0; i < n; ++i) plain.Append(EntryPath(i));
  const double plainMs = plainTimer.nsecsElapsed() / 1e6;
  std::printf("list: %d entries appended in %.1f ms, shown and scrolled to the end (row %d) at %.1f ms\n",
              n, appendMs, last, totalMs);
  std::printf("list: headless PlainEntryList appends %.1f ms; window/headless = %.2fx\n", plainMs,
              totalMs / plainMs);
  std::printf("list: peak memory of the process %.1f MB (%.1f MB before the appends)\n",
              windowPeakKiB / 1024.0, baseKiB / 1024.0);
  return 0;
}

// The child of `startup`: its parent passed the wall-clock time of the launch; the first paint of
// the window prints the time since then.
int StartupChild(bool plain) {
  const std::int64_t launched = std::strtoll(std::getenv("VELLORAN_LAUNCHED_US"), nullptr, 10);
  class Painted : public QObject {
   public:
    explicit Painted(std::int64_t launched) : m_launched(launched) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && !m_done) {
        m_done = true;
        std::printf("%.3f\n", (WallMicros() - m_launched) / 1000.0);
        std::fflush(stdout);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
      }
      return false;
    }

   private:
    std::int64_t m_launched;
    bool m_done = false;
  } painted(launched);
  if (plain) {
    QWidget window;
    window.resize(567, 609);
    window.installEventFilter(&painted);
    window.show();
    return QApplication::exec();
  }
  TForm1 form;
  form.installEventFilter(&painted);
  form.show();
  return QApplication::exec();
}

// The headless search: plain fields, no window, no pump.
class PlainSearchHost final : public velloran::SearchHost {
 public:
  PlainSearchHost(std::string folder, std::string types) : m_folder(std::move(folder)), m_types(std::move(types)) {}
  std::string FolderText() override { return m_folder; }
  std::string FileTypeText() override { return m_types; }
  bool SubfoldersChecked() override { return true; }
  bool SizeFilterChecked() override { return false; }
  bool DateFilterChecked() override { return false; }
  velloran::FolderSettings ReadFolderSettings() override { return {0, "0", "1000", 0, 0}; }
  velloran::EntryList& Files() override { return m_files; }
  velloran::EntryList& Dirs() override { return m_dirs; }
  bool StopSearch() override { return m_stop; }
  void SetStopSearch(bool value) override { m_stop = value; }
  void ShowFileCount(int) override {}
  void ShowDirCount(int) override {}
  int ListWidth(velloran::SearchList) override { return 265; }
  int TextWidth(velloran::SearchList, const std::string& text) override {
    return static_cast<int>(text.size()) * 6;
  }
  void SetHorizontalExtent(velloran::SearchList, int) override {}
  void SetSearching(bool) override {}
  void ShowMessage(const std::string&) override {}
  velloran::PlainEntryList m_files, m_dirs;

 private:
  std::string m_folder, m_types;
  bool m_stop = false;
};

int Search(const QString& root, const QString& types) {
  const std::string cpRoot = velloran::ui::ToCp(root), cpTypes = velloran::ui::ToCp(types);
  auto headless = [&] {
    PlainSearchHost host(cpRoot, cpTypes);
    QElapsedTimer timer;
    timer.start();
    velloran::RunSearch(host);
    const double ms = timer.nsecsElapsed() / 1e6;
    std::printf("search: headless %d files, %d folders in %.1f ms\n", host.m_files.Count(),
                host.m_dirs.Count(), ms);
    return ms;
  };
  const double first = headless();  // also warms the file system's caches
  TForm1 form;
  PrepareSearch(form, root, types);
  QElapsedTimer timer;
  timer.start();
  form.cbSearchClick();
  QApplication::processEvents();
  const double windowMs = timer.nsecsElapsed() / 1e6;
  const auto* files = form.findChild<TListBox*>(QStringLiteral("lstFiles"));
  const auto* dirs = form.findChild<TListBox*>(QStringLiteral("lstDirs"));
  std::printf("search: window %d files, %d folders in %.1f ms (shown and painted)\n",
              const_cast<TListBox*>(files)->Entries().Count(), const_cast<TListBox*>(dirs)->Entries().Count(),
              windowMs);
  // The same window search without the pump: the share of the search that pumping costs.
  velloran::SetMessagePump({});
  timer.restart();
  form.cbSearchClick();
  QApplication::processEvents();
  std::printf("search: window without pumping %.1f ms\n", timer.nsecsElapsed() / 1e6);
  const double second = headless();
  const double reference = std::min(first, second);
  std::printf("search: window/headless = %.2fx\n", windowMs / reference);
  return 0;
}

int WindowSearch(const QString& root, const QString& types) {
  TForm1 form;
  PrepareSearch(form, root, types);
  QElapsedTimer timer;
  timer.start();
  form.cbSearchClick();
  const double searched = timer.nsecsElapsed() / 1e9;
  QApplication::processEvents();
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::fprintf(stderr, "search %.4f s, then shown and painted at %.4f s\n", searched, seconds);
  std::printf("files=%d dirs=%d seconds=%.4f\n",
              form.findChild<TListBox*>(QStringLiteral("lstFiles"))->Entries().Count(),
              form.findChild<TListBox*>(QStringLiteral("lstDirs"))->Entries().Count(), seconds);
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Startup(const QString& self, int runs) {
  auto measure = [&](const QString& mode) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      QProcess child;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VELLORAN_LAUNCHED_US"), QString::number(WallMicros()));
      child.setProcessEnvironment(env);
      child.start(self, {mode});
      child.waitForFinished(20000);
      bool ok = false;
      const double ms = QString::fromLatin1(child.readAllStandardOutput()).trimmed().toDouble(&ok);
      if (ok) times.push_back(ms);
    }
    return Median(times);
  };
  const double window = measure(QStringLiteral("startup-child"));
  const double plain = measure(QStringLiteral("startup-plain"));
  std::printf("startup: median of %d cold starts to the first painted window: %.1f ms\n", runs, window);
  std::printf("startup: an empty Qt window of the same size: %.1f ms; ratio %.2fx\n", plain,
              plain > 0 ? window / plain : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The window's start-up step writes the context-menu setting and the desktop's menu files: keep
  // them in a folder of this run, never in the user's own.
  QTemporaryDir xdg;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    const QString folder = xdg.path() + QLatin1Char('/') + QString::fromLatin1(name);
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv(name, folder.toLocal8Bit());
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velloran"));
  velloran::ui::ApplyChineseInterface();
  const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  const QString arg = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (command == QStringLiteral("screenshot")) return Screenshot(arg.isEmpty() ? QStringLiteral("docs") : arg);
  if (command == QStringLiteral("list")) return List(arg.isEmpty() ? 1000000 : arg.toInt());
  if (command == QStringLiteral("startup"))
    return Startup(QString::fromLocal8Bit(argv[0]), arg.isEmpty() ? 15 : arg.toInt());
  if (command == QStringLiteral("search"))
    return Search(arg, argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("*.jpg"));
  if (command == QStringLiteral("window-search") && argc > 3)
    return WindowSearch(arg, QString::fromLocal8Bit(argv[3]));
  if (command == QStringLiteral("startup-child")) return StartupChild(false);
  if (command == QStringLiteral("startup-plain")) return StartupChild(true);
  std::fprintf(stderr,
               "usage: velloran-window-bench screenshot DIR | list N | startup RUNS | search ROOT [TYPES]\n");
  return 2;
}
