#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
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
  pid_t owner = 0;  // a forked child must not take the parent's change notices
  bool mayExist = true;
};

}  // namespace

bool NtfsVolumesMayExist() {
  static Watch watch;
  std::lock_guard lock(watch.mutex);
  const pid_t self = getpid();
  bool reread = false;
  if (watch.fd < 0 || watch.owner != self) {
    if (watch.fd >= 0 && watch.owner != self) close(watch.fd);
    watch.fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    watch.owner = self;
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
