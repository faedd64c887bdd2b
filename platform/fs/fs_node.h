// Private to platform/: how the file layer reaches an entry (a descriptor, an O_PATH descriptor
// through its /proc/self/fd name, or a path never followed) and reads what its volume stores for it:
// the attribute word (system.ntfs_attrib on NTFS, Samba's user.DOSATTRIB elsewhere, else the mode
// bits and the name), the three times, and the write bits that setting read-only took. Shared by the
// handle, time and attribute parts of the layer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/datetime.h"
#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/safe_path.h"

namespace velloran::fs_detail {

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
  // The handle may be on a FUSE mount (fusefat's quirks are looked for only there); false once the
  // volume's type said otherwise.
  bool fuse = true;
  // A folder's record as its opening took it, or a file's as its opener had just looked at it, for
  // the first read of its stamps (nothing has changed them through the handle before that read).
  bool hasOpenLook = false;
  struct statx openLook {};
  // The opening looked for the file's user.DOSATTRIB and found none: the first read of its stamps
  // need not look again (nothing has written through the handle before that read).
  bool dosAbsentAtOpen = false;
  // A file's length as its opening found it (-1 for a folder).
  std::int64_t openSize = -1;
  // Something the opening saw still serves the first read of the stamps (ForgetOpenLook ends it).
  [[nodiscard]] bool HoldsOpeningSight() const { return hasOpenLook || dosAbsentAtOpen; }
};

void Register(int fd, const HandleInfo& info);

// The handle's stamps are read or written: what its opening saw (its record, an absent stored
// value) no longer serves.
void ForgetOpenLook(THandle handle);

// The info of an open handle; nullopt (and ERROR_INVALID_HANDLE) for anything else.
std::optional<HandleInfo> Lookup(THandle handle);

void SetVolume(THandle handle, Volume volume);

// Forgets an open handle; false when it was not one.
bool Unregister(THandle handle);

bool IsDotName(const char* path);

// Little-endian fields of the NTFS xattrs.
inline std::uint32_t LoadU32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadU64(const unsigned char* p) {
  return LoadU32(p) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void StoreU64(unsigned char* p, std::uint64_t v) {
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
Node NodeOf(const OpenedEntry& entry);

// What the volume stores for one entry.
struct Stored {
  bool ntfs = false;
  std::uint32_t ntfsAttrib = 0;
  bool hasDos = false;  // a user.DOSATTRIB value in a form Samba reads
  bool dosAbsent = false;  // the volume said there is no user.DOSATTRIB value at all
  DosAttrib dos;
};

bool ProbeNtfs(const Node& node, std::uint32_t* word);

// False when there is no readable value; *absent then says whether there is none at all.
bool ReadDos(const Node& node, DosAttrib* dos, bool* absent = nullptr);

Stored ReadStored(const Node& node, Volume known = Volume::Unknown);

// Whether a file's mode bits make it read-only beside what is stored: Samba's versioned blob says
// itself (a Windows client that clears read-only over a share changes only the xattr, as Samba reads
// it); Wine's bare hex text leaves the bit out and keeps read-only as an owner without write bit;
// without a stored word, no write bit at all means read-only.
bool ModeSaysReadOnly(const Stored& s, mode_t mode);

// The word for a regular file or directory from what is stored and the mode bits.
std::uint32_t WordFrom(const Stored& s, mode_t mode, bool dotName);

// The word stored in a new user.DOSATTRIB value when only the creation time changes: the word the
// entry reads as now.
std::uint32_t StoredWordFor(const Stored& s, mode_t mode, bool dotName);

// Setting read-only on a file takes its write bits; they are kept beside the attribute word (octal
// text, e.g. "020") so that clearing it gives back exactly those bits, after a restart too.
constexpr const char* kWriteBitsName = "user.velloran.writebits";

std::optional<mode_t> ParseWriteBits(const unsigned char* value, ssize_t size);

std::string WriteBitsText(mode_t bits);

// The process's umask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask();

// The write bits clearing read-only gives a file that has none: the recorded ones; without a
// record (made read-only by another program, or by Samba), the owner's write bit and the write bit
// of each class that may read it, less the umask, as a new file would get them. Never other
// write from a record, and only the owner's on a set-user-ID or set-group-ID file.
mode_t WriteBitsToGiveBack(const std::optional<mode_t>& record, mode_t mode);

FILETIME FromTs(const struct statx_timestamp& t);

bool Before(const struct statx_timestamp& a, const struct statx_timestamp& b);

// Creation time off NTFS: the stored one, else the inode's birth time, else the least of the
// change, write and access times (as Samba computes it).
FILETIME CreationFrom(const Stored& s, const struct statx& stx);

struct Times {
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
};

bool ReadNtfsTimes(const Node& node, Times* t);

// *dosAbsent (when given): the stored word was looked for and there is no value at all.
bool AttributeWordOfNode(const Node& node, const struct stat& st, bool dotName, std::uint32_t* word,
                         Volume* volume, bool* dosAbsent = nullptr);

bool KeepStamp(const FILETIME* t);

// Whether the descriptor's entry lies on a fusefat mount (fuse.fusefat). That FAT server (0.1a)
// deletes a file renamed to a name beyond ASCII, stores times as UTC a month too early, and
// shows no entry as read-only: renames to such names and time changes are refused there, and an
// open for writing too, since read-only cannot be ruled out.
bool OnFusefat(int fd);

// The volume kind of an entry of a resolved folder on device dev. Entries on the folder's own device
// are answered from what was found for the folder this thread holds open: while its descriptor is
// open its volume stays mounted (lazily at worst), so the device number cannot pass to another.
DeviceKind KindOfEntry(const ParentDir& parent, dev_t dev);

// The kernel clears a buffer of the size asked for before it looks for an xattr value, which most
// files lack: `get(size)` is asked with a small size first (Samba's and Wine's values fit), and
// with the whole size only when the value is longer (ERANGE).
constexpr std::size_t kXattrFirstAsk = 256;
template <typename Get>
ssize_t AskSmallFirst(std::size_t size, Get get) {
  if (size <= kXattrFirstAsk) return get(size);
  const ssize_t n = get(kXattrFirstAsk);
  return n < 0 && errno == ERANGE ? get(size) : n;
}

// getxattrat(2) and listxattrat(2) (Linux 6.13): an entry's xattrs read by its name in an open
// folder, the name not followed; -1 with ENOSYS on older kernels (each caller has its own way then).
ssize_t GetXattrAtRaw(int dirFd, const char* name, const char* attr, void* buf, std::size_t size);
ssize_t ListXattrAtRaw(int dirFd, const char* name, char* list, std::size_t size);

// The look offered to this thread's next opening (OfferLookToNextOpen), taken and so ended; false
// when there is none.
bool TakeOfferedLook(struct statx* look);

}  // namespace velloran::fs_detail
