// The receiving side inside one process: frames arrive while a long operation pumps the event loop
// (as the search and the run do), and a peer that stalls is hung up on after the read timeout.
#include "ui/instance_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

namespace velloran::ui {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::vector<std::pair<unsigned, std::string>> handoffs;
  std::vector<std::string> tokens;  // one per bring-to-front frame
};

class InstanceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mutex.GetState(), InstanceMutex::State::Owned);
    auto listener = std::make_unique<HandoffListener>();
    ASSERT_TRUE(listener->Listen(mutex));
    server = std::make_unique<InstanceServer>(
        std::move(listener),
        InstanceServer::Target{[this](unsigned kind, const std::string& text) { got.handoffs.emplace_back(kind, text); },
                               [this](const std::string& token) { got.tokens.push_back(token); }});
  }
  // Pumps like ProcessMessages until `done` or the deadline.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds within = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }

  InstanceMutex mutex = InstanceMutex::Create("MutexPallix");
  std::unique_ptr<InstanceServer> server;
  Received got;
};

TEST_F(InstanceServerTest, HandoffsArriveWhileALongOperationPumps) {
  std::atomic<int> answered{0};
  std::thread sender([&] {
    // The second start forwards its activation token with the bring-to-front frame.
    const std::tuple<unsigned, std::string, std::string> starts[] = {{0u, "/f/a.jpg", ""},
                                                                     {1u, "/d/b", "kwin-1234_TIME5678"}};
    for (const auto& [kind, path, token] : starts) {
      HandoffSender tx;
      if (tx.Connect(mutex, 2s) == SendResult::Delivered && tx.SendHandoff(kind, path) && tx.SendBringToFront(token))
        ++answered;
    }
  });
  const bool done = PumpUntil([&] { return answered == 2; });
  sender.join();
  ASSERT_TRUE(done);
  const std::vector<std::pair<unsigned, std::string>> expected{{0u, "/f/a.jpg"}, {1u, "/d/b"}};
  EXPECT_EQ(got.handoffs, expected);
  EXPECT_EQ(got.tokens, (std::vector<std::string>{"", "kwin-1234_TIME5678"}));
}

TEST_F(InstanceServerTest, StalledPeerIsHungUpOnAfterTheReadTimeout) {
  const std::string path = mutex.Folder() + "/MutexPallix.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "\0\0\0\0\x10\0\0\0/half", 13), 13);  // claims 16 bytes, sends 5
  const bool hungUp = PumpUntil([&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  });
  EXPECT_TRUE(hungUp);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(got.handoffs.empty());
  close(fd);
}

}  // namespace
}  // namespace velloran::ui
