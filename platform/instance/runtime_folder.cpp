#include "platform/instance/runtime_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/desktop/desktop_files.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

// The folder at `path` (not a link to one; the folders above it reached by the file layer's link
// rule) when it is ours and nobody else may enter or change it: its descriptor (close-on-exec), else
// -1. A folder of ours with a looser mode is made private through that descriptor when `tighten` is
// set.
int OpenPrivateFolder(const std::string& path, bool tighten) {
  const auto parent = ResolveParent(path);
  if (!parent) return -1;
  const int fd = openat(parent->fd, parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    if ((st.st_mode & 077) == 0) return fd;
    if (tighten && fchmod(fd, st.st_mode & 0700) == 0) return fd;
  }
  close(fd);
  return -1;
}

// The user's cache folder: ${XDG_CACHE_HOME}, else ~/.cache. Only the user may create entries in it,
// so no other user can make our folder there first.
std::string CacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    std::vector<char> buffer(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return (home == "/" ? std::string() : home) + "/.cache";
}

}  // namespace

// The runtime folder and its descriptor. The lock and the socket are reached through the descriptor,
// so what was checked is what is used even if the path is swapped afterwards.
std::optional<HeldFolder> OpenRuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    // The system manages this folder: used as it is, never changed.
    if (const int fd = OpenPrivateFolder(xdg, false); fd >= 0) return HeldFolder{xdg, fd};
  }
  const std::string cache = CacheFolder();
  if (cache.empty()) return std::nullopt;
  // Per host: a home shared over the network must not make instances on two machines meet.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0] || std::strchr(host, '/')) std::strcpy(host, "localhost");
  const std::string own = cache + "/velloran-" + host;
  // A folder that cannot be made shows as one that cannot be opened.
  (void)desktop::CreateFolders(own);
  const int fd = OpenPrivateFolder(own, true);
  if (fd < 0) return std::nullopt;
  return HeldFolder{own, fd};
}

std::optional<std::string> RuntimeFolder() {
  auto folder = OpenRuntimeFolder();
  if (!folder) return std::nullopt;
  close(folder->fd);
  return folder->path;
}

}  // namespace velloran
