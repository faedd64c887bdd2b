// The program as real processes on the offscreen platform: first starts, second starts handing their
// path to the running instance, misbehaving peers on the channel, and a killed instance.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instance/instance.h"
#include "tests/socket_client.h"
#include "tests/temp_dir.h"
#include "tests/ui/velloran_process.h"

namespace velloran::test {
namespace {

using namespace std::chrono_literals;

// A second start that made a GUI would fail on this platform name and say so on its error stream.
const std::string kNoWindowPlatform = "QT_QPA_PLATFORM=no-window-for-a-second-start";
const std::string kOffscreen = "QT_QPA_PLATFORM=offscreen";

bool ExitedWithZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class HandoffTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> StartFirst(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.insert(env.end(), {dump.EnvEntry(), kOffscreen});
    auto p = std::make_unique<Process>(args, env);
    // The dump is first written once the instance listens.
    EXPECT_TRUE(dump.WaitUntil([](const InstanceLists&) { return true; }).has_value());
    return p;
  }
  // Runs a second start to its end: what it said on its error stream when it ended with 0 and made no
  // window (a window would fail on this platform name and say so).
  std::optional<std::string> RunSecond(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                       const std::string& workingFolder = {}) {
    const std::string errors = dir / "second.err";
    env.push_back(kNoWindowPlatform);
    Process p(args, env, errors, workingFolder);
    if (!ExitedWithZero(p.Wait(10s))) return std::nullopt;
    return ReadAll(errors);
  }
  // A second start that ended with 0 and said nothing.
  bool Second(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& workingFolder = {}) {
    const auto said = RunSecond(args, env, workingFolder);
    EXPECT_EQ(said, std::optional<std::string>(""));
    return said == std::optional<std::string>("");
  }
  // The lists as the instance wrote them last (empty when there is no dump).
  InstanceLists Lists() { return dump.Read().value_or(InstanceLists{}); }
  InstanceLists WaitForFiles(std::size_t count) {
    return dump.WaitUntil([&](const InstanceLists& l) { return l.files.size() >= count; }).value_or(InstanceLists{});
  }

  TempDir dir;
  DumpWatch dump{dir.Path()};
};

TEST_F(HandoffTest, FirstStartListsItsCommandLinePath) {
  struct Case {
    std::vector<std::string> args;
    InstanceLists lists;
  };
  const Case cases[] = {
      {{}, {{}, {}, "0", "0"}},
      {{"/photos/a.jpg"}, {{"/photos/a.jpg"}, {}, "1", "0"}},
      {{"-d", "/photos/2026"}, {{}, {"/photos/2026"}, "0", "1"}},
      {{"anything", "/d2", "/ignored"}, {{}, {"/d2"}, "0", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    auto first = StartFirst(c.args);
    EXPECT_EQ(Lists(), c.lists);
    first->Kill();
    std::remove(dump.Path().c_str());
  }
}

TEST_F(HandoffTest, FirstStartWithoutAWindowSystemEndsWithZero) {
  Process p({"/a"}, {"QT_QPA_PLATFORM=no-such-window-system"}, dir / "first.err");
  EXPECT_TRUE(ExitedWithZero(p.Wait(10s)));
  EXPECT_NE(ReadAll(dir / "first.err").find("Velloran: "), std::string::npos);
}

TEST_F(HandoffTest, SecondStartsHandOverAndEndWithoutAWindow) {
  auto first = StartFirst({});
  EXPECT_TRUE(Second({"/f/one.jpg"}));
  EXPECT_TRUE(Second({"-d", "/d/one"}));
  EXPECT_TRUE(Second({"not -d", "/d/two", "/ignored"}));
  EXPECT_TRUE(Second({}));  // comes to the front only
  EXPECT_TRUE(Second({"/f/one.jpg"}));
  // The sender waits for the answer, which comes after the append: the lists hold it already.
  const InstanceLists expected{{"/f/one.jpg", "/f/one.jpg"}, {"/d/one", "/d/two"}, "2", "2"};
  EXPECT_EQ(Lists(), expected);
  EXPECT_FALSE(first->Wait(0ms).has_value());  // still running
}

// Names with line breaks, quotes, a leading dash that looks like a Qt option, and characters that GBK
// lacks (GB18030 four-byte forms) arrive byte for byte, in the code page (a relative one joined to the
// sender's folder, here /).
TEST_F(HandoffTest, PathsArriveExactly) {
  auto first = StartFirst({});
  struct Case {
    std::string arg;       // as the file system spells it (UTF-8)
    std::string expected;  // the entry in the code page
  };
  const Case cases[] = {
      {"/tmp/two\nlines\r\n.jpg", "/tmp/two\nlines\r\n.jpg"},
      {"-platform", "/-platform"},
      {"/tmp/\"quoted\" 'name' with  spaces", "/tmp/\"quoted\" 'name' with  spaces"},
      {"/tmp/\xE7\x85\xA7\xE7\x89\x87.jpg", "/tmp/\xD5\xD5\xC6\xAC.jpg"},                    // 照片
      {"/tmp/\xF0\x9F\x98\x80-\xED\x95\x9C", "/tmp/\x94\x39\xFC\x36-\x83\x36\x84\x33"},  // 😀-한
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_TRUE(Second({c.arg}, {}, "/"));
    expected.push_back(c.expected);
  }
  EXPECT_EQ(Lists().files, expected);
}

TEST_F(HandoffTest, FiftyStartsInARowLandInOrder) {
  auto first = StartFirst({"/start"});
  std::vector<std::string> expected{"/start"};
  for (int i = 0; i < 50; ++i) {
    expected.push_back("/f/" + std::to_string(i));
    ASSERT_TRUE(Second({expected.back()})) << i;
  }
  EXPECT_EQ(Lists().files, expected);
  EXPECT_EQ(Lists().fileCounter, "51");
}

// The running instance has its own working folder: a relative path is made absolute by the sender,
// against the sender's folder, as typed (no link resolved, "." dropped, ".." kept).
TEST_F(HandoffTest, RelativePathsArriveAbsoluteAgainstTheSendersFolder) {
  auto first = StartFirst({});
  const std::string here = dir.Mkdir("photos");
  std::filesystem::create_directory_symlink(here, dir / "link");
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {{"a.jpg"}, here, here + "/a.jpg"},
      {{"./sub//b.jpg"}, here, here + "/sub/b.jpg"},
      {{"../photos/c.jpg"}, here, here + "/../photos/c.jpg"},
      {{"link/d.jpg"}, dir.Path(), dir.Path() + "/link/d.jpg"},
      {{"-d", "."}, here, here},
      {{"-d", "sub/"}, here, here + "/sub/"},
      {{"/already/absolute.jpg"}, here, "/already/absolute.jpg"},
  };
  std::vector<std::string> files, dirs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_TRUE(Second(c.args, {}, c.folder));
    (c.args.size() == 1 ? files : dirs).push_back(c.expected);
  }
  EXPECT_EQ(Lists().files, files);
  EXPECT_EQ(Lists().dirs, dirs);
}

// A runtime folder whose path is longer than a socket address can hold still carries the hand-off.
TEST_F(HandoffTest, LongRuntimeFolderStillHandsOff) {
  std::string runtime = dir.Path();
  while (runtime.size() < 120) runtime += "/a-long-folder-name";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime};
  auto first = StartFirst({"/first"}, env);
  EXPECT_TRUE(Second({"/second"}, env));
  EXPECT_EQ(Lists().files, (std::vector<std::string>{"/first", "/second"}));
}

