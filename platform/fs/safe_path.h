// Private to platform/: reaching a listed entry without acting through a link someone planted after
// it was listed. The folder part of a path is walked one component at a time from "/" (or from the
// working folder for a relative path) with openat(O_DIRECTORY|O_NOFOLLOW). A symbolic link is
// followed only when the account that owns it could already change what it leads to: the link is
// root's or ours, or its owner owns the entry it leads to. That owner is checked on the descriptor
// the walk goes on from (for the last component, the descriptor the step acts on), so a swap after
// the check changes nothing, and another user's link cannot lead a step to an entry that user could
// not change. Opening a listed entry (a file's content and times) follows a listed link by the same
// rule; the calls that act on an entry itself (attributes, deletion, renaming) look at the last
// component with O_NOFOLLOW, so a link there is the link.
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

// The folder a native path names, every component of it walked by the link rule (a link as its
// last component included), as an O_PATH descriptor (close-on-exec, the caller's to close). With
// createMode, missing folders are made with that mode on the way (never at a link's target). -1
// with errno set, as ResolveParent.
[[nodiscard]] int OpenFolderSafely(const std::string& nativePath, mode_t createMode = 0);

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

// The owner an entry reached through a followed link must have: needed when a link of the chain
// belongs to neither root nor us.
struct LinkOwner {
  bool needed = false;
  uid_t uid = 0;
  // False (EACCES, and LastResolveRefusedLink) when an entry of openedOwner may not be acted on.
  [[nodiscard]] bool Allows(uid_t openedOwner) const;
};

// Follows the listed link that parent names, whose look is *st, through every link it leads to:
// each target's folder part is walked by the rule from the link's own folder. On success parent
// names the entry reached (not a link; its folder held open) and *st is its look; the caller opens
// it with O_NOFOLLOW and asks owner->Allows about the opened descriptor's owner before acting.
// False with errno set (EACCES for a refusal by the rule, ENOENT for a link that leads nowhere).
[[nodiscard]] bool FollowListedLink(ParentDir* parent, struct stat* st, LinkOwner* owner);

}  // namespace velloran
