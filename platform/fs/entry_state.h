// What a run may change on one entry, read exactly as the volume keeps it so that it can be put back
// byte for byte: the identity (device, inode), the mode, the raw access and write times, the change
// time (to notice a later change by someone else), the attribute word, and the raw extended
// attributes that hold the attributes and times (user.DOSATTRIB, the read-only write-bit record,
// system.ntfs_attrib, system.ntfs_times). Every entry is reached through the safe resolution of
// safe_path.h and acted on through its own descriptor; nothing here follows a planted link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velloran {

struct RawValue {
  bool present = false;
  std::string bytes;
};

struct Timestamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const Timestamp&) const = default;
};

struct EntryState {
  bool found = false;
  int error = 0;             // errno when not found (EACCES with linkRefused for a refused link)
  bool linkRefused = false;  // a link on the way may not be followed
  bool directory = false, regular = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::uint32_t mode = 0, uid = 0;
  Timestamp atime, mtime, ctime;
  bool hasBirth = false;  // the volume gave a birth time (an inode number used again gets a new one)
  Timestamp birth;
  // Filled with kCaptureXattrs (xattrs true once they were read).
  bool xattrs = false;
  bool ntfs = false;         // system.ntfs_attrib answered: an NTFS volume
  bool userXattrs = true;    // false where the volume refuses user xattrs (FAT and exFAT cards)
  bool writeRefused = false; // the file layer refuses to open it for writing there (a fusefat card)
  std::uint32_t word = 0;    // the attribute word as FileGetAttr reads it
  std::uint64_t creation = 0, lastAccess = 0, lastWrite = 0;  // as GetFileTime reads them
  RawValue dosAttrib, writeBits, ntfsAttrib, ntfsTimes;
};

enum : unsigned { kCaptureStat = 0, kCaptureXattrs = 1 };

// Looks at the entry at a code-page path without following it. False (state.found false, error
// set) when it cannot be reached.
bool CaptureEntryState(const std::string& path, unsigned what, EntryState* state);

// The stat fields (no xattrs) of the entry open at fd, as a look by name fills them.
bool CaptureOpenState(int fd, EntryState* state);

// Hands a look just taken at an entry (its stat fields) to the next opening by this thread: when that
// opening reaches the same inode, the look serves its first read of the stamps. Any opening ends
// the offer.
void OfferLookToNextOpen(const EntryState& state);

// Looks read xattrs by name through the entry's folder where the kernel can (getxattrat), else
// through a descriptor of the entry. On: always through a descriptor (tests compare the two ways).
void SetCaptureThroughDescriptors(bool on);

// Whether two looks saw the same inode: device, inode number and, where the volume keeps one, birth
// time.
bool SameEntry(const EntryState& a, const EntryState& b);

// Which parts RestoreEntryState puts back.
enum : unsigned { kRestoreXattrs = 1, kRestoreMode = 2, kRestoreTimes = 4 };

// Puts the captured parts back on the entry at path, which must still be the same inode (device and
// inode as captured). Extended attributes first (a value that was absent is removed), then the mode,
// then the times (last, since the other steps move none of them but a later write would). 0 or an
// errno value (ESTALE when another entry now stands there).
int RestoreEntryState(const std::string& path, const EntryState& old, unsigned parts);

// Reads count bytes at offset of the regular file at path (the same inode as dev/ino); 0 or errno.
// Several reads of that file through one opening: `use` gets a reader of count bytes at offset (fewer
// at the end of the file). 0, or the errno of the opening (use is then not called).
using EntryByteReader = std::function<void(std::uint64_t offset, std::size_t count, std::string* out)>;
int ReadEntry(const std::string& path, std::uint64_t dev, std::uint64_t ino,
              const std::function<void(const EntryByteReader&)>& use);
int ReadEntryBytes(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t offset,
                   std::size_t count, std::string* out);
// Writes bytes at offset of that file, opened for writing through its folder; 0 or errno.
int WriteEntryBytes(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t offset,
                    const std::string& bytes);

// True when the folder at path cannot be renamed on its volume because of what it holds.
bool FolderRenameRefused(const std::string& path);

// The names (native) in the folder at path (a folder path ending in "/"), read through the safe
// resolution; false when it cannot be read.
bool ListFolderNames(const std::string& folderPath, std::vector<std::string>* names);

// True when the folder at path holds an entry spelt exactly as the last component of path (links not
// followed). A name the volume reports as taken that is not listed so is held by a case twin.
bool FolderListsExactName(const std::string& path);

}  // namespace velloran
