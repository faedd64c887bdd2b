/*
 * Opens the runtime folder and a lock file in it, then tries a non-blocking flock on that file.
 * Create runs Open, which makes the first attempt through Retry; a caller may call Retry again
 * later. Both descriptors have one owner at a time, and closing them on destruction gives up the
 * lock.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velloran {

InstanceMutex InstanceMutex::Create(const std::string& name) {
  InstanceMutex mutex;
  mutex.m_name = name;
  mutex.Open();
  return mutex;
}

void InstanceMutex::Open() {
  auto folder = OpenRuntimeFolder();
  if (!folder) return;
  m_folder = folder->path;
  m_folderFd = folder->fd;
  // Close-on-exec: a child started later must not keep the lock alive after we end.
  m_fd = openat(m_folderFd, (m_name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The state keeps its initial Failed, and the destructor still closes the folder descriptor.
  if (m_fd < 0) return;
  (void)Retry();
}

bool InstanceMutex::Retry() {
  if (m_fd < 0) return false;
  if (m_state == State::Owned) return true;
  int r;
  do r = flock(m_fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r == 0) {
    m_state = State::Owned;
    return true;
  }
  // EWOULDBLOCK means the lock is held elsewhere; m_fd stays open, so a later Retry can still take
  // it.
  m_state = errno == EWOULDBLOCK ? State::AlreadyExists : State::Failed;
  return false;
}

InstanceMutex::InstanceMutex(InstanceMutex&& other) noexcept
    : m_name(std::move(other.m_name)), m_folder(std::move(other.m_folder)), m_folderFd(other.m_folderFd),
      m_fd(other.m_fd), m_state(other.m_state) {
  // Otherwise both destructors would close the same descriptors.
  other.m_folderFd = -1;
  other.m_fd = -1;
  other.m_state = State::Failed;
}

InstanceMutex& InstanceMutex::operator=(InstanceMutex&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) close(m_fd);
    if (m_folderFd >= 0) close(m_folderFd);
    m_name = std::move(other.m_name);
    m_folder = std::move(other.m_folder);
    m_folderFd = other.m_folderFd;
    m_fd = other.m_fd;
    m_state = other.m_state;
    other.m_folderFd = -1;
    other.m_fd = -1;
    other.m_state = State::Failed;
  }
  return *this;
}

InstanceMutex::~InstanceMutex() {
  if (m_fd >= 0) close(m_fd);
  if (m_folderFd >= 0) close(m_folderFd);
}

}  // namespace velloran
