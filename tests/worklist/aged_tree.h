// Gives every folder of a tree a modification time an hour ago, so that a search reading ahead
// trusts its listings of them (folders changed a moment ago are always read again).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace velloran::test {

inline void AgeFolders(const std::string& root) {
  const timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) return;
  utimensat(AT_FDCWD, root.c_str(), old, AT_SYMLINK_NOFOLLOW);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) utimensat(AT_FDCWD, it->path().c_str(), old, AT_SYMLINK_NOFOLLOW);
}

}  // namespace velloran::test
