// velloran-bench stamps DIR [COUNT]: the attribute step and ChangeFileTimes over 100,000 files,
// against a plain loop that issues the same system calls in the same order over a copy of the
// files, alternating in one run. A second reference, the fewest calls that could do the job,
// shows what the Windows semantics (volume probe, read-only check, lock) cost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/file_stamps.h"
#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"

namespace velloran::bench {
namespace {

std::vector<std::string> MakeFiles(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  paths.reserve(count);
  for (int i = 0; i < count; ++i) {
    paths.push_back(dir + "/IMG_" + std::to_string(i) + ".jpg");
    const int fd = open(paths.back().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
  return paths;
}

// Each round really changes something: the archive or the hidden word, one of two dates.
StampControls RoundControls(int round) {
  StampControls c;
  c.ckNormal = true;
  c.ckHidden = round % 2 == 1;
  c.ckModify = true;
  c.chkTime = true;
  c.dtModify = EncodeDate(2019 + round % 2, 7, 8);
  c.dtpTime = EncodeTime(12, 30, 0, 0);
  return c;
}

double RunVelloran(const std::vector<std::string>& paths, int round) {
  const StampControls c = RoundControls(round);
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  // As in a run, the files of one folder share its resolved descriptor.
  const ResolvedFolderScope folders;
  for (const auto& p : paths) {
    const bool attr = ApplyAttributes(p, c);
    const bool times = ChangeFileTimes(p, c);
    done += attr && times;
  }
  const double s = SecondsSince(start);
  if (done != static_cast<int>(paths.size()))
    std::fprintf(stderr, "velloran changed %d of %zu\n", done, paths.size());
  return s;
}

// The calls FileSetAttr, CreateFileA, GetFileTime, SetFileTime and FileClose make off NTFS, by path.
// (The layer itself looks at the entry relative to its folder's descriptor and sets the attribute
// word through the entry's own descriptor; this sequence stays the reference the figure is kept
// against.)
double RunSameCalls(const std::vector<std::string>& paths, int round) {
  const std::uint32_t word = round % 2 ? 0x22 : 0x20;
  const struct timespec ts[2] = {{0, UTIME_OMIT}, {1562589000 + round % 2 * 31622400, 0}};
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    const char* path = p.c_str();
    char buf[256];
    struct stat st {};
    struct statx stx {};
    statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx);
    lgetxattr(path, "system.ntfs_attrib", buf, 4);
    const ssize_t n = lgetxattr(path, kDosAttribName, buf, sizeof buf);
    (void)ParseDosAttrib(buf, n > 0 ? n : 0);
    const std::string blob = BuildDosAttrib(word, 0);
    const bool attr = lsetxattr(path, kDosAttribName, blob.data(), blob.size(), 0) == 0;
    stat(path, &st);
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    fstat(fd, &st);
    fgetxattr(fd, "system.ntfs_attrib", buf, 4);
    fgetxattr(fd, kDosAttribName, buf, sizeof buf);
    flock(fd, LOCK_EX | LOCK_NB);
    statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx);
    fgetxattr(fd, kDosAttribName, buf, sizeof buf);
    statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx);
    fgetxattr(fd, kDosAttribName, buf, sizeof buf);
    const bool times = futimens(fd, ts) == 0;
    close(fd);
    done += attr && times;
  }
  const double s = SecondsSince(start);
  if (done != static_cast<int>(paths.size()))
    std::fprintf(stderr, "same-calls loop changed %d of %zu\n", done, paths.size());
  return s;
}

// The fewest calls: store the word, open, lock, read the times, set them, close.
double RunFewest(const std::vector<std::string>& paths, int round) {
  const std::uint32_t word = round % 2 ? 0x22 : 0x20;
  const struct timespec ts[2] = {{0, UTIME_OMIT}, {1562589000 + round % 2 * 31622400, 0}};
  const std::string blob = BuildDosAttrib(word, 0);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    lsetxattr(p.c_str(), kDosAttribName, blob.data(), blob.size(), 0);
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    flock(fd, LOCK_EX | LOCK_NB);
    struct statx stx {};
    statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx);
    futimens(fd, ts);
    close(fd);
  }
  return SecondsSince(start);
}

double Middle(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[1] + v[2]) / 2;
}

int Stamps(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench stamps DIR [COUNT]\n");
    return 2;
  }
  const int count = args.size() > 1 ? std::stoi(args[1]) : 100'000;
  const std::string root = args[0] + "/stamps-bench";
  const auto ours = MakeFiles(root + "/velloran", count);
  const auto same = MakeFiles(root + "/same", count);
  const auto fewest = MakeFiles(root + "/fewest", count);
  char probe[4];
  if (getxattr(ours[0].c_str(), "system.ntfs_attrib", probe, sizeof probe) == 4)
    std::fprintf(stderr, "note: DIR is on NTFS; the same-calls loop follows the other volumes' calls\n");
  std::vector<double> o, s, f;
  for (int round = 0; round < 4; ++round) {
    // Alternate the order so neither side always runs on a warmer cache.
    if (round % 2 == 0) {
      o.push_back(RunVelloran(ours, round));
      s.push_back(RunSameCalls(same, round));
      f.push_back(RunFewest(fewest, round));
    } else {
      f.push_back(RunFewest(fewest, round));
      s.push_back(RunSameCalls(same, round));
      o.push_back(RunVelloran(ours, round));
    }
  }
  const double vo = Middle(o), vs = Middle(s), vf = Middle(f);
  std::printf("files=%d velloran_seconds=%.3f same_calls_seconds=%.3f ratio=%.2f fewest_calls_seconds=%.3f "
              "ratio_to_fewest=%.2f\n",
              count, vo, vs, vo / vs, vf, vo / vf);
  std::filesystem::remove_all(root);
  return 0;
}

Registrar reg("stamps", "DIR [COUNT]  attribute + time step vs a plain loop of the same syscalls", Stamps);

}  // namespace
}  // namespace velloran::bench
