#include "platform/instance/handoff_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/instance/instance.h"

namespace velloran {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool PeerIsOurUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == geteuid();
}

std::string SocketName(const InstanceMutex& mutex) { return mutex.Name() + ".sock"; }

// The socket's address inside the held folder. Through /proc/self/fd/N it is short whatever the
// folder's path (sun_path holds 108 bytes) and names the very folder that was checked; without /proc
// the folder's path serves when it fits.
bool FillAddress(int folderFd, const std::string& folder, const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  struct stat viaProc {}, held {};
  if (stat(path.c_str(), &viaProc) == 0 && fstat(folderFd, &held) == 0 && viaProc.st_dev == held.st_dev &&
      viaProc.st_ino == held.st_ino) {
    path += "/" + name;
  } else {
    path = folder + "/" + name;
  }
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits until fd is ready for `events` or the time is up; false on time-out or error.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string EncodeFrame(std::uint32_t kind, const std::string& payload) {
  std::string out;
  out.reserve(8 + payload.size());
  PutU32(out, kind);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// --- HandoffConnection ---

HandoffConnection::~HandoffConnection() {
  if (m_fd >= 0) close(m_fd);
}

HandoffConnection::Status HandoffConnection::Read() {
  if (m_ready) {
    m_ready = false;
    m_frame = HandoffFrame{};
  }
  for (;;) {
    // Exactly what the current part still needs, so a following frame stays in the socket.
    char* into = reinterpret_cast<char*>(m_header) + m_headerHave;
    std::size_t want = sizeof m_header - m_headerHave;
    if (m_inPayload) {
      into = m_frame.data.data() + m_payloadHave;
      want = m_frame.data.size() - m_payloadHave;
    }
    const ssize_t got = recv(m_fd, into, want, MSG_DONTWAIT);
    if (got == 0) return Status::Closed;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::NeedMore;
      return Status::Closed;
    }
    if (!m_inPayload) {
      m_headerHave += static_cast<std::size_t>(got);
      if (m_headerHave < sizeof m_header) continue;
      m_headerHave = 0;
      m_frame.kind = GetU32(m_header);
      const std::uint32_t count = GetU32(m_header + 4);
      if (m_frame.IsBringToFront() && count == 0) {
        m_ready = true;
        return Status::FrameReady;
      }
      // A hand-off (or a token) holds at least its zero byte; a claimed length over the limit is
      // never read (nor allocated).
      const std::uint32_t limit = m_frame.IsBringToFront() ? kMaxActivationTokenBytes + 1 : kMaxFrameBytes;
      if (count == 0 || count > limit) return Status::Closed;
      m_frame.data.assign(count, '\0');
      m_payloadHave = 0;
      m_inPayload = true;
      continue;
    }
    m_payloadHave += static_cast<std::size_t>(got);
    if (m_payloadHave < m_frame.data.size()) continue;
    m_inPayload = false;
    if (m_frame.data.back() != '\0') return Status::Closed;
    m_frame.data.pop_back();
    m_ready = true;
    return Status::FrameReady;
  }
}

bool HandoffConnection::Answer() {
  const char answer = 1;
  ssize_t r;
  do r = send(m_fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  return r == 1;
}

// --- HandoffListener ---

HandoffListener::~HandoffListener() {
  if (m_fd >= 0) {
    close(m_fd);
    unlinkat(m_folderFd, m_name.c_str(), 0);
  }
  if (m_folderFd >= 0) close(m_folderFd);
}

bool HandoffListener::Listen(const InstanceMutex& mutex) {
  if (m_fd >= 0 || mutex.GetState() != InstanceMutex::State::Owned) return false;
  const std::string name = SocketName(mutex);
  // A descriptor of our own: the socket file is removed from this folder when we end.
  const int folderFd = fcntl(mutex.FolderFd(), F_DUPFD_CLOEXEC, 0);
  if (folderFd < 0) return false;
  sockaddr_un addr{};
  const int fd = FillAddress(folderFd, mutex.Folder(), name, addr)
                     ? socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)
                     : -1;
  if (fd < 0) {
    close(folderFd);
    return false;
  }
  // We hold the mutex, so a socket file still there was left by an instance that was killed.
  unlinkat(folderFd, name.c_str(), 0);
  // The socket file takes the socket's own mode when it is bound: private from its first moment.
  if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 64) != 0) {
    close(fd);
    unlinkat(folderFd, name.c_str(), 0);
    close(folderFd);
    return false;
  }
  m_fd = fd;
  m_folderFd = folderFd;
  m_name = name;
  return true;
}

int HandoffListener::Accept() {
  if (m_fd < 0) return -1;
  for (;;) {
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (PeerIsOurUser(fd)) return fd;
    close(fd);
  }
}

// --- HandoffSender ---

HandoffSender::~HandoffSender() {
  if (m_fd >= 0) close(m_fd);
}

SendResult HandoffSender::Connect(const InstanceMutex& mutex, std::chrono::milliseconds retryFor,
                                  const std::function<bool()>& stillHeld) {
  if (m_fd >= 0) return SendResult::Delivered;
  if (mutex.FolderFd() < 0) return SendResult::Failed;
  sockaddr_un addr{};
  if (!FillAddress(mutex.FolderFd(), mutex.Folder(), SocketName(mutex), addr)) return SendResult::Failed;
  const auto deadline = std::chrono::steady_clock::now() + retryFor;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SendResult::Failed;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (!PeerIsOurUser(fd)) {
        close(fd);
        return SendResult::Failed;
      }
      m_fd = fd;
      return SendResult::Delivered;
    }
    const int err = errno;
    close(fd);
    // No socket yet, or not listening yet (the instance is still starting), or a full backlog.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return SendResult::Failed;
    if (std::chrono::steady_clock::now() >= deadline) return SendResult::NoInstance;
    if (stillHeld && !stillHeld()) return SendResult::NoInstance;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HandoffSender::SendFrame(std::uint32_t kind, const std::string& payload,
                              std::chrono::milliseconds timeout) {
  if (m_fd < 0) return false;
  const std::string frame = EncodeFrame(kind, payload);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (!WaitFor(m_fd, POLLOUT, deadline)) return false;
    const ssize_t r = send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    sent += static_cast<std::size_t>(r);
  }
  for (;;) {
    if (!WaitFor(m_fd, POLLIN, deadline)) return false;
    char answer = 0;
    const ssize_t r = recv(m_fd, &answer, 1, MSG_DONTWAIT);
    if (r == 1) return true;
    if (r == 0) return false;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

bool HandoffSender::SendHandoff(std::uint32_t kind, const std::string& path,
                                std::chrono::milliseconds answerTimeout) {
  // The receiver drops longer frames; do not send what cannot arrive.
  if (kind == kBringToFrontKind || path.size() + 1 > kMaxFrameBytes) return false;
  return SendFrame(kind, path + std::string(1, '\0'), answerTimeout);
}

bool HandoffSender::SendBringToFront(std::chrono::milliseconds answerTimeout) {
  return SendFrame(kBringToFrontKind, std::string(), answerTimeout);
}

bool HandoffSender::SendBringToFront(const std::string& activationToken, std::chrono::milliseconds answerTimeout) {
  if (activationToken.empty()) return SendBringToFront(answerTimeout);
  if (activationToken.size() > kMaxActivationTokenBytes) return false;
  return SendFrame(kBringToFrontKind, activationToken + std::string(1, '\0'), answerTimeout);
}

}  // namespace velloran