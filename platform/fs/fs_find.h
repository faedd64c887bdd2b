// Directory enumeration (FindFirst / FindNext / FindClose over TSearchRec), the Windows wildcard
// rules, and DirReader, the enumerator underneath that reads each field only when asked (the search
// uses it directly so that a plain walk costs a readdir, and a stat only for names that match).
// Included through platform/fs.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/datetime.h"

namespace velloran {

enum : std::uint32_t { ERROR_NO_MORE_FILES = 18 };

// FindFirst attribute filter bits (VCL): entries with hidden, system, volume or directory bits are
// returned only when the filter asks for them.
enum : int {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faVolumeID = 0x08,
  faDirectory = 0x10,
  faArchive = 0x20,
  faAnyFile = 0x3F,
};

// Windows file-name wildcards: "*" any run of characters, "?" one character (a double-byte
// character counts as one), ASCII letters match regardless of case, and a trailing ".*" also matches
// a name without that part (so "*.*" matches every name). Bytes of multi-byte characters are never
// folded and never matched from a trail byte. A pattern holding "/" matches no name.
class NamePattern {
 public:
  explicit NamePattern(std::string pattern);
  [[nodiscard]] bool Matches(const std::string& name) const;
  // True for patterns that are "*" and an ASCII tail without wildcards ("*.jpg", "*"): for them a
  // UTF-8 name matches exactly when its code-page form does, so a caller may test the native name
  // with MatchesNative and convert only the names that match.
  [[nodiscard]] bool NativeTestable() const { return m_suffixOnly; }
  [[nodiscard]] bool MatchesNative(const char* name, std::size_t length) const;
  [[nodiscard]] const std::string& Text() const { return m_pattern; }

 private:
  static bool Wildcard(const std::string& name, const std::string& pattern);
  std::string m_pattern;
  std::string m_base;        // the pattern without its trailing ".*"
  bool m_dotStarTail = false;
  bool m_slash = false;
  bool m_suffixOnly = false;  // "*" followed by m_suffix
  std::string m_suffix;
};

// Kinds of directory entries as the attribute word sees them.
enum class EntryKind { Directory, File, Link, Device, Unknown };

// One open directory. Next() steps over raw entries; the name comes as the file system has it and,
// on request, in the code page. Kind() needs no system call when readdir reports the type.
// Attributes(), Size() and the times read the entry (lstat-like: links are not followed) once.
class DirReader {
 public:
  DirReader() = default;
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // Opens a native path (links in it are followed, as Windows follows them in a path; with
  // noFollow a link as the last component is refused). A reader of the same walk, when given,
  // lends what it learnt from the mount table.
  bool Open(const std::string& nativePath, bool noFollow = false, const DirReader* sameWalk = nullptr);
  // Opens the subdirectory `nativeName` of an open reader; the entry itself must not be a link.
  bool OpenChild(const DirReader& parent, const std::string& nativeName);
  // The same below a folder descriptor held apart from its reader (see TakeFd); parentPath is that
  // folder's native path, ntfsMounts what the walk learnt from the mount table.
  bool OpenChildAt(int parentFd, const std::string& parentPath, const std::string& nativeName, bool ntfsMounts);
  // Takes over a folder descriptor opened elsewhere (give it back with TakeFd); nativePath is the
  // folder's path, ntfsMounts as above.
  bool OpenFd(int fd, const std::string& nativePath, bool ntfsMounts);
  // Opens a native path through the safe component walk (links among its folders only where the
  // link rule allows them; a link as the last component refused), with the walk's mount-table
  // answer. For a folder whose parent is not held open: a link swapped into its path since it was
  // listed leads nowhere.
  bool OpenPath(const std::string& nativePath, bool ntfsMounts);
  // A search root: the whole path, its last component included, through the safe component walk,
  // and the mount table looked at afresh.
  bool OpenRoot(const std::string& nativePath);
  void Close();
  // Hands the open descriptor to the caller (who closes it) and closes the reader otherwise, so a
  // listed folder can keep only its descriptor while its subdirectories are still to be opened.
  [[nodiscard]] int TakeFd();
  [[nodiscard]] bool NtfsMounts() const { return m_ntfsMounts; }
  [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
  [[nodiscard]] int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }

