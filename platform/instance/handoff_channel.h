// The hand-off channel between a second start and the running instance, which listens on the Unix
// socket MutexPallix.sock in the runtime folder; a second start sends one frame per hand-off and
// waits for the one-byte answer, as SendMessage waits for the receiver.
//
// Frame: kind (u32), byte count (u32), then that many bytes; both words little-endian. A hand-off
// carries kind 0 (file) or 1 (directory) and the path's n bytes plus a zero byte (count n + 1). The
// bring-to-front frame is kind kBringToFrontKind with count 0, or with the activation token the second
// start was given (at most kMaxActivationTokenBytes, then a zero byte). A receiver that refuses the
// token (an older build) hangs up; the sender then asks again without it. Both ends check the peer's uid
// (SO_PEERCRED). Frames over kMaxFrameBytes, without their zero byte or otherwise malformed are
// dropped with their connection.
//
// Everything here works on plain file descriptors; the window's event loop watches Fd() and calls in
// when it is readable, so nothing here blocks the receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velloran {

inline constexpr std::uint32_t kBringToFrontKind = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxFrameBytes = 64 * 1024;
inline constexpr std::uint32_t kMaxActivationTokenBytes = 1024;

class InstanceMutex;

// One frame as the receiver parsed it.
struct HandoffFrame {
  std::uint32_t kind = 0;
  std::string data;  // the bytes without the final zero byte
  [[nodiscard]] bool IsBringToFront() const { return kind == kBringToFrontKind; }
  // The path, or the bring-to-front frame's activation token: the text up to the first zero byte.
  [[nodiscard]] std::string Text() const { return data.substr(0, data.find('\0')); }
};

// One accepted connection on the receiving side. It is non-blocking: Read() takes what has arrived
// and says whether a whole frame is ready. A connection may carry several frames in turn (a hand-off,
// then the bring-to-front frame); the caller answers each one after handling it.
class HandoffConnection {
 public:
  enum class Status { NeedMore, FrameReady, Closed };

  explicit HandoffConnection(int fd) : m_fd(fd) {}
  HandoffConnection(const HandoffConnection&) = delete;
  HandoffConnection& operator=(const HandoffConnection&) = delete;
  ~HandoffConnection();

  [[nodiscard]] int Fd() const { return m_fd; }
  // Reads what is available. Closed means end of stream, an error or a malformed frame: drop it.
  [[nodiscard]] Status Read();
  // The frame after FrameReady; valid until the next Read().
  [[nodiscard]] const HandoffFrame& Frame() const { return m_frame; }
  // Sends the one-byte answer for the frame just handled; false when the peer has gone.
  bool Answer();

 private:
  int m_fd;
  unsigned char m_header[8] = {};
  std::size_t m_headerHave = 0;
  std::size_t m_payloadHave = 0;
  bool m_inPayload = false;
  bool m_ready = false;
  HandoffFrame m_frame;
};

// The listening socket of the running instance.
class HandoffListener {
 public:
  HandoffListener() = default;
  HandoffListener(const HandoffListener&) = delete;
  HandoffListener& operator=(const HandoffListener&) = delete;
  ~HandoffListener();

  // Binds MutexPallix.sock in the mutex's folder (through its descriptor, so a long folder path
  // still fits the socket address). Call only while holding the mutex: a socket file left there
  // belongs to an instance that has ended and is replaced.
  [[nodiscard]] bool Listen(const InstanceMutex& mutex);
  [[nodiscard]] int Fd() const { return m_fd; }
  // Accepts one waiting connection from a process of our own user; -1 when none is waiting.
  // Connections of other users are closed at once.
  [[nodiscard]] int Accept();

 private:
  int m_fd = -1;
  int m_folderFd = -1;
  std::string m_name;
};

enum class SendResult { Delivered, NoInstance, Failed };

// Sends frames to the running instance and waits for each answer. Connecting is retried for up to
// `retryFor` while the instance is still starting (no socket yet, or not listening yet).
class HandoffSender {
 public:
  HandoffSender() = default;
  HandoffSender(const HandoffSender&) = delete;
  HandoffSender& operator=(const HandoffSender&) = delete;
  ~HandoffSender();

  // NoInstance when nothing listened within retryFor; Failed when the listener is not ours.
  // `stillHeld`, when given, is asked between attempts; returning false ends the wait early (the
  // holder of the mutex has gone).
  [[nodiscard]] SendResult Connect(const InstanceMutex& mutex, std::chrono::milliseconds retryFor,
                                   const std::function<bool()>& stillHeld = {});
  // Sends one hand-off (the path and its zero byte) and waits for the answer.
  [[nodiscard]] bool SendHandoff(std::uint32_t kind, const std::string& path,
                                 std::chrono::milliseconds answerTimeout = std::chrono::seconds(10));
  [[nodiscard]] bool SendBringToFront(std::chrono::milliseconds answerTimeout = std::chrono::seconds(10));
  // The same with an activation token (none when empty; refused when longer than the limit).
  [[nodiscard]] bool SendBringToFront(const std::string& activationToken,
                                      std::chrono::milliseconds answerTimeout = std::chrono::seconds(10));

 private:
  bool SendFrame(std::uint32_t kind, const std::string& payload, std::chrono::milliseconds timeout);
  int m_fd = -1;
};

// The encoded frame, for senders and tests.
[[nodiscard]] std::string EncodeFrame(std::uint32_t kind, const std::string& payload);

}  // namespace velloran
