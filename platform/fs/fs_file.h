// File and directory handles, reading and writing at positions, time stamps and attributes.
// Included through platform/fs.h.
#pragma once

#include <functional>
#include <cstdint>
#include <string>

#include "platform/datetime.h"

namespace velloran {

using THandle = std::intptr_t;
constexpr THandle INVALID_HANDLE_VALUE = -1;

// FileOpen modes (VCL): access in the low bits, sharing in the next.
enum : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,     // treated as exclusive, like "no sharing"
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
};

// CreateFileA flags.
enum : std::uint32_t {
  GENERIC_READ = 0x80000000u,
  GENERIC_WRITE = 0x40000000u,
  FILE_SHARE_READ = 0x1,
  FILE_SHARE_WRITE = 0x2,
  FILE_SHARE_DELETE = 0x4,
  CREATE_NEW = 1,
  CREATE_ALWAYS = 2,
  OPEN_EXISTING = 3,
  OPEN_ALWAYS = 4,
  TRUNCATE_EXISTING = 5,
  FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u,
};

// File attribute bits.
enum : std::uint32_t {
  FILE_ATTRIBUTE_READONLY = 0x01,
  FILE_ATTRIBUTE_HIDDEN = 0x02,
  FILE_ATTRIBUTE_SYSTEM = 0x04,
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_ARCHIVE = 0x20,
  FILE_ATTRIBUTE_DEVICE = 0x40,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_ATTRIBUTE_TEMPORARY = 0x100,
  FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
  FILE_ATTRIBUTE_OFFLINE = 0x1000,
  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000,
};

// CreateFileA. Share mode 0 takes an exclusive flock, share-read a shared one; a conflicting lock
// fails as a sharing violation (programs that take no locks are not seen). Write access to a file
// with the read-only attribute fails with access denied, for every user. FILE_FLAG_BACKUP_SEMANTICS
// allows opening a directory.
[[nodiscard]] THandle CreateFileA(const std::string& path, std::uint32_t access, std::uint32_t share,
                                  std::uint32_t disposition, std::uint32_t flags);
bool CloseHandle(THandle handle);

// VCL-style file functions over the same handles.
[[nodiscard]] THandle FileOpen(const std::string& path, unsigned mode);
void FileClose(THandle handle);
// Origin 0 = from the start, 1 = from the current position, 2 = from the end. -1 on failure.
std::int64_t FileSeek(THandle handle, std::int64_t offset, int origin);
// The length of an open file as its opening found it (the handle is always a regular file's, so
// it can seek), without a further call; -1 for a folder's handle.
std::int64_t FileSizeAtOpen(THandle handle);
// Bytes read or written, -1 on failure.
int FileRead(THandle handle, void* buffer, int count);
int FileWrite(THandle handle, const void* buffer, int count);
// The same at a position, which the handle's own position does not follow.
int FileReadAt(THandle handle, std::int64_t position, void* buffer, int count);
int FileWriteAt(THandle handle, std::int64_t position, const void* buffer, int count);

// The three stamps of an open file or directory, read and written together (ntfs-3g keeps them in
// system.ntfs_times; elsewhere last-write and last-access are mtime and atime, and the creation time
// lives in user.DOSATTRIB). In SetFileTime a null pointer, 0 or all ones leaves that stamp as it is;
// it needs a handle with write access. Where the kernel ntfs3 driver would have to change the
// creation time the call fails changing nothing; a volume without user xattrs (exFAT, FAT) keeps
// its own creation time, stores the other two, and the call succeeds only when one of those
// changed. True on success.
bool GetFileTime(THandle handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
bool SetFileTime(THandle handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
// GetFileTime, then `change` on the three stamps, then, when it returns true, SetFileTime of what it
// made of them, from the one look at the file the read took (keepUnchanged: a stamp left as read is
// passed as "keep"). False when either fails (GetLastError tells why); *read says whether the stamps
// were read. creationUsed false (with keepUnchanged): `change` neither reads nor sets the creation
// time, so the read skips what only it needs off NTFS (the stored value); a creation time that is
// set all the same is written from a fresh read.
using FileTimeChange = std::function<bool(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite)>;
bool ChangeFileTime(THandle handle, const FileTimeChange& change, bool keepUnchanged, bool* read,
                    bool creationUsed = true);

// The attribute word of a path (links not followed): a link is 0x400, a FIFO, socket or device
// 0x40; otherwise what the volume stores (see DESIGN.md), 0x80 when nothing is set. -1 on failure.
int FileGetAttr(const std::string& path);
// SetFileAttributesA: the attributes become exactly the mask (of what the volume keeps: R, H, S,
// A, temporary, offline, not-indexed). Off NTFS read-only also clears the file's write bits, and
// clearing it gives back the bits setting it took (recorded in user.velloran.writebits). On a
// volume without user xattrs only what the entry already reads as, and read-only where the volume
// keeps it in the mode, can be set.
// Links and devices take none. 0 on success, else the error code.
int FileSetAttr(const std::string& path, int attributes);

// DeleteFileA: removes a file (never a directory; a link itself, never its target). Fails with
// access denied while the file is read-only.
[[nodiscard]] bool DeleteFile(const std::string& path);

}  // namespace velloran
