// File and directory handles, attributes and time stamps with Windows semantics.
//
// A handle is the file descriptor itself; a small table beside it keeps what Windows attaches to a
// handle (access granted, directory or file, the volume kind). Attributes and the creation time
// live in system.ntfs_attrib / system.ntfs_times on NTFS volumes (ntfs-3g) and in Samba's
// user.DOSATTRIB elsewhere; see DESIGN.md "Attributes and creation time".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "platform/dos_attrib.h"
#include "platform/fs.h"
#include "platform/fs_attrib.h"
#include "platform/mount_watch.h"
#include "platform/safe_path.h"

namespace velloran {

namespace {

constexpr const char* kNtfsAttrib = "system.ntfs_attrib";
constexpr const char* kNtfsTimes = "system.ntfs_times";

// What SetFileAttributesA can change; the rest of a mask is ignored, as Windows does.
constexpr std::uint32_t kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

enum class Volume : std::uint8_t { Unknown, Ntfs, Other };

struct HandleInfo {
  bool open = false;
  bool write = false;
  bool directory = false;
  bool dotName = false;
  Volume volume = Volume::Unknown;
};

std::mutex g_handleMutex;
std::vector<HandleInfo> g_handles;

void Register(int fd, const HandleInfo& info) {
  std::lock_guard lock(g_handleMutex);
  if (static_cast<std::size_t>(fd) >= g_handles.size()) g_handles.resize(fd + 64);
  g_handles[fd] = info;
}

// The info of an open handle; nullopt (and ERROR_INVALID_HANDLE) for anything else.
std::optional<HandleInfo> Lookup(THandle handle) {
  std::lock_guard lock(g_handleMutex);
  if (handle < 0 || static_cast<std::size_t>(handle) >= g_handles.size() || !g_handles[handle].open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return g_handles[handle];
}

void SetVolume(THandle handle, Volume volume) {
  std::lock_guard lock(g_handleMutex);
  if (handle >= 0 && static_cast<std::size_t>(handle) < g_handles.size())
    g_handles[handle].volume = volume;
}

bool IsDotName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return name[0] == '.' && name[1] != '\0' && !(name[1] == '.' && name[2] == '\0');
}

std::uint32_t LoadU32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t LoadU64(const unsigned char* p) {
  return LoadU32(p) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}
void StoreU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void StoreU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An entry reached by an open descriptor, by an O_PATH descriptor together with its
// /proc/self/fd name (the xattr calls and fchmod have no form that works on O_PATH; the kernel's
// link there leads to the descriptor's own inode, never elsewhere), or, for reading only, by a
// path (links not followed).
struct Node {
  int fd = -1;
  const char* path = nullptr;

  // The /proc/self/fd name of an O_PATH descriptor is followed; a plain path never is.
  bool ViaProc() const { return fd >= 0 && path; }
  ssize_t Get(const char* name, void* buf, std::size_t size) const {
    if (ViaProc()) return getxattr(path, name, buf, size);
    return fd >= 0 ? fgetxattr(fd, name, buf, size) : lgetxattr(path, name, buf, size);
  }
  int Set(const char* name, const void* value, std::size_t size) const {
    if (ViaProc()) return setxattr(path, name, value, size, 0);
    return fd >= 0 ? fsetxattr(fd, name, value, size, 0) : lsetxattr(path, name, value, size, 0);
  }
  int Remove(const char* name) const {
    if (ViaProc()) return removexattr(path, name);
    return fd >= 0 ? fremovexattr(fd, name) : lremovexattr(path, name);
  }
  int Chmod(mode_t mode) const {
    if (ViaProc()) return chmod(path, mode);
    return fd >= 0 ? fchmod(fd, mode) : fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
  }
  int Statx(struct statx* stx) const {
    return fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, stx)
                   : statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, stx);
  }
};

// The node of an entry opened by OpenListedEntry.
Node NodeOf(const OpenedEntry& entry) {
  return Node{entry.fd.Get(), entry.procPath.empty() ? nullptr : entry.procPath.c_str()};
}

// What the volume stores for one entry.
struct Stored {
  bool ntfs = false;
  std::uint32_t ntfsAttrib = 0;
  bool hasDos = false;  // a user.DOSATTRIB value in a form Samba reads
  DosAttrib dos;
};

