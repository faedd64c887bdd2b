#include "platform/fs/safe_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "platform/fs/fs.h"

namespace velloran {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A link among the folders is followed only when it is root's or ours and its folder belongs to the
// link's owner or to root: then nobody else could have planted it or swapped it since.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  const uid_t me = geteuid();
  if (link.st_uid != 0 && link.st_uid != me) return false;
  return folder.st_uid == link.st_uid || folder.st_uid == 0;
}

// The target of the link open at linkFd; false with errno set.
bool ReadLinkTarget(int linkFd, const struct stat& st, std::string* target) {
  std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
  for (;;) {
    const ssize_t n = readlinkat(linkFd, "", buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<std::size_t>(n));
      if (target->empty()) {
        errno = ENOENT;
        return false;
      }
      return true;
    }
    buf.resize(buf.size() * 2);  // the link grew since it was looked at
  }
}

// Set when this thread's last resolution was refused by the link rule.
bool& LinkRefusedFlag() {
  thread_local bool refused = false;
  return refused;
}

// Opens the folder, one component at a time (see the header). -1 with errno set on failure.
int WalkFolder(const std::string& folder) {
  LinkRefusedFlag() = false;
  UniqueFd cur(open(folder[0] == '/' ? "/" : ".", kDirFlags));
  if (cur.Get() < 0) return -1;
  std::string rest = folder;
  std::size_t pos = 0;
  int links = 0;
  for (;;) {
    while (pos < rest.size() && rest[pos] == '/') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(pos, end - pos);
    pos = end;
    if (component == ".") continue;
    // ".." is the kernel's own parent entry, never a link.
    UniqueFd next(openat(cur.Get(), component.c_str(), kDirFlags));
    if (next.Get() >= 0) {
      cur = std::move(next);
      continue;
    }
    if (errno != ENOTDIR) return -1;
    // Not a folder: a link that may be followed, or something that ends the walk.
    const UniqueFd link(openat(cur.Get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.Get() < 0) return -1;
    struct stat linkSt {}, folderSt {};
    if (fstat(link.Get(), &linkSt) != 0 || fstat(cur.Get(), &folderSt) != 0) return -1;
    if (!S_ISLNK(linkSt.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!MayFollow(linkSt, folderSt)) {
      LinkRefusedFlag() = true;
      errno = EACCES;
      return -1;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    // The target is read from the very link that was checked, not looked up again by name.
    std::string target;
    if (!ReadLinkTarget(link.Get(), linkSt, &target)) return -1;
    rest = target + "/" + rest.substr(pos);
    pos = 0;
    if (target[0] == '/') {
      cur = UniqueFd(open("/", kDirFlags));
      if (cur.Get() < 0) return -1;
    }
  }
  return cur.Release();
}

// The last folder resolved while a scope lives, per thread: the layer's calls come from the window's
// thread, and a worker thread never shares a descriptor it did not resolve itself.
struct FolderCache {
  int scopes = 0;
  std::string folder;
  std::shared_ptr<const UniqueFd> fd;
  dev_t cwdDev = 0;  // the working folder a relative folder was resolved from
  ino_t cwdIno = 0;
};

// The identity of the working folder; false when it cannot be had.
bool WorkingFolderId(dev_t* dev, ino_t* ino) {
  struct stat st {};
  if (fstatat(AT_FDCWD, ".", &st, 0) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

FolderCache& TheCache() {
  thread_local FolderCache cache;
  return cache;
}

}  // namespace

bool LastResolveRefusedLink() { return LinkRefusedFlag(); }

ResolvedFolderScope::ResolvedFolderScope() { ++TheCache().scopes; }

ResolvedFolderScope::~ResolvedFolderScope() {
  FolderCache& cache = TheCache();
  if (--cache.scopes == 0) {
    cache.fd.reset();
    cache.folder.clear();
  }
}

std::optional<ParentDir> ResolveParent(const std::string& nativePath) {
  ParentDir parent;
  // A path ending in "/" names the folder itself: all of it is walked as folders.
  const std::size_t slash = nativePath.rfind('/');
  if (slash == std::string::npos) {
    parent.name = nativePath;
    return parent;
  }
  parent.folder = nativePath.substr(0, slash + 1);
  parent.name = slash + 1 < nativePath.size() ? nativePath.substr(slash + 1) : ".";

  FolderCache& cache = TheCache();
  // A relative folder is kept with the working folder it was resolved from, and handed out again
  // only while that is still the working folder.
  const bool relative = parent.folder[0] != '/';
  dev_t cwdDev = 0;
  ino_t cwdIno = 0;
  const bool keep = cache.scopes > 0 && (!relative || WorkingFolderId(&cwdDev, &cwdIno));
  if (keep && cache.fd && cache.folder == parent.folder &&
      (!relative || (cache.cwdDev == cwdDev && cache.cwdIno == cwdIno))) {
    parent.holder = cache.fd;
    parent.fd = cache.fd->Get();
    return parent;
  }
  const int fd = WalkFolder(parent.folder);
  if (fd < 0) return std::nullopt;
  auto holder = std::make_shared<const UniqueFd>(fd);
  parent.holder = holder;
  parent.fd = fd;
  if (keep) {
    cache.folder = parent.folder;
    cache.fd = std::move(holder);
    cache.cwdDev = cwdDev;
    cache.cwdIno = cwdIno;
  }
  return parent;
}

bool OpenListedEntry(const ParentDir& parent, OpenedEntry* entry) {
  const char* name = parent.name.c_str();
  if (fstatat(parent.fd, name, &entry->st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool dir = S_ISDIR(entry->st.st_mode);
  if (!dir && !S_ISREG(entry->st.st_mode)) return true;  // a link, FIFO, socket or device: not opened
  // Opening for reading reads nothing (no access time moves) and lets every f-call work.
  int fd;
  do fd = openat(parent.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  const bool pathOnly = fd < 0 && (errno == EACCES || errno == EPERM);
  if (pathOnly) fd = openat(parent.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP) or a socket (ENXIO) put in its place since the look.
    if (errno == ELOOP || errno == ENXIO) errno = EACCES;
    return false;
  }
  entry->fd = UniqueFd(fd);
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &entry->stx) != 0) return false;
  // Swapped for something else between the look and the open.
  if (S_ISDIR(entry->stx.stx_mode) != dir || (!dir && !S_ISREG(entry->stx.stx_mode))) {
    entry->fd = UniqueFd();
    errno = EACCES;
    return false;
  }
  entry->st.st_mode = entry->stx.stx_mode;
  if (pathOnly) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    entry->procPath = proc;
  }
  return true;
}

}  // namespace velloran
