// velloran-window-bench: measurements of the real window (offscreen or under Xvfb) and the
// screenshots of the README.
//   screenshot DIR        writes DIR/main-window.png and DIR/about-page.png
//   list N                appends N entries to lstFiles, scrolls to the end; time and peak memory
//   startup RUNS          cold start to the first painted window, median of RUNS child processes
#include <QApplication>
#include <QDir>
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

#include "ui/cp_text.h"
#include "ui/list_box.h"
#include "ui/main_window.h"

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

int Screenshot(const QString& dir) {
  QDir().mkpath(dir);
  TForm1 form;
  form.findChild<QLineEdit*>(QStringLiteral("edFolder"))->setText(QStringLiteral("/home/lin/照片"));
  for (const char* path : {"/home/lin/照片/2026-春节/IMG_0001.jpg", "/home/lin/照片/2026-春节/IMG_0002.jpg",
                           "/home/lin/照片/2026-春节/家人合影.jpg"})
    form.OnCopyData(0, velloran::ui::ToCp(QString::fromUtf8(path)));
  form.OnCopyData(1, velloran::ui::ToCp(QStringLiteral("/home/lin/照片/2026-春节")));
  ShowActive(form);
  if (!form.grab().save(dir + QStringLiteral("/main-window.png"))) return 1;
  form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(1);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  if (!form.grab().save(dir + QStringLiteral("/about-page.png"))) return 1;
  std::printf("wrote %s/main-window.png and %s/about-page.png\n", qPrintable(dir), qPrintable(dir));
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
  QApplication::processEvents();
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
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velloran"));
  velloran::ui::ApplyChineseInterface();
  const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  const QString arg = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (command == QStringLiteral("screenshot")) return Screenshot(arg.isEmpty() ? QStringLiteral("docs") : arg);
  if (command == QStringLiteral("list")) return List(arg.isEmpty() ? 1000000 : arg.toInt());
  if (command == QStringLiteral("startup"))
    return Startup(QString::fromLocal8Bit(argv[0]), arg.isEmpty() ? 15 : arg.toInt());
  if (command == QStringLiteral("startup-child")) return StartupChild(false);
  if (command == QStringLiteral("startup-plain")) return StartupChild(true);
  std::fprintf(stderr, "usage: velloran-window-bench screenshot DIR | list N | startup RUNS\n");
  return 2;
}
