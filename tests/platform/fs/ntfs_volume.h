// Test volumes: a folder on the temporary file system, tmpfs, or a small image mounted through FUSE
// in a temporary folder and unmounted at the end: NTFS (mkntfs, ntfs-3g), exFAT (mkfs.exfat on a
// loop device, mount.exfat-fuse) and FAT (mkfs.vfat, fusefat), as on camera cards. Tests run the
// same table of cases on each; when a volume cannot be had, Unavailable() says why and the test
// skips.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace velloran::test {

// Runs a program with its output discarded; true when it exits with 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"})
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program and returns its standard output; nullopt unless it exits with 0.
inline std::optional<std::string> RunOutput(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(fds[1], 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Unmounts a FUSE mount, lazily as the last resort (a handle a failed test left open).
inline void UnmountFuse(const std::string& mount) {
  if (!RunQuiet({"fusermount3", "-u", mount}) && !RunQuiet({"fusermount", "-u", mount}) &&
      !RunQuiet({"umount", mount}))
    RunQuiet({"umount", "-l", mount});
}

// What the FUSE test volumes share: a temporary folder for the image and the mount point, the
// reason a volume cannot be had, and the unmount (and loop-device detach) when it goes.
class FuseVolume {
 public:
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Empty when mounted, else the reason the volume cannot be had.
  const std::string& Unavailable() const { return m_unavailable; }
  const std::string& Root() const { return m_mount; }

 protected:
  FuseVolume() = default;
  ~FuseVolume() {
    if (m_mounted) UnmountFuse(m_mount);
    if (!m_loop.empty()) RunQuiet({"losetup", "-d", m_loop});
  }

  // False, with the reason kept, when the tools are missing or FUSE cannot be used.
  bool CanMount(bool toolsInstalled, const std::string& whatToInstall) {
    if (!toolsInstalled) {
      m_unavailable = whatToInstall;
      return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      m_unavailable = "FUSE cannot be used here: /dev/fuse is missing or not accessible";
      return false;
    }
    return true;
  }

  // An 8 MiB image named `name`, made by `mkfs` (the image path is appended), and the mount point.
  // Empty, with the reason kept, when the image cannot be made.
  std::string MakeImage(const std::string& name, std::vector<std::string> mkfs) {
    const std::string image = m_dir / name;
    m_mount = m_dir.Mkdir("mnt");
    const std::string tool = mkfs.front();
    mkfs.push_back(image);
    if (!RunQuiet({"truncate", "-s", "8M", image}) || !RunQuiet(mkfs)) {
      m_unavailable = tool + " could not make a test image";
      return {};
    }
    return image;
  }

  TempDir m_dir;
  std::string m_mount;
  std::string m_loop;
  std::string m_unavailable;
  bool m_mounted = false;
};

// A camera-card volume: an 8 MiB image with exFAT (attached to a loop device and mounted with
// mount.exfat-fuse) or FAT (mounted with fusefat). Neither has user xattrs; both ignore letter case.
class CardVolume : public FuseVolume {
 public:
  enum class Format { Exfat, Fat };
  explicit CardVolume(Format format) {
    const bool exfat = format == Format::Exfat;
    const char* mkfs = exfat ? "mkfs.exfat" : "mkfs.vfat";
    const char* mounter = exfat ? "mount.exfat-fuse" : "fusefat";
    if (!CanMount(OnPath(mkfs) && OnPath(mounter) && (!exfat || OnPath("losetup")),
                  std::string(mkfs) + " or " + mounter +
                      " is not installed (packages exfatprogs, exfat-fuse, dosfstools, fusefat)"))
      return;
    if (exfat && geteuid() != 0) {
      m_unavailable = "attaching the exFAT image to a loop device needs root";
      return;
    }
    const std::string image = MakeImage("card.img", {mkfs});
    if (image.empty()) return;
    std::string device = image;
    if (exfat) {
      const auto loop = RunOutput({"losetup", "--find", "--show", image});
      if (!loop || loop->size() < 2) {
        m_unavailable = "losetup could not attach the exFAT image (no free loop device?)";
        return;
      }
      m_loop = device = loop->substr(0, loop->find('\n'));
    }
    const bool mounted = exfat ? RunQuiet({mounter, device, m_mount})
                               : RunQuiet({mounter, "-o", "rw+", device, m_mount});
    struct statfs fs {};
    m_mounted = mounted && statfs(m_mount.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
    if (!m_mounted) {
      if (mounted) UnmountFuse(m_mount);
      m_unavailable = std::string(mounter) + " could not mount the test image (FUSE not permitted here)";
    }
  }
};

class NtfsVolume : public FuseVolume {
 public:
  // Options go to ntfs-3g's -o (e.g. "permissions", so that chown and modes are kept).
  explicit NtfsVolume(const std::string& options = {}) {
    if (!CanMount(OnPath("mkntfs") && OnPath("ntfs-3g"), "mkntfs or ntfs-3g is not installed (package ntfs-3g)"))
      return;
    const std::string image = MakeImage("volume.img", {"mkntfs", "-F", "-q", "-Q", "-L", "velloran"});
    if (image.empty()) return;
    std::vector<std::string> mount = {"ntfs-3g", image, m_mount};
    if (!options.empty()) mount.insert(mount.begin() + 1, {"-o", options});
    if (!RunQuiet(mount)) {
      m_unavailable = "ntfs-3g could not mount the test image (FUSE not permitted here)";
      return;
    }
    m_mounted = true;
  }
};

// A folder on one of the test volumes, named by the test parameter: "native" (the temporary
// folder's file system, ext4 here), "tmpfs" (/dev/shm), "ntfs", "exfat" or "fat".
class TestVolume {
 public:
  explicit TestVolume(const std::string& kind) {
    if (kind == "ntfs") {
      m_ntfs = std::make_unique<NtfsVolume>();
      m_root = m_ntfs->Root();
      m_unavailable = m_ntfs->Unavailable();
    } else if (kind == "exfat" || kind == "fat") {
      m_card = std::make_unique<CardVolume>(kind == "exfat" ? CardVolume::Format::Exfat : CardVolume::Format::Fat);
      m_root = m_card->Root();
      m_unavailable = m_card->Unavailable();
    } else if (kind == "tmpfs") {
      struct statfs fs {};
      std::string pattern = "/dev/shm/velloran-test-XXXXXX";
      if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || !mkdtemp(pattern.data())) {
        m_unavailable = "no tmpfs at /dev/shm";
      } else {
        m_root = m_shm = pattern;
        // tmpfs has user xattrs only since Linux 6.6.
        if (setxattr(m_shm.c_str(), "user.velloran-probe", "1", 1, 0) != 0)
          m_unavailable = "tmpfs here has no user xattrs (Linux before 6.6)";
      }
    } else {
      m_root = m_temp.Path();
    }
  }
  ~TestVolume() {
    if (!m_shm.empty()) RemoveTree(m_shm);
  }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // Empty when the volume is there, else the reason it cannot be had.
  const std::string& Unavailable() const { return m_unavailable; }
  const std::string& Root() const { return m_root; }
  std::string operator/(const std::string& name) const { return m_root + "/" + name; }
  std::string Write(const std::string& name, const std::string& content = "x") const {
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Mkdir(const std::string& name) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(p);
    return p;
  }
  bool IsNtfs() const { return m_ntfs != nullptr; }

 private:
  TempDir m_temp;
  std::unique_ptr<NtfsVolume> m_ntfs;
  std::unique_ptr<CardVolume> m_card;
  std::string m_shm;
  std::string m_root;
  std::string m_unavailable;
};

}  // namespace velloran::test
