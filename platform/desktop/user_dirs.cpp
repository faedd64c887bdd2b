/*
 * Works out per-user and system folders from the environment afresh at each call, consulting the
 * home folder only when the variable holds no absolute path; no folder is created or checked for
 * existence.
 */
#include "platform/desktop/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velloran {

namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with found left null, so both are tested. pw_dir points into
  // buf and is copied into the returned string.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir == '/')
    return found->pw_dir;
  return "/";  // no home at all: the root folder, which only an administrator can write
}

std::string InHome(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  std::string home = HomeFolder();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  // A root home becomes empty, giving "/.config" rather than "//.config".
  return (home == "/" ? std::string() : home) + fallback;
}

}  // namespace

std::string DataHome() { return InHome("XDG_DATA_HOME", "/.local/share"); }

std::string ConfigHome() { return InHome("XDG_CONFIG_HOME", "/.config"); }

std::vector<std::string> ConfigDirs() {
  std::vector<std::string> dirs;
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  const std::string list = value ? value : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    // Without another colon, npos is cut to the list's size; "/a::b" yields "/a", "" and "b", and
    // only "/a" is kept.
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    start = end + 1;
  }
  if (dirs.empty()) dirs.push_back("/etc/xdg");
  return dirs;
}

}  // namespace velloran
