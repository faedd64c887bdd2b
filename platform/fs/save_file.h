// Writing a whole file in one go (the string list's SaveToFile): the export of names. An existing
// file keeps its identity: its owner, group, mode, extended attributes and its other hard links.
//
// - Where the file can be replaced safely (a plain file of ours with a single link, in a folder we
//   may write), the bytes go to a new file beside it that is renamed over it once complete and on
//   disk: a failed write (disk full) leaves the old content whole. The new file is created 0600 and
//   takes the old one's group, extended attributes and mode through its descriptor before the first
//   byte is written.
// - Otherwise (another owner, several hard links, a folder we may not write, an identity the new
//   file cannot take on) the file is written in place: the new content over the old, then cut to
//   its length, as editors do. Room for it is reserved first where the volume allows, so a full disk
//   is usually found before anything changes; a failure is reported either way.
// - A new file is made the same way as a replacement, with the mode new files get (0666 less the
//   umask), and never replaces an entry that appeared meanwhile.
// - The name is opened without following a link. A link in its place, or among the folders above
//   it, is followed only when its owner could already change what it leads to: it is ours or
//   root's (a dangling one then makes its target), or its owner owns the existing file it leads to.
//   Any other link is refused. Directories, devices and FIFOs are refused, and so is a file with
//   the read-only attribute (for every user, root included, as on Windows). While the file is
//   written it is locked as an exclusive open would lock it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {

class SaveFile {
 public:
  SaveFile() = default;
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;
  // Without Commit(), a new file beside the target is removed and the target left as it was; bytes
  // already written in place stay written.
  ~SaveFile();

  // Prepares to write `size` bytes to `path` (code page). 0 on success, else the Windows error code.
  [[nodiscard]] std::uint32_t Open(const std::string& path, std::uint64_t size);
  [[nodiscard]] std::uint32_t Write(const std::string& bytes);
  // Finishes: the content is on disk and in place. 0 on success, else the Windows error code.
  [[nodiscard]] std::uint32_t Commit();

  // True when the target is being written in place rather than replaced.
  [[nodiscard]] bool InPlace() const { return m_inPlace; }

 private:
  // owner: whom the file must belong to, set once another user's link was followed.
  std::uint32_t OpenOnce(const std::string& nativePath, std::uint64_t size, int hops, std::optional<uid_t> owner);
  std::uint32_t PrepareNew(std::uint64_t size, int mode);
  void Reset();

  int m_folder = -1;       // the target's folder
  int m_target = -1;       // the target, open for writing (and locked) when it exists
  int m_temp = -1;         // the new file beside it, when replacing or creating
  std::string m_name;      // the target's name in m_folder
  std::string m_tempName;  // the new file's name in m_folder
  bool m_inPlace = false;
  std::uint64_t m_written = 0;
};

// SaveFile over one string: Open, Write, Commit. 0 on success, else the Windows error code.
[[nodiscard]] std::uint32_t SaveToFile(const std::string& path, const std::string& content);

}  // namespace velloran