// A path the channel cannot carry is reported once on the error stream and not sent; the start still
// ends with 0 and the lists keep what they had.
TEST_F(HandoffTest, PathTooLongForTheChannelIsReportedOnce) {
  auto first = StartFirst({"/first"});
  const auto said = RunSecond({"/" + std::string(64 * 1024, 'p')});
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 1);
  EXPECT_NE(said->find("Velloran: "), std::string::npos);
  EXPECT_NE(said->find("65537"), std::string::npos);  // the path's length in bytes
  EXPECT_TRUE(Second({"/after"}));
  EXPECT_EQ(Lists().files, (std::vector<std::string>{"/first", "/after"}));
}

// True once `folder` holds `name`, false when the deadline passes first.
bool WaitForEntry(const std::string& folder, const std::string& name, std::chrono::milliseconds within) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool found = false;
  while (!(found = std::filesystem::exists(folder + "/" + name))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) == 1) {
      char buf[4096];
      while (read(watch, buf, sizeof buf) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

// The shipped program has no test hook: with VELLORAN_TEST_DUMP set, its instances take hand-offs
// and never write the file.
TEST_F(HandoffTest, ShippedProgramWritesNoDump) {
  const std::string shipped = VelloranBinary(true);
  const std::string runtime = dir.Mkdir("runtime");  // of this test alone: no socket left by others
  chmod(runtime.c_str(), 0700);
  const std::string runtimeEntry = "XDG_RUNTIME_DIR=" + runtime;
  Process first({"/first"}, {dump.EnvEntry(), kOffscreen, runtimeEntry}, {}, {}, shipped);
  ASSERT_TRUE(WaitForEntry(runtime, "MutexPallix.sock", 20s));
  Process second({"/second"}, {dump.EnvEntry(), kNoWindowPlatform, runtimeEntry}, dir / "second.err", {}, shipped);
  EXPECT_TRUE(ExitedWithZero(second.Wait(10s)));
  EXPECT_EQ(ReadAll(dir / "second.err"), "");
  EXPECT_FALSE(first.Wait(0ms).has_value());  // still running: the second start handed over to it
  EXPECT_FALSE(std::filesystem::exists(dump.Path()));
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int ConnectToInstance() {
  return test::ConnectUnixSocket(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/MutexPallix.sock");
}

// A peer that sends nothing, garbage or a frame claiming 4 GiB neither blocks the instance nor grows
// it, and is hung up on soon.
TEST_F(HandoffTest, MisbehavingPeersAreDroppedWithoutBlocking) {
  auto first = StartFirst({});
  const long before = ResidentKiB(first->Pid());
  std::vector<int> peers;
  const std::string huge("\0\0\0\0\xFF\xFF\xFF\xFF", 8);
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectToInstance();
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) {
      ASSERT_EQ(write(fd, "garbage!garbage!", 16), 16);
    } else if (i % 3 == 2) {
      ASSERT_EQ(write(fd, huge.data(), huge.size()), 8);
      ASSERT_EQ(write(fd, "abc", 3), 3);
    }
    peers.push_back(fd);
  }
  // A real hand-off still lands while the silent peers hold their connections.
  EXPECT_TRUE(Second({"/after/peers"}));
  EXPECT_EQ(Lists().files, std::vector<std::string>{"/after/peers"});
  for (int fd : peers) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_LE(recv(fd, &c, 1, MSG_DONTWAIT), 0);  // hung up (or reset), never answered
    close(fd);
  }
  EXPECT_LT(ResidentKiB(first->Pid()) - before, 16 * 1024);
  EXPECT_TRUE(Second({"/after/drop"}));
  EXPECT_EQ(Lists().files.size(), 2u);
}

TEST_F(HandoffTest, KilledInstanceLeavesNoStaleLock) {
  auto first = StartFirst({"/one"});
  first->Kill();
  std::remove(dump.Path().c_str());
  auto next = StartFirst({"/two"});
  EXPECT_EQ(Lists().files, std::vector<std::string>{"/two"});
  EXPECT_TRUE(Second({"/three"}));
  EXPECT_EQ(Lists().files, (std::vector<std::string>{"/two", "/three"}));
}

// The next frame on an accepted connection, answered; nullopt when none came within 10 s.
std::optional<HandoffFrame> AnswerOneFrame(HandoffConnection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    switch (connection.Read()) {
      case HandoffConnection::Status::FrameReady: {
        HandoffFrame frame = connection.Frame();
        connection.Answer();
        return frame;
      }
      case HandoffConnection::Status::Closed: return std::nullopt;
      case HandoffConnection::Status::NeedMore: break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{connection.Fd(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
  }
}

// An instance that holds the lock but is slow to listen (a start under load) still gets the path:
// the second start keeps trying while the lock's holder lives. Here the test holds the lock and
// listens only once the second start has waited longer than a start used to be given.
TEST_F(HandoffTest, SecondStartWaitsForAnInstanceSlowToListen) {
  InstanceMutex lock = InstanceMutex::Create();
  ASSERT_EQ(lock.GetState(), InstanceMutex::State::Owned);
  Process second({"/late.jpg"}, {kNoWindowPlatform}, dir / "second.err");
  EXPECT_FALSE(second.Wait(3s).has_value());  // still trying
  HandoffListener listener;
  ASSERT_TRUE(listener.Listen(lock));
  pollfd p{listener.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  HandoffConnection connection(listener.Accept());
  const auto handoff = AnswerOneFrame(connection);
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ(handoff->kind, 0u);
  EXPECT_EQ(handoff->Text(), "/late.jpg");
  const auto front = AnswerOneFrame(connection);
  ASSERT_TRUE(front.has_value());
  EXPECT_TRUE(front->IsBringToFront());
  EXPECT_TRUE(ExitedWithZero(second.Wait(10s)));
  EXPECT_EQ(ReadAll(dir / "second.err"), "");
}

// A holder that never answers: once the second start gives up (shortened here) it says so, naming
// the path, instead of dropping it; it still ends with 0.
TEST_F(HandoffTest, PathThatCannotBeHandedOverIsReported) {
  InstanceMutex lock = InstanceMutex::Create();
  ASSERT_EQ(lock.GetState(), InstanceMutex::State::Owned);
  const auto said = RunSecond({"/lost.jpg"}, {"VELLORAN_TEST_HANDOFF_MS=300"});
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("Velloran: ", 0), 0u);
  EXPECT_NE(said->find("/lost.jpg"), std::string::npos);
}

// Two starts at the same moment: one becomes the instance, the other hands over (retrying while the
// first is still starting), and both paths stand in the one list.
TEST_F(HandoffTest, SimultaneousStartsMeetInOneInstance) {
  Process a({"/a"}, {dump.EnvEntry(), kOffscreen});
  Process b({"/b"}, {dump.EnvEntry(), kOffscreen});
  const auto lists = WaitForFiles(2);
  ASSERT_EQ(lists.files.size(), 2u);
  EXPECT_EQ(std::count(lists.files.begin(), lists.files.end(), "/a"), 1);
  EXPECT_EQ(std::count(lists.files.begin(), lists.files.end(), "/b"), 1);
  // The one that handed over ends with 0; the instance keeps running.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool aEnded = false, bEnded = false;
  while (!aEnded && !bEnded && std::chrono::steady_clock::now() < deadline) {
    aEnded = ExitedWithZero(a.Wait(20ms));
    bEnded = ExitedWithZero(b.Wait(20ms));
  }
  EXPECT_NE(aEnded, bEnded);
}

}  // namespace
}  // namespace velloran::test
