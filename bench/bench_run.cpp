// velloran-bench run DIR [COUNT] [--date] [--cold] [--journal] [--rounds N] [--threads N]: the real batch run renaming
// 100,000 files by a replace rule, headless, against a plain loop of renameat2 calls over a copy of
// the same files, alternating in one run. --date also gives every file a new modification date; the
// plain loop then does what that needs at least: renameat2, fstatat (the time of day is kept) and
// utimensat. --cold drops the page cache before every round (root); --threads sets the run's
// read-ahead threads (0: none). Without --date, util-linux rename (rename.ul, as found on PATH) renames a
// third copy in the same rounds; the order of the three turns each round. --journal: the run keeps its
// journal (as it does for users), in a data folder below DIR.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/batch_run.h"
#include "engine/run_read_ahead.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"

namespace velloran::bench {
namespace {

void MakeFiles(const std::string& dir, const std::string& prefix, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string p = dir + "/" + prefix + std::to_string(i) + ".jpg";
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
}

// The two days the rounds move the modification date between.
TDateTime RoundDay(int round) { return EncodeDate(2020 + round % 2, 6, 15); }

void DropCaches() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "3", 1) != 1) std::fprintf(stderr, "cannot drop the page cache (root needed)\n");
  if (fd >= 0) close(fd);
}

double RunVelloran(const std::string& dir, const std::string& from, const std::string& to, int count, bool date,
                   int round) {
  test::FakeRunHost host;
  host.folder = dir;
  host.files.Reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) host.files.Append(dir + "/" + from + std::to_string(i) + ".jpg");
  host.op = NameOperation::Replace;
  host.fields.repOrg = from;
  host.fields.repNew = to;
  if (date) {
    host.stamps.ckModify = true;
    host.stamps.dtModify = RoundDay(round);
  }
  const auto start = std::chrono::steady_clock::now();
  RunBatch(host);
  const double s = SecondsSince(start);
  if (host.changeCount != count) std::fprintf(stderr, "run renamed %d of %d\n", host.changeCount, count);
  return s;
}

double RunPlain(const std::string& dir, const std::string& from, const std::string& to, int count, bool date,
                int round) {
  std::vector<std::string> olds, news;
  for (int i = 0; i < count; ++i) {
    olds.push_back(dir + "/" + from + std::to_string(i) + ".jpg");
    news.push_back(dir + "/" + to + std::to_string(i) + ".jpg");
  }
  // The round's day at the file's own time of day (whole seconds), in local time.
  const std::int64_t day = static_cast<std::int64_t>(RoundDay(round)) * 86400 - 25569LL * 86400;
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < count; ++i) {
    if (syscall(SYS_renameat2, AT_FDCWD, olds[i].c_str(), AT_FDCWD, news[i].c_str(), RENAME_NOREPLACE) != 0) continue;
    if (date) {
      struct stat st {};
      if (fstatat(AT_FDCWD, news[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::int64_t local = st.st_mtim.tv_sec + timezone * -1;
      const timespec times[2] = {{0, UTIME_OMIT}, {day + (local % 86400 + 86400) % 86400 + timezone, 0}};
      if (utimensat(AT_FDCWD, news[i].c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) continue;
    }
    ++done;
  }
  const double s = SecondsSince(start);
  if (done != count) std::fprintf(stderr, "plain renamed %d of %d\n", done, count);
  return s;
}

// util-linux rename over the files, run in their folder with bare names, a few thousand per start.
double RunUtilLinux(const std::string& dir, const std::string& from, const std::string& to, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(from + std::to_string(i) + ".jpg");
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int first = 0; first < count; first += 10'000) {
    std::vector<char*> argv{const_cast<char*>("rename.ul"), const_cast<char*>(from.c_str()),
                            const_cast<char*>(to.c_str())};
    for (int i = first; i < std::min(count, first + 10'000); ++i) argv.push_back(names[i].data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) == 0) execvp("rename.ul", argv.data());
      _exit(127);
    }
    int status = 0;
    ok = ok && pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double s = SecondsSince(start);
  if (!ok) std::fprintf(stderr, "rename.ul failed\n");
  return s;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench run DIR [COUNT] [--date] [--cold] [--journal] [--rounds N] [--threads N]\n");
    return 2;
  }
  int count = 100'000;
  int rounds = 5;
  bool date = false, cold = false, journal = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--date") {
      date = true;
    } else if (args[i] == "--cold") {
      cold = true;
    } else if (args[i] == "--journal") {
      journal = true;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::stoi(args[++i]);
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      SetRunReadAheadThreads(std::stoi(args[++i]));
    } else {
      count = std::stoi(args[i]);
    }
  }
  tzset();
  if (journal) UsePrivateJournal(args[0]);
  const std::string a = args[0] + "/run-velloran";
  const std::string b = args[0] + "/run-plain";
  const std::string u = args[0] + "/run-util-linux";
  const bool utilLinux = !date && std::system("command -v rename.ul >/dev/null") == 0;
  MakeFiles(a, "IMG_", count);
  MakeFiles(b, "IMG_", count);
  if (utilLinux) MakeFiles(u, "IMG_", count);
  const std::string names[2] = {"IMG_", "P_"};
  // Each round renames the files back: IMG_n -> P_n, then P_n -> IMG_n.
  std::vector<double> ours, plain, util;
  for (int round = 0; round < rounds; ++round) {
    const std::string& from = names[round % 2];
    const std::string& to = names[(round + 1) % 2];
    for (int k = 0; k < 3; ++k) {
      if (cold) DropCaches();
      switch ((round + k) % 3) {
        case 0: ours.push_back(RunVelloran(a, from, to, count, date, round)); break;
        case 1: plain.push_back(RunPlain(b, from, to, count, date, round)); break;
        default:
          if (utilLinux) util.push_back(RunUtilLinux(u, from, to, count));
      }
    }
  }
  const double o = Median(ours), p = Median(plain);
  std::printf("files=%d%s%s%s velloran_seconds=%.3f plain_seconds=%.3f ratio=%.2f", count, date ? " date" : "",
              cold ? " cold" : "", journal ? " journal" : "", o, p, o / p);
  if (utilLinux) {
    const double r = Median(util);
    std::printf(" rename_ul_seconds=%.3f rename_ul_ratio=%.2f velloran_vs_rename_ul=%.2f", r, r / p, o / r);
  }
  std::printf("\n");
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  std::filesystem::remove_all(u);
  if (journal) std::filesystem::remove_all(args[0] + "/bench-data");
  return 0;
}

Registrar reg("run", "DIR [COUNT] [--date] [--journal] ...  batch rename vs a plain renameat2 loop", Run);

}  // namespace
}  // namespace velloran::bench
