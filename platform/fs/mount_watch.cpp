#include "platform/fs/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <mutex>
#include <string>

namespace velloran {

namespace {

bool TableHasNtfsOrFuse() {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return true;
  for (std::string line; std::getline(table, line);) {
    const auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    const std::string type = line.substr(sep + 3, line.find(' ', sep + 3) - sep - 3);
    if (type.rfind("ntfs", 0) == 0 || type.rfind("fuse", 0) == 0) return true;
  }
  return false;
}

struct Watch {
  std::mutex mutex;
  int fd = -1;
  bool mayExist = true;
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

// A forked child shares the parent's descriptor, and with it the change notices: a poll in one would
// take a notice meant for the other. The child starts a watch of its own.
void ForgetInChild() {
  Watch& watch = TheWatch();
  new (&watch.mutex) std::mutex;  // another thread of the parent may have held it at the fork
  if (watch.fd >= 0) close(watch.fd);  // drops only the child's reference
  watch.fd = -1;
}

}  // namespace

bool NtfsVolumesMayExist() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
  (void)registered;
  Watch& watch = TheWatch();
  std::lock_guard lock(watch.mutex);
  bool reread = false;
  if (watch.fd < 0) {
    watch.fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (watch.fd < 0) return true;  // cannot watch: always probe
    pollfd first{watch.fd, POLLPRI, 0};
    poll(&first, 1, 0);  // takes the notice a new descriptor starts with
    reread = true;
  } else {
    pollfd p{watch.fd, POLLPRI, 0};
    reread = poll(&p, 1, 0) != 0;  // a change since the last look (or an error: look again)
  }
  if (reread) watch.mayExist = TableHasNtfsOrFuse();
  return watch.mayExist;
}

}  // namespace velloran
