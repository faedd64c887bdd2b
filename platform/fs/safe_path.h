// Private to platform/: reaching a listed entry without acting through a link someone planted after
// it was listed. The folder part of a path is walked one component at a time from "/" (or from the
// working folder for a relative path) with openat(O_DIRECTORY|O_NOFOLLOW); a symbolic link among
// the folders is followed only when it is owned by root or by us and lies in a folder owned by the
// same user or by root (systemd's "unsafe transition" rule), so another user's link cannot lead a
// step out of the tree. The last component is never followed: callers open it relative to the
// folder's descriptor with O_NOFOLLOW and act on that descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

namespace velloran {

// An owned descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) close(m_fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) close(m_fd);
      m_fd = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

// The folder an entry lies in, held open, and the entry's name in it.
struct ParentDir {
  std::shared_ptr<const UniqueFd> holder;  // null for a bare name: fd is then AT_FDCWD
  int fd = AT_FDCWD;
  std::string folder;  // the folder part as written, up to its last "/" (empty for a bare name)
  std::string name;    // the last component; "." for a path that ends in "/"
};

// Resolves the folder part of a native path safely (see above). nullopt with errno set on failure:
// EACCES for a link that may not be followed, otherwise what the kernel answered (ENOENT, ENOTDIR,
// ELOOP, ...). While a ResolvedFolderScope lives on this thread, the last folder resolved
// is kept open and handed out again for the same folder text (a relative one only while the
// working folder is still the one it was resolved from).
[[nodiscard]] std::optional<ParentDir> ResolveParent(const std::string& nativePath);

// True when this thread's last walk through folders failed because a link on the way may not be
// followed (the access-denied error then means "a link another account planted"), so an entry's
// outcome can name that reason.
[[nodiscard]] bool LastResolveRefusedLink();

// A listed entry opened through its folder. A look without following comes first (fstatat), so
// links, FIFOs, sockets and devices are never opened; a regular file or directory is opened with
// O_NOFOLLOW for reading (no data is read; the descriptor serves fgetxattr, fsetxattr, fchmod,
// futimens), or O_PATH where reading is refused, with its /proc/self/fd name for the calls that
// have no form working on an O_PATH descriptor. The type is checked again on the descriptor.
struct OpenedEntry {
  struct stat st {};     // what the look found (the mode as the descriptor has it once opened)
  struct statx stx {};   // the opened descriptor's own record (basic fields and birth time)
  UniqueFd fd;           // -1 for links and other types that are not opened
  std::string procPath;  // set for an O_PATH descriptor
};

// False with errno set when the entry cannot be looked at or opened, or changed its type between
// the look and the open (EACCES then).
[[nodiscard]] bool OpenListedEntry(const ParentDir& parent, OpenedEntry* entry);

}  // namespace velloran
