#include "platform/fs/save_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_rename.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

// A link in the target's place is followed at most this often (links to links).
constexpr int kMaxHops = 8;

std::uint32_t ErrorFromErrno(int err) {
  // A link where none may be, or an entry swapped for one meanwhile.
  if (err == ELOOP || err == ENXIO) return ERROR_ACCESS_DENIED;
  if (err == EFBIG) return ERROR_DISK_FULL;
  return WinErrorFromErrno(err);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Cuts the file to `size` where it is longer (some FUSE volumes refuse a truncate that changes
// nothing).
bool CutTo(int fd, std::uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == size || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// The mode a new file gets: 0666 less the umask, read without changing it (umask(2) would, for every
// thread at once).
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return 0666 & ~static_cast<mode_t>(mask);
  }
  return 0644;
}

std::optional<std::vector<char>> GetXattr(int fd, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Gives `to` everything of `from` that makes it that file to its users: group, extended attributes
// (ACLs and Samba's attribute word among them), on NTFS the attribute word and creation time, and
// last the mode (a group change clears set-id bits). False when any of it cannot be given.
bool TakeIdentity(int from, int to, const struct stat& st) {
  struct stat now {};
  if (fstat(to, &now) != 0) return false;
  if (now.st_gid != st.st_gid && fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) return false;
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) return false;
  if (size > 0) {
    std::vector<char> names(static_cast<std::size_t>(size));
    size = flistxattr(from, names.data(), names.size());
    if (size < 0) return false;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(size); pos += std::strlen(names.data() + pos) + 1) {
      const char* name = names.data() + pos;
      const auto value = GetXattr(from, name);
      if (!value || fsetxattr(to, name, value->data(), value->size(), 0) != 0) return false;
    }
  }
  // ntfs-3g lists neither of these; without them the new file would lose its hidden or system
  // attribute and its creation time.
  if (const auto word = GetXattr(from, "system.ntfs_attrib"); word && word->size() == 4) {
    if (fsetxattr(to, "system.ntfs_attrib", word->data(), word->size(), 0) != 0) return false;
    auto oldTimes = GetXattr(from, "system.ntfs_times");
    auto newTimes = GetXattr(to, "system.ntfs_times");
    if (!oldTimes || !newTimes || oldTimes->size() < 24 || newTimes->size() < 24) return false;
    // Creation time first, then last write and last access, each a u64.
    std::copy(oldTimes->begin(), oldTimes->begin() + 8, newTimes->begin());
    if (fsetxattr(to, "system.ntfs_times", newTimes->data(), 24, 0) != 0) return false;
  }
  // A volume without modes of its own gives both files the mount's mode: the check below holds.
  if (fchmod(to, st.st_mode & 07777) != 0 && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (fstat(to, &now) != 0) return false;
  return (now.st_mode & 07777) == (st.st_mode & 07777) && now.st_gid == st.st_gid;
}

// Room for `size` bytes, where the volume can reserve it; only a lack of room is a failure.
std::uint32_t Reserve(int fd, std::uint64_t size, int flags) {
  if (size == 0 || fallocate(fd, flags, 0, static_cast<off_t>(size)) == 0) return ERROR_SUCCESS;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

SaveFile::~SaveFile() { Reset(); }

void SaveFile::Reset() {
  if (m_temp >= 0) close(m_temp);
  if (!m_tempName.empty()) unlinkat(m_folder, m_tempName.c_str(), 0);
  if (m_target >= 0) close(m_target);
  if (m_folder >= 0) close(m_folder);
  m_folder = m_target = m_temp = -1;
  m_name.clear();
  m_tempName.clear();
  m_inPlace = false;
  m_written = 0;
}

std::uint32_t SaveFile::Open(const std::string& path, std::uint64_t size) {
  const auto native = NativePath(path);
  if (!native) return GetLastError();
  return OpenOnce(*native, size, 0, std::nullopt);
}

std::uint32_t SaveFile::OpenOnce(const std::string& native, std::uint64_t size, int hops,
                                 std::optional<uid_t> owner) {
  Reset();
  // The folder part is walked by the link rule (see safe_path.h).
  const auto parent = ResolveParent(native);
  if (!parent) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
  const std::string& folder = parent->folder;  // up to its last "/", empty for a bare name
  m_name = parent->name;
  if (m_name.empty() || m_name == "." || m_name == "..") return ERROR_ACCESS_DENIED;  // names a folder
  if (m_name.size() > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
  // Everything below happens inside this very folder.
  m_folder = parent->fd == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                    : fcntl(parent->fd, F_DUPFD_CLOEXEC, 0);
  if (m_folder < 0) return ErrorFromErrno(errno);

  const int probe = openat(m_folder, m_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) {
    if (errno != ENOENT) return ErrorFromErrno(errno);
    // Another user's link never makes a file: only an existing one of theirs is reached.
    return owner ? ERROR_ACCESS_DENIED : PrepareNew(size, NewFileMode());
  }
  struct stat st {};
  const bool statted = fstat(probe, &st) == 0;
  if (statted && S_ISLNK(st.st_mode)) {
    // Followed when its owner could already change what it leads to: it is ours or root's, or its
    // owner owns the file it ends at (checked on the opened file).
    std::optional<uid_t> need = owner;
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      if (need && *need != st.st_uid) {
        close(probe);
        return ERROR_ACCESS_DENIED;
      }
      need = st.st_uid;
    }
    // The target is read from the link that was looked at, not looked up again by name.
    std::string to(PATH_MAX, '\0');
    const ssize_t n = hops < kMaxHops ? readlinkat(probe, "", to.data(), to.size()) : -1;
    close(probe);
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return ERROR_ACCESS_DENIED;
    to.resize(static_cast<std::size_t>(n));
    if (to[0] != '/') to = folder + to;
    return OpenOnce(to, size, hops + 1, need);
  }
  close(probe);
  if (!statted) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;

  // The read-only attribute refuses the save for every user, root included.
  const auto cpPath = CodePageFromFsName(native);
  const int attr = cpPath ? FileGetAttr(*cpPath) : -1;
  if (attr == -1 || (attr & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  // O_NONBLOCK: a FIFO swapped in meanwhile must not hang the window (it is refused below).
  m_target = openat(m_folder, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (m_target < 0) return ErrorFromErrno(errno);
  struct stat opened {};
  if (fstat(m_target, &opened) != 0 || !SameFile(opened, st) || !S_ISREG(opened.st_mode) ||
      (owner && opened.st_uid != *owner))
    return ERROR_ACCESS_DENIED;
  // As an exclusive open: the layer's share modes are flocks.
  if (flock(m_target, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);

  if (opened.st_nlink == 1 && opened.st_uid == geteuid()) {
    const std::uint32_t replacing = PrepareNew(size, -1);
    if (replacing == ERROR_SUCCESS && TakeIdentity(m_target, m_temp, opened)) return ERROR_SUCCESS;
    if (replacing == ERROR_DISK_FULL) return replacing;
    // The file cannot be replaced by one that is all it was: write it in place instead.
    if (m_temp >= 0) close(m_temp);
    if (!m_tempName.empty()) unlinkat(m_folder, m_tempName.c_str(), 0);
    m_temp = -1;
    m_tempName.clear();
  }
  m_inPlace = true;
  return Reserve(m_target, size, FALLOC_FL_KEEP_SIZE);
}

// The new file beside the target: private from its first moment; `mode` (when not -1) is given at
// once, before a byte is written. A replacement takes its mode with the rest of its identity.
std::uint32_t SaveFile::PrepareNew(std::uint64_t size, int mode) {
  for (int attempt = 0; m_temp < 0 && attempt < 100; ++attempt) {
    // Named after the target where that fits in a name; a target near the length limit gets a short
    // temporary name of its own.
    const std::string tag = ".velloran-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    const std::string name = m_name.size() + 1 + tag.size() <= NAME_MAX ? "." + m_name + tag : tag + ".tmp";
    m_temp = openat(m_folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_temp >= 0) {
      m_tempName = name;
    } else if (errno != EEXIST) {
      return ErrorFromErrno(errno);
    }
  }
  if (m_temp < 0) return ERROR_ACCESS_DENIED;
  // A volume without modes of its own (FAT through FUSE) gives every file the mount's mode.
  if (mode != -1 && fchmod(m_temp, static_cast<mode_t>(mode)) != 0 && errno != ENOSYS && errno != EOPNOTSUPP)
    return ErrorFromErrno(errno);
  return Reserve(m_temp, size, 0);
}

std::uint32_t SaveFile::Write(const std::string& bytes) {
  const int fd = m_inPlace ? m_target : m_temp;
  if (fd < 0) return ERROR_INVALID_HANDLE;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(m_written + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    done += static_cast<std::size_t>(r);
  }
  m_written += done;
  return ERROR_SUCCESS;
}

std::uint32_t SaveFile::Commit() {
  if (m_inPlace) {
    // The old bytes past the new end go only once the new content is complete.
    if (m_target < 0) return ERROR_INVALID_HANDLE;
    if (!CutTo(m_target, m_written) || fsync(m_target) != 0) return ErrorFromErrno(errno);
    const int fd = m_target;
    m_target = -1;
    if (close(fd) != 0) return ErrorFromErrno(errno);
    Reset();
    return ERROR_SUCCESS;
  }
  if (m_temp < 0) return ERROR_INVALID_HANDLE;
  if (!CutTo(m_temp, m_written) || fsync(m_temp) != 0) return ErrorFromErrno(errno);
  const int fd = m_temp;
  m_temp = -1;
  if (close(fd) != 0) return ErrorFromErrno(errno);
  if (m_target >= 0) {
    // Replaces the file that was checked, nothing swapped in since.
    struct stat now {}, checked {};
    if (fstatat(m_folder, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || fstat(m_target, &checked) != 0 ||
        !SameFile(now, checked))
      return ERROR_ACCESS_DENIED;
    if (renameat(m_folder, m_tempName.c_str(), m_folder, m_name.c_str()) != 0) return ErrorFromErrno(errno);
  } else if (const int err = RenameNoReplaceAt(m_folder, m_tempName, m_folder, m_name); err != 0) {
    // A new file never replaces an entry that appeared meanwhile.
    return ErrorFromErrno(err);
  }
  m_tempName.clear();
  Reset();
  return ERROR_SUCCESS;
}

std::uint32_t SaveToFile(const std::string& path, const std::string& content) {
  SaveFile file;
  std::uint32_t error = file.Open(path, content.size());
  if (error == ERROR_SUCCESS) error = file.Write(content);
  if (error == ERROR_SUCCESS) error = file.Commit();
  return error;
}

}  // namespace velloran