bool ProbeNtfs(const Node& node, std::uint32_t* word) {
  if (!NtfsVolumesMayExist()) return false;
  unsigned char buf[4];
  if (node.Get(kNtfsAttrib, buf, sizeof buf) != 4) return false;
  *word = LoadU32(buf);
  return true;
}

bool ReadDos(const Node& node, DosAttrib* dos) {
  unsigned char buf[1024];
  const ssize_t n = node.Get(kDosAttribName, buf, sizeof buf);
  if (n < 0) return false;
  const auto parsed = ParseDosAttrib(buf, static_cast<std::size_t>(n));
  if (!parsed) return false;
  *dos = *parsed;
  return true;
}

Stored ReadStored(const Node& node, Volume known = Volume::Unknown) {
  Stored s;
  if (known != Volume::Other && ProbeNtfs(node, &s.ntfsAttrib)) {
    s.ntfs = true;
    return s;
  }
  s.hasDos = ReadDos(node, &s.dos);
  return s;
}

// The word for a regular file or directory from what is stored and the mode bits.
std::uint32_t WordFrom(const Stored& s, mode_t mode, bool dotName) {
  if (s.ntfs) return s.ntfsAttrib ? s.ntfsAttrib : FILE_ATTRIBUTE_NORMAL;
  const bool dir = S_ISDIR(mode);
  std::uint32_t w = 0;
  if (s.hasDos) {
    w = s.dos.hasAttrib ? s.dos.attrib & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL) : 0;
  } else {
    if (!dir) w |= FILE_ATTRIBUTE_ARCHIVE;
    if (dotName) w |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (dir) w |= FILE_ATTRIBUTE_DIRECTORY;
  // A stored word says whether the file is read-only, as Samba reads it (a Windows client that
  // clears read-only over a share changes only the xattr); without one, no write bit means it is.
  if (!dir && !(s.hasDos && s.dos.hasAttrib) && !(mode & 0222)) w |= FILE_ATTRIBUTE_READONLY;
  return w ? w : FILE_ATTRIBUTE_NORMAL;
}

// The word stored in a new user.DOSATTRIB value when only the creation time changes: the word the
// entry reads as now.
std::uint32_t StoredWordFor(const Stored& s, mode_t mode, bool dotName) {
  if (s.hasDos && s.dos.hasAttrib) return s.dos.attrib;
  const bool dir = S_ISDIR(mode);
  std::uint32_t w = dir ? FILE_ATTRIBUTE_DIRECTORY : 0u;
  if (!s.hasDos) {
    if (!dir) w |= FILE_ATTRIBUTE_ARCHIVE;
    if (dotName) w |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (!dir && !(mode & 0222)) w |= FILE_ATTRIBUTE_READONLY;
  return w;
}

// Setting read-only on a file takes its write bits; they are kept beside the attribute word (octal
// text, e.g. "020") so that clearing it gives back exactly those bits, after a restart too.
constexpr const char* kWriteBitsName = "user.velloran.writebits";

std::optional<mode_t> ParseWriteBits(const unsigned char* value, ssize_t size) {
  if (size <= 0 || size > 4) return std::nullopt;
  mode_t bits = 0;
  for (ssize_t i = 0; i < size; ++i) {
    if (value[i] < '0' || value[i] > '7') return std::nullopt;
    bits = bits * 8 + (value[i] - '0');
  }
  if (bits == 0 || (bits & ~mode_t{0222})) return std::nullopt;
  return bits;
}

std::string WriteBitsText(mode_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(bits));
  return text;
}

// The process's umask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (!f) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// The write bits clearing read-only gives a file that has none: the recorded ones; without a
// record (made read-only by another program, or by Samba), the owner's write bit and the write bit
// of each class that may read it, less the umask, as a new file would get them.
mode_t WriteBitsToGiveBack(const std::optional<mode_t>& record, mode_t mode) {
  if (record) return *record;
  return S_IWUSR | (((mode & 0044) >> 1) & ~CurrentUmask());
}