  // Where attribute words are stored: on NTFS volumes, and wherever user xattrs exist (Samba and
  // Wine write user.DOSATTRIB, also for files in folders that carry none). A volume that refuses
  // user xattrs is noticed at its first refusal, and no word is looked for there again.
  [[nodiscard]] bool OnNtfs() const { return m_ntfs; }
  [[nodiscard]] bool UserXattrs() const { return m_userXattrs; }

  // Advances to the next entry ("." and ".." included); false at the end or on a read error.
  bool Next();
  // Makes the named entry the current one without reading the folder, so that its fields can be
  // read on demand; its type is then learnt from the entry itself.
  // With a known kind (a directory or a file, as a listing found it), no look at the entry is
  // needed for its kind.
  void Select(const char* nativeName, std::size_t length, EntryKind known = EntryKind::Unknown);
  const char* NativeName() const { return m_entry->d_name; }
  std::size_t NativeNameLength() const { return m_nameLength; }
  // The name in the code page; nullopt when it does not convert (such entries are skipped).
  std::optional<std::string> Name() const;

  EntryKind Kind();
  // The attribute word (directory, reparse point for links, device for FIFOs, sockets and devices;
  // read-only, hidden, system and archive from the volume). -1 when the entry cannot be read.
  // With modeReadOnly false, the read-only bit that a file without write bits gets is left out,
  // which spares the stat when only a set that holds read-only is tested.
  std::int64_t Attributes(bool modeReadOnly = true);
  std::int64_t Size();
  FILETIME LastWriteTime();
  FILETIME LastAccessTime();
  FILETIME CreationTime();

 private:
  // The record getdents64 returns.
  struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  static constexpr std::size_t kBufferSize = 32 * 1024;

  bool Adopt(int fd);
  bool StatEntry();
  bool ReadDosAttrib();
  void ProbeVolume();

  int m_fd = -1;
  std::string m_path;  // native path of the directory, for the fallbacks without an *at call
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_bufferUsed = 0, m_bufferPos = 0;
  const Dirent64* m_entry = nullptr;
  std::size_t m_nameLength = 0;
  bool m_ntfsMounts = true;   // some NTFS volume is mounted
  bool m_ntfs = false;        // the volume keeps system.ntfs_attrib
  bool m_userXattrs = true;   // user.DOSATTRIB can exist here
  // Per-entry state, reset by Next().
  bool m_statDone = false, m_statOk = false;
  bool m_attribDone = false;
  bool m_hasAttrib = false, m_hasCreate = false;
  bool m_hasWord = false;  // the stored value holds an attribute word
  bool m_bareText = false;  // ... as Wine's bare hex text
  std::uint32_t m_attrib = 0;
  FILETIME m_create = 0;
  struct stat m_st {};
};

// Folder entries in the order NTFS keeps them: the names as UTF-16, each code unit upper-cased,
// compared as unsigned numbers (so every ASCII name comes before a Chinese one). Bytes that are no
// UTF-8 count as code units of their own above the surrogates.
[[nodiscard]] bool NtfsNameLess(const char* a, std::size_t aLength, const char* b, std::size_t bLength);
// The same order as a three-way comparison: below, at or above zero.
[[nodiscard]] int NtfsNameCompare(const char* a, std::size_t aLength, const char* b, std::size_t bLength);

// The record of FindFirst / FindNext: name (code page), attribute word, size and the three times.
struct TSearchRec {
  std::string Name;
  int Attr = 0;
  std::int64_t Size = 0;
  FILETIME CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0;
  int ExcludeAttr = 0;
  std::shared_ptr<void> FindHandle;
};

// path = folder + "/" + pattern. 0 on success with the first match in rec, else a Windows error
// code (ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND for a missing folder).
// Names that do not convert to the code page are skipped.
[[nodiscard]] int FindFirst(const std::string& path, int attr, TSearchRec& rec);
[[nodiscard]] int FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);

}  // namespace velloran
