// A snapshot of a folder tree for the undo tests: every entry's name, type, mode, owner, size,
// bytes, access and write times to the nanosecond, and extended attributes with their values.
// Read without moving access times (O_NOATIME), so taking it changes nothing it records.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace velloran::test {

using TreeSnapshot = std::map<std::string, std::string>;

inline std::string Xattrs(const std::string& path) {
  std::string names(65536, '\0');
  const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return {};
  names.resize(static_cast<std::size_t>(n));
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < names.size();) {
    const std::string name = names.c_str() + i;
    i += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(v > 0 ? static_cast<std::size_t>(v) : 0);
    // ntfs-3g's change time moves with every change; it is the one stamp nobody can put back.
    if (name == "system.ntfs_times" && value.size() >= 32) value.resize(24);
    values[name] = value;
  }
  std::string out;
  for (const auto& [k, v] : values) out += k + "=" + v + ";";
  return out;
}

inline void SnapshotInto(const std::string& root, const std::string& rel, TreeSnapshot* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  // A folder's size is the volume's bookkeeping (ext4 grows it with its names and never shrinks it).
  const std::string size = S_ISDIR(st.st_mode) ? "-" : std::to_string(st.st_size);
  std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + size +
                  " a" + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " m" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + Xattrs(path);
  if (S_ISREG(st.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    std::string bytes;
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    d += " [" + bytes + "]";
  }
  (*out)[rel.empty() ? "." : rel] = d;
  if (!S_ISDIR(st.st_mode)) return;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) SnapshotInto(root, rel.empty() ? name : rel + "/" + name, out);
}

inline TreeSnapshot Snapshot(const std::string& root) {
  TreeSnapshot out;
  SnapshotInto(root, "", &out);
  // The root's own times move when the test makes entries in it; only its contents count.
  out.erase(".");
  return out;
}

// The entries that differ, for a failure message that can be read (at most ten).
inline std::string TreeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::string out;
  int shown = 0;
  auto brief = [](const std::string& d) { return d.size() > 160 ? d.substr(0, 160) + "..." : d; };
  for (const auto& [k, v] : expected) {
    auto it = actual.find(k);
    if (it == actual.end()) out += "missing " + k + "\n";
    else if (it->second != v) out += "changed " + k + ": " + brief(v) + " -> " + brief(it->second) + "\n";
    else continue;
    if (++shown == 10) return out;
  }
  for (const auto& [k, v] : actual)
    if (!expected.count(k)) {
      out += "extra " + k + "\n";
      if (++shown == 10) return out;
    }
  return out;
}

}  // namespace velloran::test
