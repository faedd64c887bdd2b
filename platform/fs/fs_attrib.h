// Private to platform/: the attribute word and the three times of an entry, computed from its
// native path and lstat record with the same rules as FileGetAttr and GetFileTime. Directory
// enumeration uses it to fill its records without opening each entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/datetime.h"

namespace velloran {

struct EntryInfo {
  std::uint32_t attributes = 0;
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
};

// The attribute word only: no syscall for links and devices, otherwise one or two getxattr calls.
[[nodiscard]] std::uint32_t EntryAttributes(const std::string& nativePath, const struct stat& st);

// Attribute word and times together: the getxattr calls above, plus on NTFS one for the times, and
// elsewhere a statx only when the creation time is not stored in user.DOSATTRIB.
[[nodiscard]] EntryInfo ReadEntryInfo(const std::string& nativePath, const struct stat& st);

}  // namespace velloran
