// A second start forwards the activation token it was started with in its bring-to-front frame. This
// test process plays the running instance (it holds the lock and listens) and the real program is the
// second start; a receiver of an older build, which hangs up on a token, still gets its path once and
// a plain bring-to-front.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance/instance.h"
#include "tests/ui/velloran_process.h"

namespace velloran::test {
namespace {

using namespace std::chrono_literals;

struct Frame {
  std::uint32_t kind;
  std::string text;
  bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) { return out << f.kind << " '" << f.text << "'"; }

// Receives frames from second starts until `ends` holds; `refuseTokens` answers a token by hanging up.
std::vector<Frame> Receive(HandoffListener& listener, bool refuseTokens, Process& second) {
  std::vector<Frame> frames;
  std::unique_ptr<HandoffConnection> conn;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !second.Wait(0ms)) {
    if (!conn) {
      pollfd p{listener.Fd(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int fd = listener.Accept();
      if (fd >= 0) conn = std::make_unique<HandoffConnection>(fd);
      continue;
    }
    pollfd p{conn->Fd(), POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    const auto status = conn->Read();
    if (status == HandoffConnection::Status::NeedMore) continue;
    if (status == HandoffConnection::Status::Closed) {
      conn.reset();
      continue;
    }
    const HandoffFrame& frame = conn->Frame();
    frames.push_back({frame.kind, frame.Text()});
    if (refuseTokens && frame.IsBringToFront() && !frame.Text().empty()) {
      conn.reset();  // an older build drops a bring-to-front frame with a body
      continue;
    }
    if (!conn->Answer()) conn.reset();
  }
  return frames;
}

TEST(ActivationHandoffTest, SecondStartForwardsItsTokenAndFallsBackForOlderInstances) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool refuseTokens;
    std::vector<Frame> expected;
  };
  const std::uint32_t front = kBringToFrontKind;
  const Case cases[] = {
      {"Wayland token", {"XDG_ACTIVATION_TOKEN=wl-42", "DESKTOP_STARTUP_ID=x11_TIME7"}, false,
       {{0, "/photos/a.jpg"}, {front, "wl-42"}}},
      {"X11 startup id", {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=openbox-9-host_TIME7"}, false,
       {{0, "/photos/a.jpg"}, {front, "openbox-9-host_TIME7"}}},
      {"no token", {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="}, false,
       {{0, "/photos/a.jpg"}, {front, ""}}},
      {"older running instance", {"XDG_ACTIVATION_TOKEN=wl-42", "DESKTOP_STARTUP_ID="}, true,
       {{0, "/photos/a.jpg"}, {front, "wl-42"}, {front, ""}}},
  };
  InstanceMutex mutex = InstanceMutex::Create("MutexPallix");
  ASSERT_EQ(mutex.GetState(), InstanceMutex::State::Owned);
  HandoffListener listener;
  ASSERT_TRUE(listener.Listen(mutex));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    env.push_back("QT_QPA_PLATFORM=no-window-for-a-second-start");
    Process second({"/photos/a.jpg"}, env);
    const std::vector<Frame> frames = Receive(listener, c.refuseTokens, second);
    const auto status = second.Wait(5s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(frames, c.expected);
  }
}

}  // namespace
}  // namespace velloran::test