FILETIME FromTs(const struct statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

bool Before(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Creation time off NTFS: the stored one, else the inode's birth time, else the least of the
// change, write and access times (as Samba computes it).
FILETIME CreationFrom(const Stored& s, const struct statx& stx) {
  if (s.hasDos && s.dos.hasCreateTime) return s.dos.createTime;
  if (stx.stx_mask & STATX_BTIME) return FromTs(stx.stx_btime);
  struct statx_timestamp least = stx.stx_ctime;
  if (Before(stx.stx_mtime, least)) least = stx.stx_mtime;
  if (Before(stx.stx_atime, least)) least = stx.stx_atime;
  return FromTs(least);
}

struct Times {
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
};

bool ReadNtfsTimes(const Node& node, Times* t) {
  if (!NtfsVolumesMayExist()) return false;
  unsigned char buf[32];
  if (node.Get(kNtfsTimes, buf, sizeof buf) < 24) return false;
  t->creation = LoadU64(buf);
  t->lastWrite = LoadU64(buf + 8);
  t->lastAccess = LoadU64(buf + 16);
  return true;
}

bool AttributeWordOfNode(const Node& node, const struct stat& st, bool dotName, std::uint32_t* word,
                         Volume* volume) {
  if (S_ISLNK(st.st_mode)) {
    *word = FILE_ATTRIBUTE_REPARSE_POINT;
    return true;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *word = FILE_ATTRIBUTE_DEVICE;
    return true;
  }
  const Stored s = ReadStored(node);
  if (volume) *volume = s.ntfs ? Volume::Ntfs : Volume::Other;
  *word = WordFrom(s, st.st_mode, dotName);
  return true;
}

bool KeepStamp(const FILETIME* t) { return !t || *t == 0 || *t == ~FILETIME{0}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumeration helpers

std::uint32_t EntryAttributes(const std::string& nativePath, const struct stat& st) {
  std::uint32_t word = 0;
  AttributeWordOfNode(Node{-1, nativePath.c_str()}, st, IsDotName(nativePath.c_str()), &word, nullptr);
  return word;
}

EntryInfo ReadEntryInfo(const std::string& nativePath, const struct stat& st) {
  EntryInfo info;
  info.lastAccess = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.lastWrite = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const Node node{-1, nativePath.c_str()};
  const bool dotName = IsDotName(nativePath.c_str());
  if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    AttributeWordOfNode(node, st, dotName, &info.attributes, nullptr);
    info.creation = std::min({FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), info.lastAccess,
                              info.lastWrite});
    return info;
  }
  const Stored s = ReadStored(node);
  info.attributes = WordFrom(s, st.st_mode, dotName);
  Times t;
  if (s.ntfs && ReadNtfsTimes(node, &t)) {
    info.creation = t.creation;
    info.lastAccess = t.lastAccess;
    info.lastWrite = t.lastWrite;
  } else if (s.hasDos && s.dos.hasCreateTime) {
    info.creation = s.dos.createTime;
  } else {
    struct statx stx {};
    if (node.Statx(&stx) == 0) {
      info.creation = CreationFrom(s, stx);
    } else {
      info.creation = std::min({FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), info.lastAccess,
                                info.lastWrite});
    }
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Handles

THandle CreateFileA(const std::string& path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) {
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

  // The folder is resolved safely and the entry opened relative to it, never through a link.
  const auto parent = ResolveParent(*native);
  if (!parent) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  // Look before opening: opening a device or a FIFO can itself have effects (a watchdog starts, a
  // FIFO blocks), and no caller of this layer means one. A listed link is neither file nor folder.
  struct stat st {};
  bool exists = fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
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
  int fd;
  do fd = openat(parent->fd, parent->name.c_str(), oflags | O_NOATIME, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EPERM) {
    do fd = openat(parent->fd, parent->name.c_str(), oflags, 0666);
    while (fd < 0 && errno == EINTR);
  }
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

  auto fail = [fd](std::uint32_t code) {
    close(fd);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  };

  // What was opened is what was looked at: a file or, when asked for, a folder (O_DIRECTORY
  // guarantees that one).
  struct stat fst {};
  if (!directory) {
    if (fstat(fd, &fst) != 0) return fail(WinErrorFromErrno(errno));
    if (!S_ISREG(fst.st_mode)) return fail(ERROR_ACCESS_DENIED);
  }

  // Read-only is the volume's attribute, enforced here for every user (root included), as Windows
  // does; it is not enforced on directories.
  if ((wantWrite || truncate) && !directory) {
    std::uint32_t word = 0;
    Volume volume = Volume::Unknown;
    AttributeWordOfNode(Node{fd, nullptr}, fst, info.dotName, &word, &volume);
    info.volume = volume;
    if (word & FILE_ATTRIBUTE_READONLY) return fail(ERROR_ACCESS_DENIED);
  }

  // Sharing through flock: no sharing takes an exclusive lock, any sharing a shared one, so an
  // exclusive open and every other open exclude each other. Programs that take no locks are not
  // seen. A volume without flock support opens unlocked.
  const int lockOp = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) ? LOCK_SH : LOCK_EX;
  int rc;
  do rc = flock(fd, lockOp | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return fail(ERROR_SHARING_VIOLATION);

  if (truncate && ftruncate(fd, 0) != 0) return fail(WinErrorFromErrno(errno));

  Register(fd, info);
  SetLastError(ERROR_SUCCESS);
  return fd;
}

bool CloseHandle(THandle handle) {
  {
    std::lock_guard lock(g_handleMutex);
    if (handle < 0 || static_cast<std::size_t>(handle) >= g_handles.size() ||
        !g_handles[handle].open) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    g_handles[handle] = HandleInfo{};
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

// ---------------------------------------------------------------------------------------------
// Times

bool GetFileTime(THandle handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  const auto info = Lookup(handle);
  if (!info) return false;
  const Node node{static_cast<int>(handle), nullptr};
  Times t;
  bool ntfs = false;
  if (info->volume != Volume::Other) {
    ntfs = ReadNtfsTimes(node, &t);
    SetVolume(handle, ntfs ? Volume::Ntfs : Volume::Other);
  }
  if (!ntfs) {
    struct statx stx {};
    if (node.Statx(&stx) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    Stored s;
    s.hasDos = ReadDos(node, &s.dos);
    t.creation = CreationFrom(s, stx);
    t.lastAccess = FromTs(stx.stx_atime);
    t.lastWrite = FromTs(stx.stx_mtime);
  }
  if (creation) *creation = t.creation;
  if (lastAccess) *lastAccess = t.lastAccess;
  if (lastWrite) *lastWrite = t.lastWrite;
  return true;
}

bool SetFileTime(THandle handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  const auto info = Lookup(handle);
  if (!info) return false;
  if (!info->write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const int fd = static_cast<int>(handle);
  const Node node{fd, nullptr};
  const bool keepC = KeepStamp(creation), keepA = KeepStamp(lastAccess), keepW = KeepStamp(lastWrite);
  if (keepC && keepA && keepW) return true;

  // ntfs-3g: the three stamps in one write of [creation, last write, last access].
  if (info->volume != Volume::Other && NtfsVolumesMayExist()) {
    unsigned char buf[32];
    const ssize_t n = node.Get(kNtfsTimes, buf, sizeof buf);
    if (n >= 24) {
      SetVolume(handle, Volume::Ntfs);
      if (!keepC) StoreU64(buf, *creation);
      if (!keepW) StoreU64(buf + 8, *lastWrite);
      if (!keepA) StoreU64(buf + 16, *lastAccess);
      if (node.Set(kNtfsTimes, buf, 24) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      return true;
    }
    SetVolume(handle, Volume::Other);
  }

  // Elsewhere: the creation time in user.DOSATTRIB, written first because it is the part that can
  // be refused; then the access and write times; a refused second step puts the old value back.
  // A volume without user xattrs (exFAT and FAT cards) keeps the creation time it has: the call
  // then stores what it can and succeeds only when a stamp it stored changed.
  struct statx stx {};
  if (node.Statx(&stx) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // A stamp written back as it was read keeps its nanoseconds below the tick.
  const bool sameA = !keepA && *lastAccess == FromTs(stx.stx_atime);
  const bool sameW = !keepW && *lastWrite == FromTs(stx.stx_mtime);
  // The stored value matters only when the creation time is to be set.
  unsigned char oldValue[1024];
  const ssize_t oldSize = keepC ? -1 : node.Get(kDosAttribName, oldValue, sizeof oldValue);
  Stored s;
  if (oldSize >= 0) {
    if (auto parsed = ParseDosAttrib(oldValue, static_cast<std::size_t>(oldSize))) {
      s.hasDos = true;
      s.dos = *parsed;
    }
  }
  bool wroteCreation = false;
  bool creationRefused = false;
  if (!keepC && *creation != CreationFrom(s, stx)) {
    // The kernel's ntfs3 driver has no way to set the creation time, and a user.* name would become
    // an NTFS extended attribute there: refuse the whole call.
    std::uint32_t ntfsWord = 0;
    if (ProbeNtfs(node, &ntfsWord)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    // A file that is not ours to write (a user without write permission) is refused by the kernel.
    const std::string blob = BuildDosAttrib(StoredWordFor(s, stx.stx_mode, info->dotName), *creation);
    if (node.Set(kDosAttribName, blob.data(), blob.size()) == 0) {
      wroteCreation = true;
    } else if (errno == ENOTSUP || errno == EOPNOTSUPP) {
      creationRefused = true;
    } else {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  const bool writeTimes = (!keepA && !sameA) || (!keepW && !sameW);
  if (writeTimes) {
    // A stamp that stays is written back as read rather than omitted: exfat-fuse and fusefat
    // ignore the whole call when one of the two is UTIME_OMIT.
    struct timespec ts[2];
    auto toTs = [](const FILETIME* t, bool keep, const struct statx_timestamp& was, struct timespec* out) {
      if (keep) {
        out->tv_sec = was.tv_sec;
        out->tv_nsec = was.tv_nsec;
        return;
      }
      std::int64_t sec = 0, nsec = 0;
      UnixFromFileTime(*t, &sec, &nsec);
      out->tv_sec = sec;
      out->tv_nsec = nsec;
    };
    toTs(lastAccess, keepA || sameA, stx.stx_atime, &ts[0]);
    toTs(lastWrite, keepW || sameW, stx.stx_mtime, &ts[1]);
    if (futimens(fd, ts) != 0) {
      const int err = errno;
      if (wroteCreation) {
        if (oldSize >= 0) (void)node.Set(kDosAttribName, oldValue, static_cast<std::size_t>(oldSize));
        else (void)node.Remove(kDosAttribName);
      }
      SetLastErrorFromErrno(err);
      return false;
    }
  }
  if (creationRefused) {
    // The volume may round a stamp (FAT keeps two-second write times and access dates only), so
    // what it stored is read back rather than assumed.
    struct statx after {};
    const bool stored = writeTimes && node.Statx(&after) == 0 &&
                        (FromTs(after.stx_atime) != FromTs(stx.stx_atime) ||
                         FromTs(after.stx_mtime) != FromTs(stx.stx_mtime));
    if (!stored) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Attributes

int FileGetAttr(const std::string& path) {
  const auto native = NativePath(path);
  if (!native) return -1;
  const auto parent = ResolveParent(*native);
  OpenedEntry entry;
  if (!parent || !OpenListedEntry(*parent, &entry)) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  std::uint32_t word = 0;
  AttributeWordOfNode(NodeOf(entry), entry.st, IsDotName(native->c_str()), &word, nullptr);
  return static_cast<int>(word);
}

int FileSetAttr(const std::string& path, int attributes) {
  const auto native = NativePath(path);
  if (!native) return static_cast<int>(GetLastError());
  // Everything below acts on the descriptor of the listed entry itself.
  const auto parent = ResolveParent(*native);
  OpenedEntry entry;
  if (!parent || !OpenListedEntry(*parent, &entry)) return static_cast<int>(SetLastErrorFromErrno(errno));
  // Links, FIFOs, sockets and devices take no attributes (they are not opened).
  if (entry.fd.Get() < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  const Node node = NodeOf(entry);
  const struct statx& stx = entry.stx;
  const bool dir = S_ISDIR(stx.stx_mode);
  const std::uint32_t word = static_cast<std::uint32_t>(attributes) & kSettable;

  std::uint32_t current = 0;
  if (ProbeNtfs(node, &current)) {
    unsigned char buf[4];
    StoreU32(buf, word);
    if (node.Set(kNtfsAttrib, buf, sizeof buf) != 0) return static_cast<int>(SetLastErrorFromErrno(errno));
    SetLastError(ERROR_SUCCESS);
    return 0;
  }

  unsigned char oldValue[1024];
  const ssize_t oldSize = node.Get(kDosAttribName, oldValue, sizeof oldValue);
  Stored s;
  if (oldSize >= 0) {
    if (auto parsed = ParseDosAttrib(oldValue, static_cast<std::size_t>(oldSize))) {
      s.hasDos = true;
      s.dos = *parsed;
    }
  }
  // The creation time goes into the new value as it reads now, so rewriting the xattr (which
  // moves ctime) never moves it.
  const FILETIME created = CreationFrom(s, stx);
  const std::string blob = BuildDosAttrib(word | (dir ? std::uint32_t{FILE_ATTRIBUTE_DIRECTORY} : 0u), created);
  const mode_t mode = stx.stx_mode & 07777;
  const bool readOnly = word & FILE_ATTRIBUTE_READONLY;

  if (dir) {
    if (node.Set(kDosAttribName, blob.data(), blob.size()) != 0) {
      const int err = errno;
      // Without user xattrs only what the directory already reads as can be "set".
      if ((err == ENOTSUP || err == EOPNOTSUPP) && word == 0 && !IsDotName(native->c_str())) {
        SetLastError(ERROR_SUCCESS);
        return 0;
      }
      return static_cast<int>(SetLastErrorFromErrno(err));
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
  }

  // Files: the write bits follow read-only. Setting it: the xattr and the record of the write bits
  // first, then a-w. Clearing it on a file without write bits: the bits back first (a user needs
  // one to set an xattr), then the xattr. Rewriting a read-only file: u+w for that moment.
  const bool noWrite = !(mode & 0222);
  // A record exists only while the file is read-only through us (its stored word says so, or it
  // has no write bits); other files are spared the read.
  const bool mayHaveRecord =
      noWrite || (s.hasDos && s.dos.hasAttrib && (s.dos.attrib & FILE_ATTRIBUTE_READONLY));
  unsigned char oldRecord[8];
  const ssize_t oldRecordSize = mayHaveRecord ? node.Get(kWriteBitsName, oldRecord, sizeof oldRecord) : -1;
  const mode_t target = readOnly  ? mode & ~mode_t{0222}
                        : noWrite ? mode | WriteBitsToGiveBack(ParseWriteBits(oldRecord, oldRecordSize), mode)
                                  : mode;
  const mode_t interim = noWrite ? (readOnly ? mode : target) | S_IWUSR : mode;
  mode_t now = mode;
  auto chmodTo = [&](mode_t m) {
    if (m == now) return true;
    if (node.Chmod(m) != 0) return false;
    now = m;
    return true;
  };
  // Puts everything back as it was; the error is the step's that failed.
  auto undo = [&](int err, bool xattrsWritten) {
    if (xattrsWritten) {
      if (oldSize >= 0) (void)node.Set(kDosAttribName, oldValue, static_cast<std::size_t>(oldSize));
      else (void)node.Remove(kDosAttribName);
      if (oldRecordSize >= 0) (void)node.Set(kWriteBitsName, oldRecord, static_cast<std::size_t>(oldRecordSize));
      else if (readOnly && !noWrite) (void)node.Remove(kWriteBitsName);  // the one written here
    }
    (void)chmodTo(mode);
    return static_cast<int>(SetLastErrorFromErrno(err));
  };

  if (!chmodTo(interim)) return static_cast<int>(SetLastErrorFromErrno(errno));
  if (node.Set(kDosAttribName, blob.data(), blob.size()) != 0) {
    const int err = errno;
    const std::uint32_t plain =
        FILE_ATTRIBUTE_ARCHIVE | (IsDotName(native->c_str()) ? std::uint32_t{FILE_ATTRIBUTE_HIDDEN} : 0u);
    if ((err == ENOTSUP || err == EOPNOTSUPP) && !s.hasDos && (word & ~FILE_ATTRIBUTE_READONLY) == plain) {
      // No user xattrs here: read-only alone still maps to the write bits, where the volume keeps
      // them (exfat-fuse accepts a chmod and keeps nothing; fusefat has no chmod).
      if (!chmodTo(target)) return undo(errno, false);
      struct statx after {};
      if (node.Statx(&after) != 0) return undo(errno, false);
      if (((after.stx_mode & 0222) == 0) != readOnly) return undo(ENOTSUP, false);
      SetLastError(ERROR_SUCCESS);
      return 0;
    }
    return undo(err, false);
  }
  if (readOnly && !noWrite) {
    const std::string record = WriteBitsText(mode & 0222);
    if (node.Set(kWriteBitsName, record.data(), record.size()) != 0) return undo(errno, true);
  } else if (!readOnly && oldRecordSize >= 0 && node.Remove(kWriteBitsName) != 0) {
    return undo(errno, true);
  }
  // Not ours to chmod: everything goes back so nothing changed.
  if (!chmodTo(target)) return undo(errno, true);
  SetLastError(ERROR_SUCCESS);
  return 0;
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
