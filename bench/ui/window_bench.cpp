// velloran-window-bench: measurements of the real window (offscreen or under Xvfb) and the
// screenshots of the README.
//   screenshot DIR        writes DIR/main-window.png, DIR/about-page.png and DIR/file-dialog.png
//   list N                appends N entries to lstFiles, scrolls to the end; time and peak memory
//   startup RUNS          cold start to the first painted window, median of RUNS child processes
//   search ROOT [TYPES]   a search through the window against the headless search in the same run
//   window-search ROOT TYPES [--input] [--shot PNG]   only the window's search, timed until it has
//                         ended and every row is shown; prints "files=N dirs=M seconds=S peak_mib=P".
//                         With --input a key press and a click reach the file list every 20 ms of
//                         the search; prints the times until each was handled and painted. With
//                         --shot the filled window, scrolled to its middle rows, goes to PNG.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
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
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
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

double Median(std::vector<double> v);

// Input that reaches the file list while a search fills it: a thread posts, every 20 ms, a Down
// key to the list or a click on its sixth row (as the window system's events arrive, into the
// queue the search's pump empties). Each is timed from its posting until the list has handled it,
// and until the list's next paint, once the list shows the row clicked.
class InputProbe final : public QObject {
 public:
  explicit InputProbe(TListBox* list) : m_list(list) {
    // The events' devices are made here, in the window's thread, before the thread uses them.
    (void)QPointingDevice::primaryPointingDevice();
    (void)QInputDevice::primaryKeyboard();
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    m_thread = std::thread([this] {
      for (int i = 0; !m_stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
          const std::lock_guard<std::mutex> lock(m_mutex);
          m_posted.push_back(std::chrono::steady_clock::now());
        }
        if (i % 2 == 0) {
          QCoreApplication::postEvent(m_list, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
        } else {
          const QPointF at(5, 5 * 12 + 5);
          QCoreApplication::postEvent(m_list->viewport(), new QMouseEvent(QEvent::MouseButtonPress, at, at, Qt::LeftButton,
                                                                          Qt::LeftButton, Qt::NoModifier));
          QCoreApplication::postEvent(m_list->viewport(), new QMouseEvent(QEvent::MouseButtonRelease, at, at,
                                                                          Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        }
      }
    });
  }
  ~InputProbe() override { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void Report() const {
    auto print = [](const char* what, std::vector<double> ms) {
      if (ms.empty()) return;
      std::sort(ms.begin(), ms.end());
      std::printf("input: %zu %s, median %.1f ms, 99th %.1f ms, max %.1f ms\n", ms.size(), what, Median(ms),
                  ms[ms.size() * 99 / 100], ms.back());
    };
    print("handled", m_handledMs);
    print("painted", m_paintedMs);
  }

 private:
  static double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  }
  bool eventFilter(QObject* target, QEvent* event) override {
    const bool input = (target == m_list && event->type() == QEvent::KeyPress) ||
                       (target == m_list->viewport() && event->type() == QEvent::MouseButtonPress);
    const bool paint = target == m_list->viewport() && event->type() == QEvent::Paint;
    if (m_inside || (!input && !paint) || (paint && m_unpainted.empty())) return false;
    // Handles the event here, so the time taken includes its handling.
    m_inside = true;
    target->event(event);
    m_inside = false;
    if (input) {
      std::chrono::steady_clock::time_point posted;
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        posted = m_posted.front();
        m_posted.pop_front();
      }
      // Before the list shows the clicked row, neither event changes anything there is to paint.
      if (m_list->model()->rowCount() > 5) {
        m_handledMs.push_back(Since(posted));
        m_unpainted.push_back(posted);
      }
    } else {
      for (const auto posted : m_unpainted) m_paintedMs.push_back(Since(posted));
      m_unpainted.clear();
    }
    return true;
  }

  TListBox* m_list;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::deque<std::chrono::steady_clock::time_point> m_posted;
  std::vector<std::chrono::steady_clock::time_point> m_unpainted;
  std::vector<double> m_handledMs, m_paintedMs;
  bool m_inside = false;
};

int WindowSearch(const QString& root, const QString& types, bool input, const QString& shot) {
  TForm1 form;
  PrepareSearch(form, root, types);
  auto* files = form.findChild<TListBox*>(QStringLiteral("lstFiles"));
  auto* dirs = form.findChild<TListBox*>(QStringLiteral("lstDirs"));
  std::optional<InputProbe> probe;
  if (input) probe.emplace(files);
  QElapsedTimer timer;
  timer.start();
  form.cbSearchClick();
  const double searched = timer.nsecsElapsed() / 1e9;
  if (probe) probe->Stop();
  // Every row shown: the views know all of them, and the file list has painted.
  while (files->model()->rowCount() < files->Entries().Count() || dirs->model()->rowCount() < dirs->Entries().Count())
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  files->repaint();
  QApplication::processEvents();
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::fprintf(stderr, "search %.4f s, then shown and painted at %.4f s\n", searched, seconds);
  if (probe) {
    QApplication::processEvents();
    probe->Report();
  }
  std::printf("files=%d dirs=%d seconds=%.4f peak_mib=%.1f\n", files->Entries().Count(), dirs->Entries().Count(),
              seconds, PeakMemoryKiB() / 1024.0);
  if (!shot.isEmpty()) {
    const int middle = files->Entries().Count() / 2;
    files->setFocus();
    files->setCurrentIndex(files->model()->index(middle + 2, 0));
    files->selectionModel()->select(QItemSelection(files->model()->index(middle, 0), files->model()->index(middle + 4, 0)),
                                    QItemSelectionModel::Select);
    files->scrollTo(files->model()->index(middle, 0), QAbstractItemView::PositionAtTop);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!form.grab().save(shot)) return 1;
  }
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
  if (command == QStringLiteral("window-search") && argc > 3) {
    bool input = false;
    QString shot;
    for (int i = 4; i < argc; ++i) {
      if (std::string(argv[i]) == "--input") input = true;
      if (std::string(argv[i]) == "--shot" && i + 1 < argc) shot = QString::fromLocal8Bit(argv[++i]);
    }
    return WindowSearch(arg, QString::fromLocal8Bit(argv[3]), input, shot);
  }
  if (command == QStringLiteral("startup-child")) return StartupChild(false);
  if (command == QStringLiteral("startup-plain")) return StartupChild(true);
  std::fprintf(stderr,
               "usage: velloran-window-bench screenshot DIR | list N | startup RUNS | search ROOT [TYPES]\n");
  return 2;
}
