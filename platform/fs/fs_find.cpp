#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/codepage.h"
#include "platform/fs/dos_attrib.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_node.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

}  // namespace

NamePattern::NamePattern(std::string pattern) : m_pattern(std::move(pattern)) {
  m_slash = m_pattern.find('/') != std::string::npos;
  if (m_pattern.size() >= 2 && m_pattern.compare(m_pattern.size() - 2, 2, ".*") == 0) {
    m_dotStarTail = true;
    m_base = m_pattern.substr(0, m_pattern.size() - 2);
  }
  if (m_pattern == "*.*") {
    m_suffixOnly = true;
  } else if (!m_pattern.empty() && m_pattern[0] == '*') {
    const std::string tail = m_pattern.substr(1);
    if (IsAscii(tail) && tail.find_first_of("*?/") == std::string::npos) {
      m_suffixOnly = true;
      m_suffix = tail;
    }
  }
}

bool NamePattern::MatchesNative(const char* name, std::size_t length) const {
  if (m_suffix.size() > length) return false;
  const char* tail = name + (length - m_suffix.size());
  for (std::size_t i = 0; i < m_suffix.size(); ++i)
    if (Fold(static_cast<unsigned char>(tail[i])) != Fold(static_cast<unsigned char>(m_suffix[i])))
      return false;
  return true;
}

// Greedy matching with one back-tracking point per "*", walking both texts by whole characters so
// that nothing is compared from a trail byte.
bool NamePattern::Wildcard(const std::string& name, const std::string& p) {
  std::size_t ni = 0, pi = 0;
  std::size_t starP = std::string::npos, starN = 0;
  const std::size_t n = name.size(), m = p.size();
  while (ni < n) {
    if (pi < m && p[pi] == '*') {
      starP = ++pi;
      starN = ni;
      continue;
    }
    if (pi < m && p[pi] == '?') {
      ++pi;
      ni += CharLength(name, ni);
      continue;
    }
    if (pi < m) {
      const std::size_t lp = CharLength(p, pi), ln = CharLength(name, ni);
      bool same;
      if (lp == 1 && ln == 1)
        same = Fold(static_cast<unsigned char>(p[pi])) == Fold(static_cast<unsigned char>(name[ni]));
      else
        same = lp == ln && p.compare(pi, lp, name, ni, ln) == 0;
      if (same) {
        pi += lp;
        ni += ln;
        continue;
      }
    }
    if (starP == std::string::npos) return false;
    starN += CharLength(name, starN);
    ni = starN;
    pi = starP;
  }
  while (pi < m && p[pi] == '*') ++pi;
  return pi == m;
}

bool NamePattern::Matches(const std::string& name) const {
  if (m_slash || m_pattern.empty()) return false;
  // In the code page an ASCII byte can be a trail byte, so the suffix must start a character.
  if (m_suffixOnly)
    return MatchesNative(name.data(), name.size()) && IsCharBoundary(name, name.size() - m_suffix.size());
  return Wildcard(name, m_pattern) || (m_dotStarTail && Wildcard(name, m_base));
}

