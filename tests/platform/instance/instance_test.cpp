/*
 * Checks that a named lock has one holder at a time, that its files live in a folder private to
 * the user, and that a later opener can pass text to the holder over a Unix socket there. The
 * fixture takes the lock before each test body, since a listener opens only for the lock's owner.
 * In the hand-off tests a thread or a raw socket plays the second instance, while the test body
 * accepts the connection, reads a frame and checks it. The folder tests change environment
 * variables, which the whole process shares, so each change is undone at the end of its scope.
 */
#include "platform/instance/instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/socket_client.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using namespace std::chrono_literals;

// Runs the receiving side until one frame is ready on a connection (or the deadline passes).
struct Receiver {
  HandoffListener listener;
  // Stays set between calls, so several frames can be read from one connection. While it is set no
  // other connection is accepted: a test that expects a new peer resets it first.
  std::unique_ptr<HandoffConnection> conn;

  // Waits for a connection and a complete frame; Closed or NeedMore when none came in time.
  HandoffConnection::Status NextFrame(std::chrono::milliseconds within = 5s) {
    // One deadline covers both the accept and the reads. The polls below wait 10 ms at most, so
    // the loop comes back to check it even when the peer sends nothing.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!conn) {
        pollfd p{listener.Fd(), POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        const int fd = listener.Accept();
        if (fd < 0) continue;
        conn = std::make_unique<HandoffConnection>(fd);
      }
      pollfd p{conn->Fd(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const auto status = conn->Read();
      // Part of a frame is no result yet, so the loop polls again for the rest. A full frame or a
      // closed connection goes back to the caller at once.
      if (status != HandoffConnection::Status::NeedMore) return status;
    }
    return HandoffConnection::Status::NeedMore;
  }
};

// Connects without HandoffSender, so that a test can put any bytes on the wire, malformed ones
// included. The caller checks the descriptor and closes it.
int ConnectRaw(const InstanceMutex& mutex) {
  return test::ConnectUnixSocket(mutex.Folder() + "/" + mutex.Name() + ".sock");
}

class InstanceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on the lock
  // being held.
  void SetUp() override { ASSERT_EQ(mutex.GetState(), InstanceMutex::State::Owned); }
  InstanceMutex mutex = InstanceMutex::Create("MutexPallix");
};

TEST_F(InstanceTest, SecondOpenerFindsTheMutexTakenUntilTheHolderEnds) {
  // Held by pointer so that the test can end the holder while the second opener is still alive.
  auto first = std::make_unique<InstanceMutex>(InstanceMutex::Create("OtherMutex"));
  ASSERT_EQ(first->GetState(), InstanceMutex::State::Owned);
  InstanceMutex second = InstanceMutex::Create("OtherMutex");
  EXPECT_TRUE(second.AlreadyExists());
  // Retry is asked twice on the same object: it fails while the first holder lives, and once that
  // has gone it takes the lock and moves the state to Owned.
  EXPECT_FALSE(second.Retry());
  first.reset();  // the kernel frees a flock with its last descriptor, as on a kill
  EXPECT_TRUE(second.Retry());
  EXPECT_EQ(second.GetState(), InstanceMutex::State::Owned);
}

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) m_old = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty optional means the variable was not set, so it is removed again. A variable that was
  // set to an empty string comes back as an empty string.
  ~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

