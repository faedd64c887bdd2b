/*
 * Maps errno values to Windows error codes, keeps the last code for each thread, and builds path
 * conversion, existence checks and a rename on top. Path functions start with NativePath, which
 * sets the last error itself when it fails. RenameFile also records the outcome of its later
 * steps, while the existence checks give only a bool and record nothing about a failed lstat.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/fs/fs_rename.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {
thread_local std::uint32_t t_lastError = ERROR_SUCCESS;
}

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t code) { t_lastError = code; }

// On Linux EAGAIN and ENOTSUP share their values with EWOULDBLOCK and EOPNOTSUPP, so they are
// covered here, and adding them as labels would not compile.
std::uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
    case EILSEQ:
      return ERROR_INVALID_NAME;
    case EOPNOTSUPP:
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

std::uint32_t SetLastErrorFromErrno(int err) {
  const std::uint32_t code = WinErrorFromErrno(err);
  SetLastError(code);
  return code;
}

std::optional<std::string> NativePath(const std::string& path) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  auto native = FsNameFromCodePage(path);
  // A NUL inside the name would end it early in c_str(), and a system call would then act on a
  // shorter path.
  if (!native || native->find('\0') != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  return native;
}

bool FileExists(const std::string& path) {
  const auto native = NativePath(path);
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still exists here.
  return native && lstat(native->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  const auto native = NativePath(path);
  struct stat st {};
  return native && lstat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetCurrentDir() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return {};
  return CodePageFromFsName(buf).value_or(std::string());
}

bool RenameFile(const std::string& oldPath, const std::string& newPath) {
  const auto fromPath = NativePath(oldPath);
  const auto toPath = NativePath(newPath);
  if (!fromPath || !toPath) return false;
  // Both folders are resolved safely; a rename within one folder resolves it once.
  const auto fromParent = ResolveParent(*fromPath);
  if (!fromParent) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::size_t fromSlash = fromPath->rfind('/');
  const std::size_t toSlash = toPath->rfind('/');
  // Compares text only: "/d/a" and "/d/b" both have their last slash at 2 and share "/d". Two bare
  // names match as well, both being npos. Other spellings of one folder are simply resolved twice.
  const bool sameFolder =
      fromSlash == toSlash && (toSlash == std::string::npos || fromPath->compare(0, toSlash, *toPath, 0, toSlash) == 0);
  std::optional<ParentDir> toParent;
  if (sameFolder) {
    toParent.emplace();
    toParent->fd = fromParent->fd;
    toParent->name = toSlash == std::string::npos ? *toPath : toPath->substr(toSlash + 1);
    // A new path ending in a slash leaves no name, and "." then stands for the folder itself.
    if (toParent->name.empty()) toParent->name.push_back('.');
  } else {
    toParent = ResolveParent(*toPath);
  }
  if (!toParent) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The error comes back as the return value, so errno is not consulted for this step.
  const int err = RenameNoReplaceAt(fromParent->fd, fromParent->name, toParent->fd, toParent->name);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace velloran
