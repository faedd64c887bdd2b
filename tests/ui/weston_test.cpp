// The program under a real Wayland compositor: a headless Weston (pixman renderer, no display
// hardware). The first start maps its window at the design size; a second start, given an
// activation token as a launcher would, hands its path to it. Skipped, saying why, where Weston or
// Qt's Wayland plugin cannot be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLibraryInfo>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/temp_dir.h"
#include "tests/ui/velloran_process.h"

extern char** environ;

namespace velloran::test {
namespace {

using namespace std::chrono_literals;

// A headless Weston on its own socket in the test's runtime folder; ended with the fixture.
class Weston {
 public:
  explicit Weston(const std::string& logPath) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
      m_why = "XDG_RUNTIME_DIR is not set";
      return;
    }
    m_socket = "velloran-weston-" + std::to_string(getpid());
    const std::string socketPath = std::string(runtime) + "/" + m_socket;
    std::vector<std::string> args = {"weston", "--backend=headless-backend.so", "--use-pixman",
                                     "--socket=" + m_socket, "--idle-time=0", "--log=" + logPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Weston must not connect to a compositor or X server of the machine it runs on.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("WAYLAND_DISPLAY=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&m_pid, "weston", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      m_pid = -1;
      m_why = "weston is not installed (Debian package weston)";
      return;
    }
    // Ready once its socket exists; a Weston that ends first cannot run here.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, runtime, IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (access(socketPath.c_str(), F_OK) != 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_why = "weston ended at start (see " + logPath + ")";
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        m_why = "weston made no socket within 15 s";
        break;
      }
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buf[4096];
        while (read(watch, buf, sizeof buf) > 0) {
        }
      }
    }
    close(watch);
  }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;
  ~Weston() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }

  // Empty when it runs; otherwise why it does not.
  const std::string& Why() const { return m_why; }
  const std::string& Socket() const { return m_socket; }

 private:
  pid_t m_pid = -1;
  std::string m_socket;
  std::string m_why;
};

// The dump's last line: "window <width> <height> <mapped>".
std::string WindowLine(const std::string& dumpPath) {
  std::ifstream in(dumpPath, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::size_t at = bytes.rfind("window ");
  if (at == std::string::npos) return {};
  return bytes.substr(at, bytes.find('\n', at) - at);
}

TEST(WestonTest, WindowMapsAtItsSizeAndASecondStartsPathLandsInIt) {
  const std::filesystem::path plugin =
      std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms" /
      "libqwayland-generic.so";
  if (!std::filesystem::exists(plugin)) GTEST_SKIP() << "Qt's Wayland plugin is not installed (qt6-wayland)";
  TempDir dir;
  Weston weston(dir / "weston.log");
  if (!weston.Why().empty()) GTEST_SKIP() << "no headless Weston: " << weston.Why();

  const std::vector<std::string> wayland = {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + weston.Socket(),
                                            "DISPLAY="};
  DumpWatch dump(dir.Path());
  std::vector<std::string> firstEnv = wayland;
  firstEnv.push_back(dump.EnvEntry());
  Process first({}, firstEnv, dir / "first.err");
  ASSERT_TRUE(dump.WaitUntil([](const InstanceLists&) { return true; }).has_value())
      << "the first start wrote no lists: " << ReadAll(dir / "first.err");

  const std::string photo = dir.Write("春节 照片.jpg");
  std::vector<std::string> secondEnv = wayland;
  secondEnv.push_back("XDG_ACTIVATION_TOKEN=velloran-test-token");
  Process second({photo}, secondEnv, dir / "second.err");
  const auto status = second.Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadAll(dir / "second.err");
  const auto lists = dump.WaitUntil([&](const InstanceLists& l) { return l.files.size() == 1; });
  ASSERT_TRUE(lists.has_value());
  // The list holds the path in the code page.
  EXPECT_EQ(lists->files, std::vector<std::string>{CodePageFromFsName(photo).value_or("?")});
  EXPECT_EQ(lists->fileCounter, "1");
  // Written when the path landed: by then the compositor has mapped the window, at 567 x 609.
  EXPECT_EQ(WindowLine(dump.Path()), "window 567 609 1");
  EXPECT_EQ(ReadAll(dir / "first.err").find("Could not"), std::string::npos) << ReadAll(dir / "first.err");
}

}  // namespace
}  // namespace velloran::test
