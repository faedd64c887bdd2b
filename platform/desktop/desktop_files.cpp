#include "platform/desktop/desktop_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/fs/safe_path.h"

namespace velloran::desktop {
namespace {

bool WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool CreateFolders(const std::string& dir) {
  const UniqueFd folder(OpenFolderSafely(dir, 0700));
  return folder.Get() >= 0;
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

namespace {

// The file's bytes, read through a descriptor; nullopt on a read error.
std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The file named `name` in the folder held by `folder`, opened for reading without following a
// link in its place; -1 when it cannot be.
int OpenIn(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A private new file beside `name` in the folder, under a name nobody can foresee; -1 on failure.
int CreateTemporary(int folder, const std::string& name, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
    *temp = name + suffix;
    const int fd = openat(folder, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::optional<std::string> ReadFileNoFollow(const std::string& path) {
  const auto parent = ResolveParent(path);
  if (!parent) return std::nullopt;
  const UniqueFd fd(OpenIn(parent->fd, parent->name));
  struct stat st {};
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ReadAll(fd.Get());
}

bool WriteIfChanged(const std::string& path, const std::string& text, mode_t mode) {
  // Everything happens in the folder reached by the link rule, made where missing.
  const std::string dir = ParentOf(path);
  const UniqueFd folder(OpenFolderSafely(dir.empty() ? "/" : dir, 0700));
  if (folder.Get() < 0) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st {};
  if (fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) == mode) {
    const UniqueFd old(OpenIn(folder.Get(), name));
    struct stat opened {};
    if (old.Get() >= 0 && fstat(old.Get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
      const auto oldText = ReadAll(old.Get());
      if (oldText && *oldText == text) return false;
    }
  }
  std::string temp;
  const int fd = CreateTemporary(folder.Get(), name, &temp);  // 0600: nobody else reads it while it is written
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text) && fchmod(fd, mode) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(folder.Get(), temp.c_str(), folder.Get(), name.c_str()) != 0) {
    unlinkat(folder.Get(), temp.c_str(), 0);
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) {
  const auto parent = ResolveParent(path);
  return parent && unlinkat(parent->fd, parent->name.c_str(), 0) == 0;
}

}  // namespace velloran::desktop