namespace {

// getxattrat(2) (Linux 6.13) reads an entry's attribute relative to its directory, as fstatat
// does, without walking the whole path again; older kernels fall back to lgetxattr on the path.
// Shared by the threads that list folders ahead of a search; a relaxed flag is enough, as every
// thread that still tries the *at call only learns the same answer again.
std::atomic<bool> g_noGetxattrat{false};

ssize_t GetXattrAtOnce(int dirFd, const char* name, const char* attr, void* buf, std::size_t size) {
  // Without the *at call the entry is named through the folder's descriptor (/proc/self/fd), so
  // the folder is not looked up again by its path.
  auto byPath = [&] {
    char folder[40];
    std::snprintf(folder, sizeof folder, "/proc/self/fd/%d/", dirFd);
    return lgetxattr((std::string(folder) + name).c_str(), attr, buf, size);
  };
  if (!g_noGetxattrat.load(std::memory_order_relaxed)) {
    const ssize_t rc = fs_detail::GetXattrAtRaw(dirFd, name, attr, buf, size);
    if (rc >= 0 || (errno != ENOSYS && errno != EPERM)) return rc;
    // Unknown to the kernel, or refused by a sandbox's syscall filter (which answers EPERM): the
    // path call decides, and when it is not refused too, the *at call is given up for good.
    const int err = errno;
    const ssize_t n = byPath();
    if (err == ENOSYS || n >= 0 || errno != EPERM) g_noGetxattrat.store(true, std::memory_order_relaxed);
    return n;
  }
  return byPath();
}

ssize_t GetXattrAt(int dirFd, const char* name, const char* attr, void* buf, std::size_t size) {
  return fs_detail::AskSmallFirst(size, [&](std::size_t n) { return GetXattrAtOnce(dirFd, name, attr, buf, n); });
}

std::uint32_t LoadLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t LoadLe64(const unsigned char* p) { return LoadLe32(p) | (std::uint64_t{LoadLe32(p + 4)} << 32); }

// A name starting with "." is hidden; "." and ".." stand for folders themselves and are not.
bool DotHidden(const char* n) { return n[0] == '.' && n[1] != 0 && !(n[1] == '.' && n[2] == 0); }

FILETIME FromTimespec(const struct timespec& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

}  // namespace

DirReader::~DirReader() { Close(); }

void DirReader::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_entry = nullptr;
  m_bufferUsed = m_bufferPos = 0;
  // A walk keeps the readers of the folders it is inside; a closed one holds no buffer, so a deep
  // chain of folders costs no more than the readers still open.
  m_buffer.reset();
}

void DirReader::ProbeVolume() {
  unsigned char buf[4];
  m_ntfs = m_ntfsMounts && fgetxattr(m_fd, "system.ntfs_attrib", buf, sizeof buf) == 4;
  m_userXattrs = true;
}

bool DirReader::Adopt(int fd) {
  if (fd < 0) return false;
  m_fd = fd;
  if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  ProbeVolume();
  return true;
}

