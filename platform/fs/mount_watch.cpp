#include "platform/fs/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velloran {

namespace {

bool MayBeNtfsType(const std::string& type) { return type.rfind("ntfs", 0) == 0 || type.rfind("fuse", 0) == 0; }

// Local types that never carry the NTFS attribute xattrs (anything else may pass them through, an
// overlay over an NTFS volume say).
bool NeverNtfsType(const std::string& type) {
  for (const char* t : {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "f2fs"})
    if (type == t) return true;
  return false;
}

// Calls back with the device ("major:minor") and type of every line of the mount table.
template <typename Each>
bool ReadTable(Each each) {
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (!table) return false;
  char* line = nullptr;
  std::size_t size = 0;
  while (getline(&line, &size, table) > 0) {
    const std::string text = line;
    // Fields: id, parent id, major:minor, ...; the type follows " - ".
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    const std::size_t third = second == std::string::npos ? second : text.find(' ', second + 1);
    const std::size_t sep = text.find(" - ");
    if (third == std::string::npos || sep == std::string::npos) continue;
    if (each(text.substr(second + 1, third - second - 1), text.substr(sep + 3, text.find(' ', sep + 3) - sep - 3)))
      break;
  }
  std::free(line);
  std::fclose(table);
  return true;
}

struct ThreadWatch {
  int fd = -1;
  bool mayExist = true;
  std::vector<std::pair<dev_t, DeviceKind>> devices;  // what this thread looked up since the last change
  ~ThreadWatch() {
    if (fd >= 0) close(fd);
  }
  // Reads the table again when it changed since this thread's last look.
  void Check() {
    bool reread = false;
    if (fd < 0) {
      fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {  // cannot watch: always probe, know no device
        mayExist = true;
        devices.clear();
        return;
      }
      pollfd first{fd, POLLPRI, 0};
      poll(&first, 1, 0);  // takes the notice a new descriptor starts with
      reread = true;
    } else {
      pollfd p{fd, POLLPRI, 0};
      reread = poll(&p, 1, 0) != 0;  // a change since the last look (or an error: look again)
    }
    if (!reread) return;
    devices.clear();
    bool any = false;
    if (!ReadTable([&](const std::string&, const std::string& type) { return any = MayBeNtfsType(type); })) any = true;
    mayExist = any;
  }
};

thread_local ThreadWatch t_watch;

// A forked child has a copy of the forking thread's descriptor, which shares the change notices with
// the parent's: a poll in one would take a notice meant for the other. The child starts its own.
void ForgetInChild() {
  if (t_watch.fd >= 0) close(t_watch.fd);  // drops only the child's reference
  t_watch.fd = -1;
}

void RegisterFork() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
  (void)registered;
}

}  // namespace

bool NtfsVolumesMayExist() {
  RegisterFork();
  t_watch.Check();
  return t_watch.mayExist;
}

DeviceKind KindOfDevice(dev_t dev) {
  RegisterFork();
  ThreadWatch& watch = t_watch;
  watch.Check();
  for (const auto& [known, kind] : watch.devices)
    if (known == dev) return kind;
  const std::string key = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string type;
  bool listed = false;
  if (watch.fd >= 0)
    ReadTable([&](const std::string& device, const std::string& t) {
      if (device != key) return false;
      type = t;
      return listed = true;
    });
  DeviceKind kind;
  // A device the table does not name (a btrfs subvolume, say) may be on any volume.
  kind.mayBeNtfs = watch.mayExist && !(listed && NeverNtfsType(type));
  kind.fusefat = listed && type == "fuse.fusefat";
  kind.listed = listed;
  if (watch.fd >= 0) {
    if (watch.devices.size() >= 64) watch.devices.clear();
    watch.devices.emplace_back(dev, kind);
  }
  return kind;
}

}  // namespace velloran
