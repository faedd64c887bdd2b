// File and directory handles with Windows semantics, and deletion.
//
// A handle is the file descriptor itself; a small table beside it keeps what Windows attaches to a
// handle (access granted, directory or file, the volume kind).

#include "platform/fs/fs_node.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_attrib.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/safe_path.h"

namespace velloran {

using namespace fs_detail;

namespace {

// The fields of a look that the opening goes by, from a statx record.
void LookFrom(const struct statx& stx, struct stat* st) {
  st->st_mode = stx.stx_mode;
  st->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st->st_ino = stx.stx_ino;
  st->st_uid = stx.stx_uid;
}

}  // namespace

THandle CreateFileA(const std::string& path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) {
  // A look offered by the caller ends with this opening, whatever it reaches.
  struct statx offered {};
  const bool hasOffer = TakeOfferedLook(&offered);
  const auto native = NativePath(path);
  if (!native) return INVALID_HANDLE_VALUE;
  const bool wantWrite = access & GENERIC_WRITE;
  const bool wantRead = access & GENERIC_READ;
  const bool backup = flags & FILE_FLAG_BACKUP_SEMANTICS;

  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: truncate = true; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (truncate && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  // The folder is resolved safely and the entry opened relative to it; a listed link is followed
  // only as the link rule allows (never to create an entry).
  auto parent = ResolveParent(*native);
  if (!parent) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  // A folder asked for as one: an opening with O_DIRECTORY | O_NOFOLLOW reaches neither a link nor
  // a FIFO or device, so it is its own look, and its record serves the first read of the stamps.
  // Anything else (a link, not a folder, not there) takes the look below.
  struct stat st {};
  int fd = -1;
  struct statx openLook {};
  bool lookedByOpen = false;
  if (backup && disposition == OPEN_EXISTING) {
    const int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    do fd = openat(parent->fd, parent->name.c_str(), dirFlags | O_NOATIME);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EPERM) {
      do fd = openat(parent->fd, parent->name.c_str(), dirFlags);
      while (fd < 0 && errno == EINTR);
    }
    if (fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &openLook) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      lookedByOpen = true;
      LookFrom(openLook, &st);
    }
  }
  // A regular file its caller has looked at a moment ago (only the caller's own rename came between)
  // is not looked at again: the opening below reaches no link (O_NOFOLLOW, and a link found there is
  // looked at and followed by the rule), and what it opens is checked to be a regular file as always.
  bool lookedByOffer = false;
  if (!lookedByOpen && hasOffer && disposition == OPEN_EXISTING && S_ISREG(offered.stx_mode)) {
    lookedByOffer = true;
    LookFrom(offered, &st);
  }
  // Look before opening: opening a device or a FIFO can itself have effects (a watchdog starts, a
  // FIFO blocks), and no caller of this layer means one.
  bool exists = lookedByOpen || lookedByOffer ||
                fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  LinkOwner linkOwner;
  if (exists && S_ISLNK(st.st_mode) && !FollowListedLink(&*parent, &st, &linkOwner)) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (!exists && !(oflags & O_CREAT)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && (oflags & O_EXCL)) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  const bool directory = exists && S_ISDIR(st.st_mode);
  if (exists && !S_ISREG(st.st_mode) && !directory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (directory && (!backup || truncate)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  if (directory) {
    oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  } else {
    oflags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  }
  // Looking at a file (reading its header or its times) must not move its access time: ask for
  // O_NOATIME, which only the owner (or a privileged user) gets; others open without it.
  oflags |= O_NOFOLLOW;
  if (!lookedByOpen) {
    do fd = openat(parent->fd, parent->name.c_str(), oflags | O_NOATIME, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EPERM) {
      do fd = openat(parent->fd, parent->name.c_str(), oflags, 0666);
      while (fd < 0 && errno == EINTR);
    }
  }
  // Gone or a link now: the look of the opening done again tells which, and follows a listed link.
  if (fd < 0 && lookedByOffer && (errno == ENOENT || errno == ELOOP))
    return CreateFileA(path, access, share, disposition, flags);
  if (fd < 0) {
    // ENXIO: a socket; ELOOP: a link put in the entry's place since the look.
    SetLastErrorFromErrno(errno == ENXIO || errno == ELOOP ? EACCES : errno);
    return INVALID_HANDLE_VALUE;
  }

  HandleInfo info;
  info.open = true;
  info.write = wantWrite;
  info.directory = directory;
  info.dotName = IsDotName(native->c_str());
  info.hasOpenLook = lookedByOpen;
  info.openLook = openLook;

  auto fail = [fd](std::uint32_t code) {
    close(fd);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  };

  // What was opened is what was looked at: a file or, when asked for, a folder (O_DIRECTORY
  // guarantees that one), of the owner a followed link asks for.
  struct stat fst {};
  if (!directory || linkOwner.needed) {
    if (fstat(fd, &fst) != 0) return fail(WinErrorFromErrno(errno));
    if (!directory && !S_ISREG(fst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (!linkOwner.Allows(fst.st_uid)) return fail(ERROR_ACCESS_DENIED);
    if (!directory) info.openSize = fst.st_size;
    // The file the caller has just looked at: that look serves the first read of its stamps.
    if (!directory && hasOffer && fst.st_dev == makedev(offered.stx_dev_major, offered.stx_dev_minor) &&
        fst.st_ino == offered.stx_ino) {
      info.hasOpenLook = true;
      info.openLook = offered;
    }
  }

  // Read-only is the volume's attribute, enforced here for every user (root included), as Windows
  // does; it is not enforced on directories.
  // The volume's type, once for a handle that may write: NTFS attributes and stamps come only from
  // ntfs-3g (FUSE) or a kernel NTFS driver, fusefat's quirks only from FUSE. On the common local
  // types neither is looked for, here or by the handle's later calls.
  if (wantWrite || truncate) {
    // A folder is on the device its look found: only a mount point can be on another, and none can
    // be moved into a listed folder's place between the look and the open.
    const DeviceKind kind = KindOfEntry(*parent, directory && !linkOwner.needed ? st.st_dev : fst.st_dev);
    info.fuse = kind.fusefat || !kind.listed;
    if (kind.listed && !kind.mayBeNtfs) info.volume = Volume::Other;
  }
  if ((wantWrite || truncate) && !directory) {
    std::uint32_t word = 0;
    Volume volume = info.volume;
    AttributeWordOfNode(Node{fd, nullptr}, fst, info.dotName, &word, &volume, &info.dosAbsentAtOpen);
    info.volume = volume;
    if (word & FILE_ATTRIBUTE_READONLY) return fail(ERROR_ACCESS_DENIED);
    // fusefat shows no entry as read-only, whatever the card says: it cannot be ruled out there.
    if (volume != Volume::Ntfs && info.fuse && OnFusefat(fd)) return fail(ERROR_ACCESS_DENIED);
  }

  // Sharing through flock: no sharing takes an exclusive lock, any sharing a shared one, so an
  // exclusive open and every other open exclude each other. Programs that take no locks are not
  // seen. A volume without flock support opens unlocked.
  const int lockOp = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) ? LOCK_SH : LOCK_EX;
  int rc;
  do rc = flock(fd, lockOp | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return fail(ERROR_SHARING_VIOLATION);

  if (truncate) {
    if (ftruncate(fd, 0) != 0) return fail(WinErrorFromErrno(errno));
    info.openSize = 0;
  }

  Register(fd, info);
  SetLastError(ERROR_SUCCESS);
  return fd;
}

bool CloseHandle(THandle handle) {
  if (!Unregister(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The descriptor is gone whatever close answers (Linux never keeps it after EINTR).
  close(static_cast<int>(handle));
  return true;
}

THandle FileOpen(const std::string& path, unsigned mode) {
  std::uint32_t access;
  switch (mode & 0x3) {
    case fmOpenRead: access = GENERIC_READ; break;
    case fmOpenWrite: access = GENERIC_WRITE; break;
    case fmOpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  std::uint32_t share;
  switch (mode & 0xF0) {
    case fmShareCompat:
    case fmShareExclusive: share = 0; break;
    case fmShareDenyWrite: share = FILE_SHARE_READ; break;
    case fmShareDenyRead: share = FILE_SHARE_WRITE; break;
    case fmShareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(path, access, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

void FileClose(THandle handle) { (void)CloseHandle(handle); }

std::int64_t FileSeek(THandle handle, std::int64_t offset, int origin) {
  if (!Lookup(handle)) return -1;
  if (origin < 0 || origin > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t pos = lseek(static_cast<int>(handle), offset, kWhence[origin]);
  if (pos < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  return pos;
}

std::int64_t FileSizeAtOpen(THandle handle) {
  const auto info = Lookup(handle);
  if (!info) return -1;
  if (info->openSize < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return info->openSize;
}

int FileRead(THandle handle, void* buffer, int count) {
  if (!Lookup(handle)) return -1;
  if (count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    const ssize_t n = read(static_cast<int>(handle), p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

int FileWrite(THandle handle, const void* buffer, int count) {
  if (!Lookup(handle)) return -1;
  if (count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < count) {
    const ssize_t n = write(static_cast<int>(handle), p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done > 0) break;
      SetLastErrorFromErrno(errno);
      return -1;
    }
    done += static_cast<int>(n);
  }
  return done;
}

namespace {

// pread or pwrite in a loop over partial transfers; -1 (and the error) only when nothing moved.
template <typename Step>
int TransferAt(THandle handle, std::int64_t position, int count, Step step) {
  if (!Lookup(handle)) return -1;
  if (count < 0 || position < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int done = 0;
  while (done < count) {
    const ssize_t n = step(static_cast<int>(handle), done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done > 0) break;
      SetLastErrorFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

}  // namespace

int FileReadAt(THandle handle, std::int64_t position, void* buffer, int count) {
  auto* p = static_cast<char*>(buffer);
  return TransferAt(handle, position, count,
                    [&](int fd, int done, off_t at) { return pread(fd, p + done, count - done, at); });
}

int FileWriteAt(THandle handle, std::int64_t position, const void* buffer, int count) {
  const auto* p = static_cast<const char*>(buffer);
  return TransferAt(handle, position, count,
                    [&](int fd, int done, off_t at) { return pwrite(fd, p + done, count - done, at); });
}

// ---------------------------------------------------------------------------------------------
// Deletion

bool DeleteFile(const std::string& path) {
  const auto native = NativePath(path);
  if (!native) return false;
  // The name is removed from the safely resolved folder: a link is removed itself.
  const auto parent = ResolveParent(*native);
  OpenedEntry entry;
  if (!parent || !OpenListedEntry(*parent, &entry)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (S_ISDIR(entry.st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (S_ISREG(entry.st.st_mode)) {
    std::uint32_t word = 0;
    AttributeWordOfNode(NodeOf(entry), entry.st, IsDotName(native->c_str()), &word, nullptr);
    if (word & FILE_ATTRIBUTE_READONLY) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    // Our handles never share deletion: a file held open by one of them cannot be deleted. (An
    // O_PATH descriptor, for a file we may not read, takes no lock.)
    if (entry.procPath.empty() && flock(entry.fd.Get(), LOCK_EX | LOCK_NB) != 0 &&
        (errno == EWOULDBLOCK || errno == EAGAIN)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  const bool ok = unlinkat(parent->fd, parent->name.c_str(), 0) == 0;
  const int err = errno;
  if (!ok) {
    SetLastErrorFromErrno(err);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace velloran