bool DirReader::Open(const std::string& nativePath, bool noFollow, const DirReader* sameWalk) {
  Close();
  // The mount table is looked at once per walk: where no NTFS volume is mounted, the folders of the
  // walk need no probe each.
  m_ntfsMounts = sameWalk ? sameWalk->m_ntfsMounts : NtfsVolumesMayExist();
  m_path = nativePath;
  return Adopt(open(nativePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
}

bool DirReader::OpenChild(const DirReader& parent, const std::string& nativeName) {
  Close();
  if (parent.m_fd < 0) return false;
  m_ntfsMounts = parent.m_ntfsMounts;
  m_path = parent.m_path;
  m_path += '/';
  m_path += nativeName;
  return Adopt(openat(parent.m_fd, nativeName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool DirReader::OpenChildAt(int parentFd, const std::string& parentPath, const std::string& nativeName,
                            bool ntfsMounts) {
  Close();
  if (parentFd < 0) return false;
  m_ntfsMounts = ntfsMounts;
  m_path = parentPath;
  m_path += '/';
  m_path += nativeName;
  return Adopt(openat(parentFd, nativeName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool DirReader::OpenFd(int fd, const std::string& nativePath, bool ntfsMounts) {
  Close();
  m_ntfsMounts = ntfsMounts;
  m_path = nativePath;
  return Adopt(fd);
}

bool DirReader::OpenPath(const std::string& nativePath, bool ntfsMounts) {
  Close();
  m_ntfsMounts = ntfsMounts;
  m_path = nativePath;
  const auto parent = ResolveParent(nativePath);
  if (!parent) return false;
  return Adopt(openat(parent->fd, parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool DirReader::OpenRoot(const std::string& nativePath) {
  Close();
  m_ntfsMounts = NtfsVolumesMayExist();
  m_path = nativePath;
  // With a "/" added the whole path is walked as folders, and the descriptor is the last of them.
  const auto parent = ResolveParent(nativePath + "/");
  if (!parent) return false;
  return Adopt(openat(parent->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int DirReader::TakeFd() {
  const int fd = m_fd;
  m_fd = -1;
  Close();
  return fd;
}

void DirReader::Select(const char* nativeName, std::size_t length, EntryKind known) {
  // A record of our own in the read buffer: no type, so Kind() asks the entry itself.
  const std::size_t header = offsetof(Dirent64, d_name);
  if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  length = std::min(length, kBufferSize - header - 1);
  auto* record = reinterpret_cast<Dirent64*>(m_buffer.get());
  record->d_ino = 0;
  record->d_off = 0;
  record->d_reclen = 0;
  record->d_type = known == EntryKind::Directory ? DT_DIR : known == EntryKind::File ? DT_REG : DT_UNKNOWN;
  std::memcpy(record->d_name, nativeName, length);
  record->d_name[length] = 0;
  // The folder's own records are not read after this.
  m_bufferUsed = m_bufferPos = 0;
  m_entry = record;
  m_nameLength = length;
  m_statDone = m_attribDone = false;
}

bool DirReader::Next() {
  if (m_fd < 0) return false;
  if (m_bufferPos >= m_bufferUsed) {
    const ssize_t n = getdents64(m_fd, m_buffer.get(), kBufferSize);
    if (n <= 0) {
      m_entry = nullptr;
      return false;
    }
    m_bufferUsed = static_cast<std::size_t>(n);
    m_bufferPos = 0;
  }
  m_entry = reinterpret_cast<const Dirent64*>(m_buffer.get() + m_bufferPos);
  m_bufferPos += m_entry->d_reclen;
  m_nameLength = std::strlen(m_entry->d_name);
  m_statDone = m_attribDone = false;
  return true;
}

std::optional<std::string> DirReader::Name() const {
  return CodePageFromFsName(std::string(m_entry->d_name, m_nameLength));
}

// fstatat rather than statx: it is measurably cheaper, and only the creation time needs statx.
bool DirReader::StatEntry() {
  if (!m_statDone) {
    m_statDone = true;
    m_statOk = fstatat(m_fd, m_entry->d_name, &m_st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0;
  }
  return m_statOk;
}

EntryKind DirReader::Kind() {
  switch (m_entry->d_type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::File;
    case DT_LNK: return EntryKind::Link;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return EntryKind::Device;
    default: break;
  }
  if (!StatEntry()) return EntryKind::Unknown;
  const mode_t mode = m_st.st_mode;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Device;
}

bool DirReader::ReadDosAttrib() {
  if (m_attribDone) return m_hasAttrib;
  m_attribDone = true;
  m_hasAttrib = m_hasCreate = m_hasWord = false;
  if (m_ntfs) {
    unsigned char buf[4];
    if (GetXattrAt(m_fd, m_entry->d_name, "system.ntfs_attrib", buf, sizeof buf) == 4) {
      m_attrib = LoadLe32(buf);
      m_hasAttrib = true;
    }
    return m_hasAttrib;
  }
  if (!m_userXattrs) return false;
  unsigned char buf[1024];
  const ssize_t n = GetXattrAt(m_fd, m_entry->d_name, kDosAttribName, buf, sizeof buf);
  if (n < 0) {
    if (errno == EOPNOTSUPP) m_userXattrs = false;
    return false;
  }
  const auto dos = ParseDosAttrib(buf, static_cast<std::size_t>(n));
  if (!dos) return false;
  m_hasAttrib = true;
  m_attrib = dos->hasAttrib ? dos->attrib : 0;
  m_hasWord = dos->hasAttrib;
  m_bareText = dos->bareText;
  m_hasCreate = dos->hasCreateTime;
  m_create = dos->createTime;
  return true;
}

// The same rules as FileGetAttr: on NTFS the volume's word as it stands; elsewhere the stored
// word without its directory and normal bits, or archive (files) and hidden (dot names) without
// one; then the directory bit from the type, read-only for a file without write bits and without a
// stored word, and normal for a word left empty.
std::int64_t DirReader::Attributes(bool modeReadOnly) {
  const EntryKind kind = Kind();
  switch (kind) {
    case EntryKind::Unknown: return -1;
    case EntryKind::Link: return FILE_ATTRIBUTE_REPARSE_POINT;
    case EntryKind::Device: return FILE_ATTRIBUTE_DEVICE;
    case EntryKind::Directory:
    case EntryKind::File: break;
  }
  const bool dir = kind == EntryKind::Directory;
  const bool stored = ReadDosAttrib();
  if (m_ntfs && stored) return m_attrib ? m_attrib : FILE_ATTRIBUTE_NORMAL;
  std::uint32_t word = 0;
  if (stored) {
    word = m_attrib & ~std::uint32_t{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL};
  } else {
    if (!dir) word |= FILE_ATTRIBUTE_ARCHIVE;
    if (DotHidden(m_entry->d_name)) word |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (dir) word |= FILE_ATTRIBUTE_DIRECTORY;
  // Samba's versioned blob says itself whether the file is read-only; Wine's bare hex text leaves it
  // to the owner's write bit (ModeSaysReadOnly).
  if (!dir && modeReadOnly && StatEntry()) {
    const bool noWrite = stored && m_hasWord ? m_bareText && !(m_st.st_mode & S_IWUSR) : (m_st.st_mode & 0222) == 0;
    if (noWrite) word |= FILE_ATTRIBUTE_READONLY;
  }
  return word ? word : FILE_ATTRIBUTE_NORMAL;
}

std::int64_t DirReader::Size() { return StatEntry() ? static_cast<std::int64_t>(m_st.st_size) : -1; }

FILETIME DirReader::LastWriteTime() { return StatEntry() ? FromTimespec(m_st.st_mtim) : 0; }

FILETIME DirReader::LastAccessTime() { return StatEntry() ? FromTimespec(m_st.st_atim) : 0; }

FILETIME DirReader::CreationTime() {
  if (m_ntfs) {
    unsigned char buf[32];
    if (GetXattrAt(m_fd, m_entry->d_name, "system.ntfs_times", buf, sizeof buf) >= 8)
      return LoadLe64(buf);
  } else if (ReadDosAttrib() && m_hasCreate) {
    return m_create;
  }
  if (!StatEntry()) return 0;
  struct statx stx {};
  if (statx(m_fd, m_entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &stx) == 0 &&
      (stx.stx_mask & STATX_BTIME))
    return FileTimeFromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  return std::min({FromTimespec(m_st.st_ctim), FromTimespec(m_st.st_mtim), FromTimespec(m_st.st_atim)});
}

namespace {

// The next UTF-16 code unit of a UTF-8 name, upper-cased as NTFS's table does for the scripts a
// name is likely to use; a character beyond the BMP gives its two surrogates one after the other.
class UpcaseUnits {
 public:
  UpcaseUnits(const char* s, std::size_t n) : m_p(reinterpret_cast<const unsigned char*>(s)), m_end(m_p + n) {}
  bool Done() const { return m_p == m_end && m_low == 0; }
  std::uint32_t Next() {
    if (m_low) {
      const std::uint32_t low = m_low;
      m_low = 0;
      return low;
    }
    const unsigned char c = *m_p;
    if (c < 0x80) {
      ++m_p;
      return c >= 'a' && c <= 'z' ? c - 32 : c;
    }
    std::uint32_t cp = 0;
    std::size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (len == 0 || len > static_cast<std::size_t>(m_end - m_p)) len = 0;
    if (len) {
      cp = c & (0x7F >> len);
      for (std::size_t i = 1; i < len; ++i) {
        if ((m_p[i] & 0xC0) != 0x80) {
          len = 0;
          break;
        }
        cp = (cp << 6) | (m_p[i] & 0x3F);
      }
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        len = 0;
    }
    if (len == 0) {  // not UTF-8: the byte on its own
      ++m_p;
      return 0x10000 + c;
    }
    m_p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      m_low = 0xDC00 + (cp & 0x3FF);
      return 0xD800 + (cp >> 10);
    }
    return Upcase(cp);
  }

 private:
  static std::uint32_t Upcase(std::uint32_t c) {
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
      return c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
      // Latin Extended-A pairs: even upper, odd lower, shifted by one from U+0139 to U+0148 and
      // from U+0179 on.
      const bool shifted = (c >= 0x139 && c <= 0x148) || c >= 0x179;
      if (shifted ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
    }
    if (c >= 0x24D0 && c <= 0x24E9) return c - 26;
    return c;
  }
  const unsigned char* m_p;
  const unsigned char* m_end;
  std::uint32_t m_low = 0;
};

}  // namespace

int NtfsNameCompare(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  // ASCII first, byte by byte: names of one folder mostly share a long ASCII start. Every byte
  // passed is a whole character, so the units below start on a character.
  const std::size_t common = std::min(aLength, bLength);
  std::size_t i = 0;
  for (; i < common; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) >= 0x80) break;
    if (ca == cb) continue;
    const unsigned ua = ca >= 'a' && ca <= 'z' ? ca - 32u : ca, ub = cb >= 'a' && cb <= 'z' ? cb - 32u : cb;
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  UpcaseUnits x(a + i, aLength - i), y(b + i, bLength - i);
  while (!x.Done() && !y.Done()) {
    const std::uint32_t cx = x.Next(), cy = y.Next();
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return x.Done() ? (y.Done() ? 0 : -1) : 1;
}

bool NtfsNameLess(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  return NtfsNameCompare(a, aLength, b, bLength) < 0;
}

namespace {

struct FindState {
  DirReader reader;
  NamePattern pattern{""};
};

// Moves to the next entry that converts, matches and passes the attribute filter, and fills rec.
int FindMatchingFile(TSearchRec& rec) {
  auto* state = static_cast<FindState*>(rec.FindHandle.get());
  if (!state) return ERROR_INVALID_HANDLE;
  DirReader& r = state->reader;
  while (r.Next()) {
    const auto name = r.Name();
    if (!name || !state->pattern.Matches(*name)) continue;
    const std::int64_t attr = r.Attributes();
    if (attr < 0 || (attr & rec.ExcludeAttr) != 0) continue;
    rec.Name = *name;
    rec.Attr = static_cast<int>(attr);
    rec.Size = r.Size();
    rec.LastWriteTime = r.LastWriteTime();
    rec.LastAccessTime = r.LastAccessTime();
    rec.CreationTime = r.CreationTime();
    return 0;
  }
  return ERROR_NO_MORE_FILES;
}

}  // namespace

int FindFirst(const std::string& path, int attr, TSearchRec& rec) {
  FindClose(rec);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto native = NativePath(folder);
  if (!native) return static_cast<int>(GetLastError());
  auto state = std::make_shared<FindState>();
  if (!state->reader.Open(*native)) {
    const std::uint32_t err = SetLastErrorFromErrno(errno);
    return static_cast<int>(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
  }
  state->pattern = NamePattern(pattern);
  rec.FindHandle = state;
  rec.ExcludeAttr = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  const int rc = FindMatchingFile(rec);
  if (rc != 0) {
    FindClose(rec);
    return ERROR_FILE_NOT_FOUND;
  }
  return 0;
}

int FindNext(TSearchRec& rec) { return FindMatchingFile(rec); }

void FindClose(TSearchRec& rec) { rec.FindHandle.reset(); }

}  // namespace velloran
