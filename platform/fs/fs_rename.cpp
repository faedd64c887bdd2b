#include "platform/fs/fs_rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/fs/fs_node.h"

namespace velloran {

namespace {

// A name split into its folder part (empty for "in the descriptor's folder") and its last
// component.
struct Split {
  std::string folder;
  std::string base;
};

Split SplitName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {std::string(), name};
  return {slash == 0 ? std::string("/") : name.substr(0, slash), name.substr(slash + 1)};
}

std::string JoinName(const std::string& folder, const std::string& base) {
  if (folder.empty()) return base;
  return folder == "/" ? "/" + base : folder + "/" + base;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

int OpenFolder(int dirFd, const std::string& folder) {
  return openat(dirFd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// fusefat (0.1a) renames a folder by making a new, empty one: whatever it held is lost (fsck finds
// the clusters unused). A folder with entries is therefore not renamed on such a mount.
// (It refuses RENAME_NOREPLACE, so only the fallback below can meet it.)
bool RenameWouldLoseContents(int oldDirFd, const char* oldName, const struct stat& src) {
  if (!S_ISDIR(src.st_mode)) return false;
  const int fd = openat(oldDirFd, oldName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (!fs_detail::OnFusefat(fd)) {
    close(fd);
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return true;  // cannot tell: keep it as it is
  }
  bool empty = true;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return !empty;
}

// For volumes that refuse RENAME_NOREPLACE (ntfs-3g, most FUSE servers): files by link + unlink,
// which is atomic and never replaces; directories, and files where the volume has no hard links
// (exFAT, FAT), by a rename after checking that the target is absent.
int RenameWithoutFlag(int oldDirFd, const char* from, int newDirFd, const char* to) {
  struct stat src {};
  if (fstatat(oldDirFd, from, &src, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (RenameWouldLoseContents(oldDirFd, from, src)) return EOPNOTSUPP;
  if (!S_ISDIR(src.st_mode)) {
    if (linkat(oldDirFd, from, newDirFd, to, 0) == 0) {
      if (unlinkat(oldDirFd, from, 0) == 0) return 0;
      const int err = errno;
      unlinkat(newDirFd, to, 0);  // undo: the original name still holds the data
      return err;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK && errno != ENOSYS)
      return errno;
  }
  struct stat dst {};
  if (fstatat(newDirFd, to, &dst, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(oldDirFd, from, newDirFd, to) == 0 ? 0 : errno;
}

// One no-replace rename, with the fallback where the flag is refused.
int RenameOnce(int oldDirFd, const std::string& from, int newDirFd, const std::string& to) {
  if (syscall(SYS_renameat2, oldDirFd, from.c_str(), newDirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL is also the answer for moving a directory into itself; the fallback's rename gives the
  // same refusal then.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
    return RenameWithoutFlag(oldDirFd, from.c_str(), newDirFd, to.c_str());
  return err;
}

// The name folded to one letter case, code point by code point (UTF-8; the volumes that ignore
// case fold beyond ASCII too). nullopt for a name that is not valid UTF-8: it then folds ASCII only.
std::optional<std::u32string> FoldUtf8(const std::string& name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > name.size()) return std::nullopt;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    if (utf8) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    } else if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    }
    out.push_back(cp);
  }
  return out;
}

std::u32string FoldAscii(const std::string& name) {
  std::u32string out;
  for (const char ch : name) {
    char32_t c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    out.push_back(c);
  }
  return out;
}

std::u32string Fold(const std::string& name) {
  auto folded = FoldUtf8(name);
  return folded ? *folded : FoldAscii(name);
}

enum class CaseAlias { No, Rename, AlreadySpelt };

// Whether newName, which the volume reports as taken, is only another spelling of oldName's own
// entry. Both names must lead to entries of the same kind in the same folder, and the folder must
// list exactly one entry with that name up to case. Inode numbers alone cannot decide: exfat-fuse
// gives each spelling a number of its own, and hard links share one.
CaseAlias CaseOnlyAlias(int oldDirFd, const std::string& oldName, int newDirFd, const std::string& newName) {
  const Split o = SplitName(oldName), n = SplitName(newName);
  if (o.base.empty() || o.base == n.base || Fold(o.base) != Fold(n.base)) return CaseAlias::No;
  const Fd oldFolder(OpenFolder(oldDirFd, o.folder));
  const Fd newFolder(OpenFolder(newDirFd, n.folder));
  struct stat of {}, nf {};
  if (oldFolder.Get() < 0 || newFolder.Get() < 0 || fstat(oldFolder.Get(), &of) != 0 ||
      fstat(newFolder.Get(), &nf) != 0 || of.st_dev != nf.st_dev || of.st_ino != nf.st_ino)
    return CaseAlias::No;
  struct stat os {}, ns {};
  if (fstatat(oldFolder.Get(), o.base.c_str(), &os, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(oldFolder.Get(), n.base.c_str(), &ns, AT_SYMLINK_NOFOLLOW) != 0)
    return CaseAlias::No;
  if (os.st_dev != ns.st_dev || (os.st_mode & S_IFMT) != (ns.st_mode & S_IFMT)) return CaseAlias::No;
  if (os.st_ino != ns.st_ino &&
      (os.st_size != ns.st_size || os.st_mtim.tv_sec != ns.st_mtim.tv_sec || os.st_mtim.tv_nsec != ns.st_mtim.tv_nsec))
    return CaseAlias::No;

  const int listFd = dup(oldFolder.Get());
  if (listFd < 0) return CaseAlias::No;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return CaseAlias::No;
  }
  rewinddir(dir);
  const std::u32string key = Fold(o.base);
  int matches = 0;
  bool newSpelling = false;
  errno = 0;
  // Only names of the same length are folded (a big card folder is read once per rename). A twin
  // spelt with another byte length is still never replaced: both steps below refuse a taken name.
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if ((name.size() != o.base.size() && name.size() != n.base.size()) || Fold(name) != key) continue;
    ++matches;
    if (name == n.base) newSpelling = true;
  }
  const bool readError = errno != 0;
  closedir(dir);
  if (readError || matches != 1) return CaseAlias::No;
  return newSpelling ? CaseAlias::AlreadySpelt : CaseAlias::Rename;
}

std::atomic<unsigned> g_tempCounter{0};

// A temporary name nobody can foresee, so nobody can take it first: the process, a count and 64
// random bits.
std::string TemporaryCaseName() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = static_cast<std::uint64_t>(std::rand()) << 32 ^ static_cast<std::uint64_t>(std::rand());
  char text[64];
  std::snprintf(text, sizeof text, ".velloran-case-%d-%u-%016llx", static_cast<int>(getpid()),
                g_tempCounter.fetch_add(1), static_cast<unsigned long long>(random));
  return text;
}

}  // namespace

// fusefat (0.1a) deletes a file it renames to a name with characters beyond ASCII: such a rename
// is refused there (EACCES).
bool NameLostOnFusefat(int newDirFd, const std::string& newName) {
  const Split n = SplitName(newName);
  bool ascii = true;
  for (const char c : n.base) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return false;
  const Fd folder(OpenFolder(newDirFd, n.folder));
  return folder.Get() < 0 || fs_detail::OnFusefat(folder.Get());
}

int RenameNoReplaceAt(int oldDirFd, const std::string& oldName, int newDirFd, const std::string& newName) {
  if (NameLostOnFusefat(newDirFd, newName)) return EACCES;
  int err = RenameOnce(oldDirFd, oldName, newDirFd, newName);
  if (err != EEXIST) return err;
  switch (CaseOnlyAlias(oldDirFd, oldName, newDirFd, newName)) {
    case CaseAlias::No: return EEXIST;
    case CaseAlias::AlreadySpelt: return 0;
    case CaseAlias::Rename: break;
  }
  // Two steps through a name of our own in the same folder, each without replacing anything.
  const Split o = SplitName(oldName);
  std::string temp;
  err = EEXIST;
  for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
    temp = JoinName(o.folder, TemporaryCaseName());
    err = RenameOnce(oldDirFd, oldName, oldDirFd, temp);
  }
  if (err != 0) return err;
  err = RenameOnce(oldDirFd, temp, newDirFd, newName);
  if (err != 0) {
    // Back to the old name; if even that is refused the entry stays, intact, under the temporary name.
    (void)RenameOnce(oldDirFd, temp, oldDirFd, oldName);
    return err;
  }
  return 0;
}

bool RenameRefusedForContents(int dirFd, const std::string& name) {
  struct stat src {};
  if (fstatat(dirFd, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return RenameWouldLoseContents(dirFd, name.c_str(), src);
}

}  // namespace velloran
