// Program entry: the single-instance lock, the hand-off of a second start's path to the running
// instance, and the first start's window and event loop. Every path out ends with exit code 0 (but
// for --undo, which tells whether everything was undone).
//
// Command line (only the count is examined, but for "--undo" alone, which undoes the last run without a
// window): none = plain start; exactly one = a file (argument 1,
// kind 0, lstFiles); two or more = a directory given by argument 2 (kind 1, lstDirs), whatever
// argument 1 says. Qt is not given the arguments, so a path that looks like a Qt option stays a path.
// A second start hands over a relative path made absolute against its own working folder.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "engine/run_journal.h"
#include "platform/codepage.h"
#include "platform/instance/instance.h"
#include "ui/activation.h"
#include "ui/cp_text.h"
#include "ui/instance_server.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

#ifdef VELLORAN_TEST_BUILD
#include "tests/app/list_dump.h"
#endif

namespace velloran {
namespace {

const char* const kTitle = "Velloran";

// The running instance has a working folder of its own: a relative path is joined to ours, without
// resolving links (each of its parts is still to be read as the user typed it). Only "." parts are
// dropped; ".." stays, because after a link it does not mean the lexical parent.
std::optional<std::string> AbsoluteFromHere(const std::string& arg) {
  if (arg.empty() || arg[0] == '/') return arg;
  std::string here;
  for (std::size_t size = 4096; here.empty(); size *= 2) {
    std::string buffer(size, '\0');
    if (getcwd(buffer.data(), buffer.size())) {
      here = buffer.c_str();
    } else if (errno != ERANGE || size > (1u << 20)) {
      return std::nullopt;
    }
  }
  std::string out = here == "/" ? std::string() : here;
  for (std::size_t pos = 0; pos <= arg.size();) {
    std::size_t end = arg.find('/', pos);
    if (end == std::string::npos) end = arg.size();
    const std::string part = arg.substr(pos, end - pos);
    if (!part.empty() && part != ".") out += "/" + part;
    pos = end + 1;
  }
  // A trailing slash stays (it asks for a folder); "." in "/" is "/".
  if (out.empty() || arg.back() == '/') out += "/";
  return out;
}

// The hand-off needs the path in the code page; an argument that is not valid text in the file
// system's encoding cannot be listed (it would be mangled) and is left out.
std::optional<ui::CommandLineEntry> EntryFromArguments(int argc, char** argv, bool absolute = false) {
  const int count = argc - 1;
  if (count <= 0) return std::nullopt;
  const unsigned kind = count == 1 ? 0 : 1;
  std::optional<std::string> arg = count == 1 ? argv[1] : argv[2];
  if (absolute) arg = AbsoluteFromHere(*arg);
  if (!arg) {
    std::fprintf(stderr, "%s: %s\n", kTitle, "无法确定当前文件夹，相对路径未交给正在运行的窗口。");
    return std::nullopt;
  }
  auto path = CodePageFromFsName(*arg);
  if (!path) return std::nullopt;
  return ui::CommandLineEntry{kind, *path};
}

// The application's standard exception display: a critical box captioned with the application
// title, or the error stream when no window system could be reached.
void ShowException(const char* what) {
  if (QApplication::instance()) {
    ui::ShowException(ui::FromCp(what));
  } else {
    std::fprintf(stderr, "%s: %s\n", kTitle, what);
  }
}

// An exception leaving an event handler goes to the standard display; the program goes on.
class Application final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ShowException(e.what());
    } catch (...) {
      ShowException("unknown exception");
    }
    return false;
  }
};

// Qt ends the process on a fatal error (for instance when no display can be reached); the program's
// exit code stays 0 all the same.
QtMessageHandler g_previousHandler = nullptr;

void EndOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previousHandler) {
      g_previousHandler(type, context, message);
    } else {
      std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
    return;
  }
  std::fprintf(stderr, "%s: %s\n", kTitle, qPrintable(message));
  std::fflush(stderr);
  std::_Exit(0);
}

enum class SecondStart { Done, BecameFirst };

// How long a second start keeps trying while the holder of the lock lives: a first start under load
// (several starts at once from a file manager's multi-selection) can take seconds to listen.
std::chrono::milliseconds HandOffPatience() {
#ifdef VELLORAN_TEST_BUILD
  if (const char* ms = std::getenv("VELLORAN_TEST_HANDOFF_MS"); ms && *ms) return std::chrono::milliseconds(std::atol(ms));
#endif
  return std::chrono::seconds(30);
}

// The Qt application with the program's name and its Chinese interface; Qt sees no arguments of
// ours. A fatal Qt error (no display) ends the process with exit code 0.
std::unique_ptr<Application> StartQt() {
  static int qtArgc = 1;
  static char name[] = "velloran";
  static char* qtArgv[] = {name, nullptr};
  g_previousHandler = qInstallMessageHandler(EndOnFatal);
  auto app = std::make_unique<Application>(qtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromLatin1(kTitle));
  ui::ApplyChineseInterface();
  return app;
}