std::string HostName() {
  // The buffer is zeroed and its last byte is held back from gethostname, so a name cut short
  // still ends in a zero byte.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST_F(InstanceTest, RuntimeFolderIsPrivateAndOurs) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(xdg, nullptr);
  EXPECT_EQ(RuntimeFolder(), std::string(xdg));
  EXPECT_EQ(mutex.Folder(), std::string(xdg));

  // Without a private XDG_RUNTIME_DIR the folder is made in the user's cache folder, where no other
  // user can make it first; a runtime folder that others may enter is not used, nor changed.
  test::TempDir loose, cache;
  chmod(loose.Path().c_str(), 0755);
  // Neither level of deep/cache exists yet, so the fallback has to make the parent folders too.
  // The temporary string may end with this statement because setenv copies the value.
  ScopedEnv cacheHome("XDG_CACHE_HOME", (cache / "deep/cache").c_str());
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced.
  for (const char* runtime : {loose.Path().c_str(), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(runtime ? "loose runtime folder" : "no runtime folder");
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const auto folder = RuntimeFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, cache / "deep/cache/velloran-" + HostName());
    struct stat st {};
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  struct stat st {};
  ASSERT_EQ(lstat(loose.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The fallback folder is used only when it is a folder of ours: one made by another user (or a link
// planted in its place) is not used, and nothing in it or behind it changes. One of ours that others
// may enter is made private through its descriptor.
TEST_F(InstanceTest, RuntimeFolderNotOursIsNotUsed) {
  test::TempDir cache, elsewhere;
  ScopedEnv cacheHome("XDG_CACHE_HOME", cache.Path().c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string own = cache / ("velloran-" + HostName());
  const std::string target = elsewhere.Mkdir("target");
  // Open to others on purpose: if the link to this folder were followed and the folder made
  // private, the mode check at the end of each row would show it.
  chmod(target.c_str(), 0755);
  struct Case {
    const char* what;
    std::function<int()> plant;
    bool used;
  };
  const Case cases[] = {
      // Another user's folder is one only root can make here: the case needs root to set up.
      {"made by another user", [&] { return mkdir(own.c_str(), 0700) | chown(own.c_str(), 4242, 4242); }, false},
      {"a link to a folder of ours", [&] { return symlink(target.c_str(), own.c_str()); }, false},
      {"ours but open to others", [&] { return mkdir(own.c_str(), 0700) | chmod(own.c_str(), 0755); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plant() != 0) {
      // Without root, another user's folder cannot be made: that row is left out.
      if (geteuid() != 0) {
        // The mkdir may have worked even though the chown failed. A folder left here would make
        // the symlink of the next row fail.
        test::RemoveTree(own);
        continue;
      }
      ADD_FAILURE() << "cannot set up: " << std::strerror(errno);
      continue;
    }
    InstanceMutex planted = InstanceMutex::Create("PlantedMutex");
    if (c.used) {
      EXPECT_EQ(planted.GetState(), InstanceMutex::State::Owned);
      EXPECT_EQ(planted.Folder(), own);
      struct stat st {};
      ASSERT_EQ(lstat(own.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(RuntimeFolder(), std::nullopt);
      EXPECT_EQ(planted.GetState(), InstanceMutex::State::Failed);
      EXPECT_EQ(planted.Folder(), "");
    }
    struct stat st {};
    // The lock file must exist exactly when the folder is used. For a used folder lstat gives 0,
    // so true is compared with false and they differ; for a refused one, false is compared with
    // true.
    EXPECT_NE(lstat((own + "/PlantedMutex.lock").c_str(), &st) == 0, !c.used);
    EXPECT_NE(lstat((target + "/PlantedMutex.lock").c_str(), &st), 0);
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The path must be free for the next row. For a link only the link itself is removed, as the
    // target folder is checked again in later rows.
    if (std::filesystem::is_symlink(own)) {
      unlink(own.c_str());
    } else {
      test::RemoveTree(own);
    }
  }
}

// A runtime folder whose path does not fit a socket address (108 bytes) still carries hand-offs:
// both sides reach the socket through the folder's descriptor.
TEST_F(InstanceTest, LongRuntimeFolderStillCarriesTheHandoff) {
  test::TempDir base;
  // Each round of the loop adds 19 characters, so the path ends up 150 to 168 long unless the base
  // is longer already. A base of 20, for example, grows in seven rounds to 153, well over the 108
  // bytes.
  std::string longFolder = base.Path();
  while (longFolder.size() < 150) longFolder += "/a-long-folder-name";
  std::filesystem::create_directories(longFolder);
  // The folder must be private, since a runtime folder that others may enter is passed over for
  // the one in the cache.
  chmod(longFolder.c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", longFolder.c_str());
  InstanceMutex holder = InstanceMutex::Create("LongMutex");
  ASSERT_EQ(holder.GetState(), InstanceMutex::State::Owned);
  EXPECT_EQ(holder.Folder(), longFolder);
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(holder));
  struct stat st {};
  ASSERT_EQ(lstat((longFolder + "/LongMutex.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  InstanceMutex second = InstanceMutex::Create("LongMutex");
  ASSERT_TRUE(second.AlreadyExists());
  std::atomic<bool> delivered{false};
  std::thread sender([&] {
    // Connects through the mutex that did not get the lock, as a real second instance would.
    HandoffSender s;
    delivered = s.Connect(second, 5s) == SendResult::Delivered && s.SendHandoff(0, "/long/runtime");
  });
  ASSERT_EQ(rx.NextFrame(), HandoffConnection::Status::FrameReady);
  EXPECT_EQ(rx.conn->Frame().Text(), "/long/runtime");
  EXPECT_TRUE(rx.conn->Answer());
  sender.join();
  EXPECT_TRUE(delivered);
}

TEST_F(InstanceTest, HandoffArrivesExactlyAndIsAnswered) {
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(mutex));
  struct Case {
    std::uint32_t kind;
    std::string path;
    std::string token;  // the activation token of the bring-to-front frame that follows
  };
  // The texts must come back byte for byte, whatever their encoding or line breaks. The longest
  // path is one byte under the frame limit, which leaves room for the zero byte that ends the text
  // in a frame.
  const Case cases[] = {
      {0, "/home/u/a.jpg", ""},
      {1, "/home/u/two\nlines\r\n", "gnome-shell/Files/1234-5-host_TIME98765"},
      {0, "/tmp/\xD5\xD5\xC6\xAC.jpg", ""},            // GBK 照片
      {0, "/tmp/\x95\x32\x82\x36 emoji", ""},          // a GB18030 four-byte character
      {7, std::string(kMaxFrameBytes - 1, 'x'), std::string(kMaxActivationTokenBytes, 't')},  // the longest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    std::atomic<bool> delivered{false};
    // The sender needs its own thread because this one has to accept, read and answer in the
    // meantime.
    std::thread sender([&] {
      HandoffSender tx;
      if (tx.Connect(mutex, 2s) != SendResult::Delivered) return;
      delivered = tx.SendHandoff(c.kind, c.path) && tx.SendBringToFront(c.token);
    });
    ASSERT_EQ(rx.NextFrame(), HandoffConnection::Status::FrameReady);
    EXPECT_EQ(rx.conn->Frame().kind, c.kind);
    EXPECT_EQ(rx.conn->Frame().Text(), c.path);
    EXPECT_TRUE(rx.conn->Answer());
    ASSERT_EQ(rx.NextFrame(), HandoffConnection::Status::FrameReady);
    EXPECT_TRUE(rx.conn->Frame().IsBringToFront());
    EXPECT_EQ(rx.conn->Frame().Text(), c.token);
    EXPECT_TRUE(rx.conn->Answer());
    sender.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(rx.NextFrame(), HandoffConnection::Status::Closed);  // the sender hung up
    // Drops the finished connection so that the next row's NextFrame accepts a new one.
    rx.conn.reset();
  }
}

TEST_F(InstanceTest, TextEndsAtTheFirstZeroByte) {
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(mutex));
  const int fd = ConnectRaw(mutex);
  ASSERT_GE(fd, 0);
  // The explicit length keeps the inner zero byte, which a plain literal would end at. The payload
  // also ends in a zero byte, so the frame is well formed and only the text is cut, to "a".
  const std::string frame = EncodeFrame(0, std::string("a\0b\0", 4));
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ASSERT_EQ(rx.NextFrame(), HandoffConnection::Status::FrameReady);
  EXPECT_EQ(rx.conn->Frame().Text(), "a");
  close(fd);
}

TEST_F(InstanceTest, MalformedFramesAreDroppedWithoutWaitingOrAllocating) {
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(mutex));
  struct Case {
    const char* what;
    std::string bytes;
    bool hangUp;  // the peer closes after sending
  };
  // A frame starts with eight bytes, the kind and then the payload length, four bytes each. Rows
  // cut to eight bytes send no payload, so the length alone must get them dropped. The half frame
  // is 11 of 17 bytes: the header and "/tm".
  const Case cases[] = {
      {"claims 4 GiB", std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8) + "abc", false},
      {"one byte over the limit", EncodeFrame(0, std::string(kMaxFrameBytes + 1, 'a')).substr(0, 8), false},
      {"empty hand-off", EncodeFrame(0, ""), false},
      {"no zero byte at the end", EncodeFrame(1, "/tmp/x"), false},
      {"bring-to-front token without its zero byte", EncodeFrame(kBringToFrontKind, "token"), false},
      {"bring-to-front token over its limit",
       EncodeFrame(kBringToFrontKind, std::string(kMaxActivationTokenBytes + 1, 't') + '\0').substr(0, 8), false},
      {"garbage then hang-up", "\x13\x37garbage", true},
      {"half a frame then hang-up", EncodeFrame(0, std::string("/tmp/abc\0", 9)).substr(0, 11), true},
      {"nothing then hang-up", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectRaw(mutex);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Ends only the sending direction: the receiver still gets the bytes already sent and then
    // sees the end of the stream.
    if (c.hangUp) shutdown(fd, SHUT_WR);
    // Where the peer has not hung up, Closed can only be the receiver's own decision. Had it
    // waited for more bytes, NextFrame would run into its deadline and return NeedMore.
    EXPECT_EQ(rx.NextFrame(), HandoffConnection::Status::Closed);
    rx.conn.reset();
    close(fd);
  }
}

TEST_F(InstanceTest, SilentPeerNeverBlocksTheReceiver) {
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(mutex));
  const int silent = ConnectRaw(mutex);
  ASSERT_GE(silent, 0);
  // No poll is needed first: connecting to a Unix stream socket returns once the connection is
  // queued at the listener.
  const int fd = rx.listener.Accept();
  ASSERT_GE(fd, 0);
  HandoffConnection conn(fd);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.Read(), HandoffConnection::Status::NeedMore);
  // The whole frame is 11 bytes, eight of header and three of payload. The first nine stop after
  // the slash, and the two written later, "p" and the zero byte, complete it.
  const std::string partial = EncodeFrame(0, std::string("/p\0", 3)).substr(0, 9);
  ASSERT_EQ(write(silent, partial.data(), partial.size()), 9);
  EXPECT_EQ(conn.Read(), HandoffConnection::Status::NeedMore);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The rest completes the same frame.
  ASSERT_EQ(write(silent, "p\0", 2), 2);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(conn.Read(), HandoffConnection::Status::FrameReady);
  EXPECT_EQ(conn.Frame().Text(), "/p");
  close(silent);
}

TEST_F(InstanceTest, SenderWaitsForAnInstanceThatIsStillStarting) {
  {
    HandoffSender tx;
    EXPECT_EQ(tx.Connect(mutex, 20ms), SendResult::NoInstance);
  }
  {
    // The holder has gone: the wait ends at once.
    HandoffSender tx;
    int asked = 0;
    // The callback says whether the holder is still there. It returns true on the first call (1 <
    // 2) and false on the second (2 < 2), which must end the wait long before the 10 s are over.
    EXPECT_EQ(tx.Connect(mutex, 10s, [&] { return ++asked < 2; }), SendResult::NoInstance);
    EXPECT_EQ(asked, 2);
  }
  Receiver rx;
  std::atomic<bool> triedOnce{false};
  std::atomic<bool> delivered{false};
  std::thread sender([&] {
    HandoffSender tx;
    const auto r = tx.Connect(mutex, 10s, [&] {
      // Tells the main thread that the sender is already in its wait loop, so Listen below really
      // comes after the sender has started. Returning true keeps the sender waiting.
      triedOnce = true;
      return true;
    });
    delivered = r == SendResult::Delivered && tx.SendHandoff(1, "/late");
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!triedOnce && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(triedOnce);
  ASSERT_TRUE(rx.listener.Listen(mutex));
  ASSERT_EQ(rx.NextFrame(), HandoffConnection::Status::FrameReady);
  EXPECT_EQ(rx.conn->Frame().Text(), "/late");
  EXPECT_TRUE(rx.conn->Answer());
  sender.join();
  EXPECT_TRUE(delivered);
}

TEST_F(InstanceTest, ListenerReplacesASocketLeftByAKilledInstanceAndOnlyTheOwnerListens) {
  InstanceMutex second = InstanceMutex::Create("MutexPallix");
  HandoffListener notOwner;
  // The fixture already holds this name, so the second object is not the owner and must not get a
  // listener.
  EXPECT_FALSE(notOwner.Listen(second));

  // An ordinary file stands at the socket's path here. Binding to a path that exists fails, so
  // Listen has to clear it first, and the checks below see a socket with mode 0600 in its place.
  const std::string stale = mutex.Folder() + "/MutexPallix.sock";
  { std::ofstream(stale) << "left over"; }
  Receiver rx;
  ASSERT_TRUE(rx.listener.Listen(mutex));
  struct stat st {};
  ASSERT_EQ(lstat(stale.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velloran
