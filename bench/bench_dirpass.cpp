// velloran-bench dirpass DIR [COUNT]: the directory pass over 20,000 listed folders with a replace
// rule and a modification date, headless, against a plain loop of renameat2 + utimensat over a
// copy of the same folders, alternating in one run. Prints the medians and their ratio.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/dir_pass.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"

namespace velloran::bench {
namespace {

// The result of mkdir is not checked: a folder that already stands there is used as it is, and one
// that could not be made shows up later as a short count in the passes.
void MakeDirs(const std::string& dir, const std::string& prefix, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) mkdir((dir + "/" + prefix + std::to_string(i)).c_str(), 0755);
}

// Alternating rounds rename D_n to E_n and back, and move the date between two days.
TDateTime RoundDay(int round) { return EncodeDate(2020 + round % 2, 6, 15); }

// A fresh host is filled before the clock starts, so the time covers ChangeDirectories alone and
// not the building of the list. The paths must carry the names the previous round left behind.
double RunVelloran(const std::string& dir, const std::string& from, const std::string& to, int count,
                   int round) {
  test::FakeRunHost host;
  host.dirs.Reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) host.dirs.Append(dir + "/" + from + std::to_string(i));
  host.op = NameOperation::Replace;
  host.fields.repOrg = from;
  host.fields.repNew = to;
  host.stamps.ckModify = true;
  host.stamps.dtModify = RoundDay(round);
  const auto start = std::chrono::steady_clock::now();
  ChangeDirectories(host);
  const double s = SecondsSince(start);
  // A short count only warns on the error stream; the round's time still enters the median.
  if (host.dirChangeCount != count) std::fprintf(stderr, "pass changed %d of %d\n", host.dirChangeCount, count);
  return s;
}

double RunPlain(const std::string& dir, const std::string& from, const std::string& to, int count,
                int round) {
  std::vector<std::string> olds, news;
  for (int i = 0; i < count; ++i) {
    olds.push_back(dir + "/" + from + std::to_string(i));
    news.push_back(dir + "/" + to + std::to_string(i));
  }
  // The new last-write time: the round's day at noon; the access time stays.
  std::int64_t seconds = 0, nanos = 0;
  // Days since 1899-12-30 become 100 ns ticks since 1601-01-01, which lies 109205 days earlier;
  // the extra .5 is noon. For 2020-06-15: 43997 + 109205.5 = 153202.5 days, times 864e9 =
  // 132366960000000000 ticks, still in local time.
  FILETIME local = static_cast<FILETIME>((RoundDay(round) + 109205.5) * 864'000'000'000.0), utc = 0;
  LocalFileTimeToFileTime(local, &utc);
  UnixFromFileTime(utc, &seconds, &nanos);
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  // A folder counts only when both calls succeed. The date is set through the new name because the
  // old one is gone by then, and RENAME_NOREPLACE makes an existing target an error instead of
  // replacing an empty folder.
  for (int i = 0; i < count; ++i)
    done += syscall(SYS_renameat2, AT_FDCWD, olds[i].c_str(), AT_FDCWD, news[i].c_str(), RENAME_NOREPLACE) == 0 &&
            utimensat(AT_FDCWD, news[i].c_str(), times, 0) == 0;
  const double s = SecondsSince(start);
  if (done != count) std::fprintf(stderr, "plain changed %d of %d\n", done, count);
  return s;
}

int DirPass(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench dirpass DIR [COUNT] [--journal]\n");
    return 2;
  }
  int count = 20'000;
  bool journal = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--journal") journal = true;
    else count = std::stoi(args[i]);
  }
  // This has to precede the first timed pass, as it redirects XDG_DATA_HOME and switches the
  // journal on.
  if (journal) UsePrivateJournal(args[0]);
  const std::string a = args[0] + "/dirpass-velloran";
  const std::string b = args[0] + "/dirpass-plain";
  MakeDirs(a, "D_", count);
  MakeDirs(b, "D_", count);
  std::vector<double> ours, plain;
  const char* names[2] = {"D_", "E_"};
  // The median below reads sorted elements 2 and 3, the middle of six, so a different number of
  // rounds needs other indexes there. Being even, it also lets each side go first three times.
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    const std::string from = names[round % 2], to = names[(round + 1) % 2];
    if (round % 2 == 0) {
      ours.push_back(RunVelloran(a, from, to, count, round));
      plain.push_back(RunPlain(b, from, to, count, round));
    } else {
      plain.push_back(RunPlain(b, from, to, count, round));
      ours.push_back(RunVelloran(a, from, to, count, round));
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  const double o = (ours[2] + ours[3]) / 2, p = (plain[2] + plain[3]) / 2;
  std::printf("dirs=%d%s velloran_seconds=%.3f plain_seconds=%.3f ratio=%.2f\n", count, journal ? " journal" : "", o, p,
              o / p);
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  // UsePrivateJournal made this folder below DIR.
  if (journal) std::filesystem::remove_all(args[0] + "/bench-data");
  return 0;
}

// Constructing this object enters the command in the map before main looks it up.
Registrar reg("dirpass", "DIR [COUNT] [--journal]  directory pass vs a plain renameat2 + utimensat loop", DirPass);

}  // namespace
}  // namespace velloran::bench
