#include "platform/fs/fs_node.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/safe_path.h"

namespace velloran::fs_detail {

namespace {

std::mutex g_handleMutex;
std::vector<HandleInfo> g_handles;

}  // namespace

void Register(int fd, const HandleInfo& info) {
  std::lock_guard lock(g_handleMutex);
  // The descriptor is the index, so it must not be negative; the 64 spare slots save a resize for
  // each new descriptor.
  if (static_cast<std::size_t>(fd) >= g_handles.size()) g_handles.resize(fd + 64);
  g_handles[fd] = info;
}

std::optional<HandleInfo> Lookup(THandle handle) {
  std::lock_guard lock(g_handleMutex);
  if (handle < 0 || static_cast<std::size_t>(handle) >= g_handles.size() || !g_handles[handle].open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // A copy, since another thread's Register may move the table once the lock is gone.
  return g_handles[handle];
}

void ForgetOpenLook(THandle handle) {
  std::lock_guard lock(g_handleMutex);
  if (handle >= 0 && static_cast<std::size_t>(handle) < g_handles.size()) {
    g_handles[handle].hasOpenLook = false;
    g_handles[handle].dosAbsentAtOpen = false;
  }
}

void SetVolume(THandle handle, Volume volume) {
  std::lock_guard lock(g_handleMutex);
  if (handle >= 0 && static_cast<std::size_t>(handle) < g_handles.size())
    g_handles[handle].volume = volume;
}

bool Unregister(THandle handle) {
  std::lock_guard lock(g_handleMutex);
  if (handle < 0 || static_cast<std::size_t>(handle) >= g_handles.size() || !g_handles[handle].open)
    return false;
  g_handles[handle] = HandleInfo{};
  return true;
}

// "/a/.x" and "..." count as dot names; ".", ".." and a path ending in a slash do not.
bool IsDotName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return name[0] == '.' && name[1] != '\0' && !(name[1] == '.' && name[2] == '\0');
}

Node NodeOf(const OpenedEntry& entry) {
  // The Node borrows the text of procPath, so the entry must outlive it.
  return Node{entry.fd.Get(), entry.procPath.empty() ? nullptr : entry.procPath.c_str()};
}

bool ProbeNtfs(const Node& node, std::uint32_t* word) {
  if (!NtfsVolumesMayExist()) return false;
  unsigned char buf[4];
  // A value of another size counts as no NTFS word: a shorter one fails the test, a longer one
  // makes the call itself fail.
  if (node.Get(kNtfsAttrib, buf, sizeof buf) != 4) return false;
  *word = LoadU32(buf);
  return true;
}

bool ReadDos(const Node& node, DosAttrib* dos, bool* absent) {
  unsigned char buf[1024];
  const ssize_t n = AskSmallFirst(sizeof buf, [&](std::size_t size) { return node.Get(kDosAttribName, buf, size); });
  if (absent) *absent = n < 0 && errno == ENODATA;
  if (n < 0) return false;
  const auto parsed = ParseDosAttrib(buf, static_cast<std::size_t>(n));
  if (!parsed) return false;
  *dos = *parsed;
  return true;
}

Stored ReadStored(const Node& node, Volume known) {
  Stored s;
  if (known != Volume::Other && ProbeNtfs(node, &s.ntfsAttrib)) {
    s.ntfs = true;
    return s;
  }
  s.hasDos = ReadDos(node, &s.dos, &s.dosAbsent);
  return s;
}

bool ModeSaysReadOnly(const Stored& s, mode_t mode) {
  // For mode 0464 the group may write, so without a stored word the file is not read-only, while
  // bare text, which looks at the owner's bit alone, makes it so.
  if (!s.hasDos || !s.dos.hasAttrib) return !(mode & 0222);
  return s.dos.bareText && !(mode & S_IWUSR);
}

std::uint32_t WordFrom(const Stored& s, mode_t mode, bool dotName) {
  if (s.ntfs) return s.ntfsAttrib ? s.ntfsAttrib : FILE_ATTRIBUTE_NORMAL;
  const bool dir = S_ISDIR(mode);
  std::uint32_t w = 0;
  if (s.hasDos) {
    // The directory bit is taken from the mode instead, and the normal bit is valid only when no
    // other is set, so neither is carried over.
    w = s.dos.hasAttrib ? s.dos.attrib & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL) : 0;
  } else {
    // Defaults for an entry without a DOS value: a file ".x" with mode 0444 gets archive, hidden
    // and read-only, 0x20 + 0x02 + 0x01 = 0x23.
    if (!dir) w |= FILE_ATTRIBUTE_ARCHIVE;
    if (dotName) w |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (dir) w |= FILE_ATTRIBUTE_DIRECTORY;
  if (!dir && ModeSaysReadOnly(s, mode)) w |= FILE_ATTRIBUTE_READONLY;
  return w ? w : FILE_ATTRIBUTE_NORMAL;
}

// Unlike WordFrom, this keeps the stored bits unmasked and may return 0 instead of the normal
// attribute.
std::uint32_t StoredWordFor(const Stored& s, mode_t mode, bool dotName) {
  if (s.hasDos && s.dos.hasAttrib)
    return s.dos.attrib |
           (!S_ISDIR(mode) && ModeSaysReadOnly(s, mode) ? std::uint32_t{FILE_ATTRIBUTE_READONLY} : 0u);
  const bool dir = S_ISDIR(mode);
  std::uint32_t w = dir ? FILE_ATTRIBUTE_DIRECTORY : 0u;
  if (!s.hasDos) {
    if (!dir) w |= FILE_ATTRIBUTE_ARCHIVE;
    if (dotName) w |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (!dir && !(mode & 0222)) w |= FILE_ATTRIBUTE_READONLY;
  return w;
}

std::optional<mode_t> ParseWriteBits(const unsigned char* value, ssize_t size) {
  // Size may be the -1 of a failed xattr read.
  if (size <= 0 || size > 4) return std::nullopt;
  mode_t bits = 0;
  for (ssize_t i = 0; i < size; ++i) {
    if (value[i] < '0' || value[i] > '7') return std::nullopt;
    bits = bits * 8 + (value[i] - '0');
  }
  // "020" gives 16, which is octal 020, and passes; "644" is refused because it holds read bits.
  if (bits == 0 || (bits & ~mode_t{0222})) return std::nullopt;
  return bits;
}

std::string WriteBitsText(mode_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(bits));
  return text;
}

mode_t CurrentUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  // This common default stands when the status file cannot be opened or has no Umask line.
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

mode_t WriteBitsToGiveBack(const std::optional<mode_t>& record, mode_t mode) {
  // Whoever may set a user xattr on the file can write a record: it never opens the file to
  // everyone, nor lets anyone but the owner change a set-id program.
  const mode_t bits = record ? *record & ~mode_t{S_IWOTH} : S_IWUSR | (((mode & 0044) >> 1) & ~CurrentUmask());
  // With no record, mode 0444 and umask 002, the group and other read bits shift to 022, the umask
  // leaves 020, and the owner's bit makes 0220. A record of 002 loses its only bit and ends as
  // 0200, so the result is never empty.
  const mode_t allowed = mode & (S_ISUID | S_ISGID) ? bits & S_IWUSR : bits;
  return allowed ? allowed : mode_t{S_IWUSR};
}

FILETIME FromTs(const struct statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

bool Before(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

FILETIME CreationFrom(const Stored& s, const struct statx& stx) {
  if (s.hasDos && s.dos.hasCreateTime) return s.dos.createTime;
  if (stx.stx_mask & STATX_BTIME) return FromTs(stx.stx_btime);
  struct statx_timestamp least = stx.stx_ctime;
  if (Before(stx.stx_mtime, least)) least = stx.stx_mtime;
  if (Before(stx.stx_atime, least)) least = stx.stx_atime;
  return FromTs(least);
}

bool ReadNtfsTimes(const Node& node, Times* t) {
  if (!NtfsVolumesMayExist()) return false;
  unsigned char buf[32];
  // The value holds three 64-bit times in the order creation, write, access; a shorter one leaves
  // t untouched.
  if (node.Get(kNtfsTimes, buf, sizeof buf) < 24) return false;
  t->creation = LoadU64(buf);
  t->lastWrite = LoadU64(buf + 8);
  t->lastAccess = LoadU64(buf + 16);
  return true;
}

bool AttributeWordOfNode(const Node& node, const struct stat& st, bool dotName, std::uint32_t* word,
                         Volume* volume, bool* dosAbsent) {
  if (dosAbsent) *dosAbsent = false;
  if (S_ISLNK(st.st_mode)) {
    *word = FILE_ATTRIBUTE_REPARSE_POINT;
    return true;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *word = FILE_ATTRIBUTE_DEVICE;
    return true;
  }
  // A volume already known not to be NTFS is not asked for the NTFS attribute word.
  const Stored s = ReadStored(node, volume ? *volume : Volume::Unknown);
  if (volume) *volume = s.ntfs ? Volume::Ntfs : Volume::Other;
  if (dosAbsent) *dosAbsent = s.dosAbsent;
  *word = WordFrom(s, st.st_mode, dotName);
  return true;
}

bool OnFusefat(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && KindOfDevice(st.st_dev).fusefat;
}

DeviceKind KindOfEntry(const ParentDir& parent, dev_t dev) {
  struct Memo {
    std::weak_ptr<const UniqueFd> folder;
    dev_t dev = 0;
    DeviceKind kind;
  };
  thread_local Memo memo;
  const auto& holder = parent.holder;
  if (holder && memo.dev == dev && !memo.folder.expired() && !memo.folder.owner_before(holder) &&
      !holder.owner_before(memo.folder))
    return memo.kind;
  const DeviceKind kind = KindOfDevice(dev);
  struct stat st {};
  if (holder && kind.listed && fstat(parent.fd, &st) == 0 && st.st_dev == dev) memo = Memo{holder, dev, kind};
  return kind;
}

// True for a null pointer, zero or all bits set, none of which is a time to store; null is tested
// first, before the pointer is read.
bool KeepStamp(const FILETIME* t) { return !t || *t == 0 || *t == ~FILETIME{0}; }

namespace {
constexpr long kSysGetxattrat = 464;
constexpr long kSysListxattrat = 465;
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
}  // namespace

ssize_t GetXattrAtRaw(int dirFd, const char* name, const char* attr, void* buf, std::size_t size) {
  XattrArgs args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
  return syscall(kSysGetxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
}

ssize_t ListXattrAtRaw(int dirFd, const char* name, char* list, std::size_t size) {
  return syscall(kSysListxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, list, size);
}

}  // namespace velloran::fs_detail
