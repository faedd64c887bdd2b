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

// A link is followed when the account that owns it could already change what it leads to: it is
// root's or ours, or its owner owns the entry it finally leads to. Nobody gains through it what they
// could not do already.
bool MayFollow(uid_t linkOwner, uid_t targetOwner) {
  return linkOwner == 0 || linkOwner == geteuid() || linkOwner == targetOwner;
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

// A refusal by the link rule: EACCES, and the thread remembers why.
void Refuse() {
  LinkRefusedFlag() = true;
  errno = EACCES;
}

// The link named `name` in the folder `dirFd`, opened as itself and read: its look and its target.
// False with errno set; ENOTDIR when the entry is not a link (anymore).
bool OpenLink(int dirFd, const char* name, struct stat* st, std::string* target, int* links) {
  const UniqueFd link(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (link.Get() < 0 || fstat(link.Get(), st) != 0) return false;
  if (!S_ISLNK(st->st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (++*links > kMaxLinks) {
    errno = ELOOP;
    return false;
  }
  // The target is read from the very link that was looked at, not looked up again by name.
  return ReadLinkTarget(link.Get(), *st, target);
}

// Opens `text` as a folder, one component at a time, from `start` (or from "/" for an absolute
// text). A link on the way is read from its descriptor, its own target walked the same way, and it
// is followed only when the rule allows it for the folder so reached; the walk goes on from that
// descriptor, so a swap after the check changes nothing. With createMode, a missing folder of the
// text itself (not of a link's target) is made with that mode. -1 with errno set on failure.
int WalkFrom(int start, const std::string& text, int* links, mode_t createMode = 0) {
  UniqueFd cur(text[0] == '/' ? open("/", kDirFlags) : openat(start, ".", kDirFlags));
  if (cur.Get() < 0) return -1;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    if (pos >= text.size()) break;
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string component = text.substr(pos, end - pos);
    pos = end;
    if (component == ".") continue;
    // ".." is the kernel's own parent entry, never a link.
    UniqueFd next(openat(cur.Get(), component.c_str(), kDirFlags));
    if (next.Get() < 0 && errno == ENOENT && createMode != 0 && component != "..") {
      if (mkdirat(cur.Get(), component.c_str(), createMode) != 0 && errno != EEXIST) return -1;
      next = UniqueFd(openat(cur.Get(), component.c_str(), kDirFlags));
    }
    if (next.Get() >= 0) {
      cur = std::move(next);
      continue;
    }
    if (errno != ENOTDIR) return -1;
    // Not a folder: a link that may be followed, or something that ends the walk.
    struct stat linkSt {};
    std::string target;
    if (!OpenLink(cur.Get(), component.c_str(), &linkSt, &target, links)) return -1;
    UniqueFd reached(WalkFrom(cur.Get(), target, links));
    if (reached.Get() < 0) return -1;
    struct stat reachedSt {};
    if (fstat(reached.Get(), &reachedSt) != 0) return -1;
    if (!MayFollow(linkSt.st_uid, reachedSt.st_uid)) {
      Refuse();
      return -1;
    }
    cur = std::move(reached);
  }
  return cur.Release();
}

// Opens the folder part of a path (see the header). -1 with errno set on failure.
int WalkFolder(const std::string& folder) {
  int links = 0;
  return WalkFrom(AT_FDCWD, folder, &links);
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

int OpenFolderSafely(const std::string& nativePath, mode_t createMode) {
  LinkRefusedFlag() = false;
  if (nativePath.empty()) {
    errno = ENOENT;
    return -1;
  }
  int links = 0;
  return WalkFrom(AT_FDCWD, nativePath, &links, createMode);
}

ResolvedFolderScope::ResolvedFolderScope() { ++TheCache().scopes; }

ResolvedFolderScope::~ResolvedFolderScope() {
  FolderCache& cache = TheCache();
  if (--cache.scopes == 0) {
    cache.fd.reset();
    cache.folder.clear();
  }
}

std::optional<ParentDir> ResolveParent(const std::string& nativePath) {
  LinkRefusedFlag() = false;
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

bool FollowListedLink(ParentDir* parent, struct stat* st, LinkOwner* owner) {
  int links = 0;
  const uid_t me = geteuid();
  while (S_ISLNK(st->st_mode)) {
    struct stat linkSt {};
    std::string target;
    if (!OpenLink(parent->fd, parent->name.c_str(), &linkSt, &target, &links)) {
      // Replaced by something else since the look: look again (a bounded number of times).
      if (errno == ENOTDIR && ++links <= kMaxLinks &&
          fstatat(parent->fd, parent->name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      return false;
    }
    // Every link of the chain whose owner is neither root nor we must own what the chain ends at.
    if (linkSt.st_uid != 0 && linkSt.st_uid != me) {
      if (owner->needed && owner->uid != linkSt.st_uid) {
        Refuse();
        return false;
      }
      owner->needed = true;
      owner->uid = linkSt.st_uid;
    }
    // The target's folder part is walked from the link's own folder (or from "/").
    const std::size_t slash = target.rfind('/');
    ParentDir next;
    if (slash == std::string::npos) {
      next.holder = parent->holder;
      next.fd = parent->fd;
      next.name = target;
    } else {
      next.folder = target.substr(0, slash + 1);
      next.name = slash + 1 < target.size() ? target.substr(slash + 1) : ".";
      const int fd = WalkFrom(parent->fd, next.folder, &links);
      if (fd < 0) return false;
      auto holder = std::make_shared<const UniqueFd>(fd);
      next.fd = fd;
      next.holder = std::move(holder);
    }
    *parent = std::move(next);
    if (fstatat(parent->fd, parent->name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  return true;
}

bool LinkOwner::Allows(uid_t openedOwner) const {
  if (!needed || openedOwner == uid) return true;
  Refuse();
  return false;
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