// A path that could not be handed over is never dropped without a word: the error stream, then a
// message box where a window system can be reached (none reached ends the process quietly, the
// error stream having said it).
void ReportLostHandOff(const std::string& path) {
  const auto shown = FsNameFromCodePage(path).value_or(path);
  std::fprintf(stderr, "%s: 正在运行的窗口没有回应，“%s”未能加入列表，请稍后再试。\n", kTitle, shown.c_str());
  std::fflush(stderr);
  const auto app = StartQt();
  ui::ShowMessage(nullptr, QString::fromUtf8("正在运行的窗口没有回应，“") + ui::FromCp(path) +
                               QString::fromUtf8("”未能加入列表，请稍后再试。"));
}

// Hands the path to the running instance and asks it to come to the front. The instance may still
// be starting (no socket yet), or may hang up before handling the frame (it drops its oldest
// connection when many are open): the sender tries again while the lock's holder lives, for up to
// HandOffPatience(). If the holder ends meanwhile, this start takes the lock and becomes the first,
// so the path is not lost; a path still not handed over at the end is reported. A path longer than
// a frame can carry is reported once and not sent; the instance still comes to the front.
SecondStart HandOff(InstanceMutex& mutex, const std::optional<ui::CommandLineEntry>& entry) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + HandOffPatience();
  const bool tooLong = entry && entry->path.size() + 1 > kMaxFrameBytes;
  if (tooLong) {
    std::fprintf(stderr, "%s: 路径长 %zu 字节，超过交接上限 %u 字节，未交给正在运行的窗口。\n", kTitle,
                 entry->path.size(), kMaxFrameBytes - 1);
  }
  bool handedOver = !entry || tooLong;
  auto lost = [&] {
    if (!handedOver) ReportLostHandOff(entry->path);
    return SecondStart::Done;
  };
  // Compositors with focus-stealing prevention raise the running window only for this start's token.
  std::string token = ui::StartupActivationToken();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    HandoffSender sender;
    const SendResult connected =
        sender.Connect(mutex, std::max(left, std::chrono::milliseconds(0)), [&mutex] { return !mutex.Retry(); });
    if (connected != SendResult::Delivered) {
      if (mutex.GetState() == InstanceMutex::State::Owned)
        return handedOver && !tooLong ? SecondStart::Done : SecondStart::BecameFirst;
      return lost();
    }
    if (!handedOver) handedOver = sender.SendHandoff(entry->kind, entry->path);
    if (handedOver) {
      if (sender.SendBringToFront(token)) return SecondStart::Done;
      token.clear();  // an older running instance hangs up on a token: ask once more without one
    }
    if (Clock::now() >= deadline) return lost();
  }
}

void RunFirstInstance(InstanceMutex& mutex, const std::optional<ui::CommandLineEntry>& entry) {
  const auto app = StartQt();

  try {
    ui::TForm1 window(entry);
    window.show();
    // Once the window is up: a run that was cut off last time is offered for undo.
    QTimer::singleShot(0, &window, [&window] { window.OfferUndoOfInterruptedRun(); });

    // The channel opens once the window exists, so a hand-off always finds somewhere to land.
    std::unique_ptr<ui::InstanceServer> server;
    if (mutex.GetState() == InstanceMutex::State::Owned) {
      auto listener = std::make_unique<HandoffListener>();
      if (listener->Listen(mutex)) {
        ui::InstanceServer::Target target{
            [&window](unsigned kind, const std::string& text) { window.OnCopyData(kind, text); },
            [&window](const std::string& token) { window.BringToFront(token); }};
#ifdef VELLORAN_TEST_BUILD
        test::DumpListsAfterHandoffs(window, target);
#endif
        server = std::make_unique<ui::InstanceServer>(std::move(listener), std::move(target));
      }
    }
#ifdef VELLORAN_TEST_BUILD
    test::WriteListDump(window);
#endif
    QApplication::exec();
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("unknown exception");
  }
}

std::string Terminal(const std::string& cp) { return Utf8FromCodePage(cp).value_or(cp); }

// velloran --undo: the last run undone without a window. One line per entry that could not be
// undone, then a summary; exit code 0 only when everything was undone.
int UndoFromTerminal() {
  const UndoReport report = UndoLastRun();
  if (report.refused) {
    std::fprintf(stderr, "%s: %s\n", kTitle, Terminal(report.message).c_str());
    return 1;
  }
  for (const UndoProblem& p : report.problems)
    std::printf("%s: %s\n", Terminal(p.path).c_str(), Terminal(UndoReasonText(p.reason)).c_str());
  std::printf("已撤销 %zu 项，共 %zu 项；%zu 项未能撤销。\n", report.undone, report.entries,
              report.entries - report.undone);
  return report.AllUndone() ? 0 : 1;
}

int Main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--undo") return UndoFromTerminal();
  const auto entry = EntryFromArguments(argc, argv);
  InstanceMutex mutex = InstanceMutex::Create("MutexPallix");
  if (mutex.AlreadyExists() && HandOff(mutex, EntryFromArguments(argc, argv, true)) == SecondStart::Done) return 0;
  // Without a usable runtime folder the lock cannot be had: run alone rather than not at all.
  RunFirstInstance(mutex, entry);
  return 0;
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  try {
    return velloran::Main(argc, argv);
  } catch (const std::exception& e) {
    velloran::ShowException(e.what());
  } catch (...) {
    velloran::ShowException("unknown exception");
  }
  return 0;
}
