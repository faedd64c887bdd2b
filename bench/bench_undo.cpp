// The journal, the preview and undo, each against its reference in the same run:
//   velloran-bench journal DIR [COUNT]  the run (replace rule and a date, warm) with its journal
//                                       against the same run without one; also the journal's bytes
//                                       per entry
//   velloran-bench preview DIR [COUNT] [--workers N]  the preview of COUNT files (folders of 1,000): the first
//                                       screen (the lists copied and 40 rows planned) and the whole
//                                       table, against the search that built the list
//   velloran-bench undo DIR [COUNT]     undo of a run of COUNT renames against a plain renameat2
//                                       loop putting the same names back
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/batch_run.h"
#include "engine/run_journal.h"
#include "engine/run_preview.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"
#include "tests/worklist/fake_search_host.h"
#include "worklist/file_search.h"

namespace velloran::bench {
namespace {

// The tree, the run's lists and the plain rename loop get their paths here, so a change to the
// layout reaches them together. With prefix IMG_, index 2345 gives dir/d2/IMG_2345.jpg.
std::string FileName(const std::string& dir, const std::string& prefix, int i) {
  return dir + "/d" + std::to_string(i / 1000) + "/" + prefix + std::to_string(i) + ".jpg";
}

// Leaves files of zero length, emptying those already there. A file that can't be opened is passed
// over without a word.
void MakeTree(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    // Indexes rise, so the first of each thousand makes the folder before a file is opened in it:
    // 0 makes d0, 1000 makes d1.
    if (i % 1000 == 0) std::filesystem::create_directories(dir + "/d" + std::to_string(i / 1000));
    const int fd = open(FileName(dir, "IMG_", i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
}

// Only fills in the host. The disk isn't looked at, so the caller must pass as from the prefix the
// files bear at that moment.
void Fill(test::FakeRunHost& host, const std::string& dir, const std::string& from, const std::string& to, int count,
          bool date, int round) {
  host.folder = dir;
  host.files.Reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) host.files.Append(FileName(dir, from, i));
  host.op = NameOperation::Replace;
  host.fields.repOrg = from;
  host.fields.repNew = to;
  if (date) {
    host.stamps.ckModify = true;
    // Even rounds set 2020-06-15 and odd ones 2021-06-15, so a tree dated in the round before gets
    // a different date.
    host.stamps.dtModify = EncodeDate(2020 + round % 2, 6, 15);
  }
}

// CPU seconds of this process (user and system): on a loaded machine they vary less than the wall
// clock, so each command prints both ratios.
double CpuSeconds() {
  // RUSAGE_SELF adds up all threads of the process, so a span measured with it can exceed the wall
  // time when several threads work.
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The journals of these commands go to a data folder below DIR, never the user's own.
void PrivateDataFolder(const std::string& dir) { UsePrivateJournal(dir); }

int Count(const std::vector<std::string>& args) { return args.size() > 1 ? std::stoi(args[1]) : 100'000; }

// Goes by the greatest path in string order, not by file times, so it relies on later journals
// having names that sort later. Gives 0 when the folder is empty or can't be read.
std::uintmax_t NewestJournalSize() {
  std::uintmax_t size = 0;
  std::string newest;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(JournalFolder(), ec))
    if (e.path().string() > newest) {
      newest = e.path().string();
      size = e.file_size(ec);
    }
  return size;
}

// Each side has its own tree, and both go through the same renames and dates. The run changes the
// names on disk, so the next round on that tree has to start from the names the last one left.
int Journal(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  // Has to come before the first RunBatch, which would otherwise write its journal outside DIR.
  PrivateDataFolder(args[0]);
  const int count = Count(args);
  const std::string a = args[0] + "/journal-on", b = args[0] + "/journal-off";
  MakeTree(a, count);
  MakeTree(b, count);
  const char* names[2] = {"IMG_", "P_"};
  std::uintmax_t bytes = 0;
  std::vector<double> cpuOn, cpuOff;
  const Comparison c = Alternate(
      8,
      [&](int round) {
        // Set in each round, because the switch is shared by both sides and the other one turns it
        // off.
        SetRunJournalEnabled(true);
        test::FakeRunHost host;
        // The prefixes swap with the round: round 0 turns IMG_ into P_, round 1 turns P_ back into
        // IMG_. The list is built before the clocks start, so its cost isn't counted.
        Fill(host, a, names[round % 2], names[(round + 1) % 2], count, true, round);
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        RunBatch(host);
        const double s = SecondsSince(start);
        cpuOn.push_back(CpuSeconds() - cpu);
        // Read after both clocks have been taken, so the folder scan stays out of the figures. The
        // value of the last round is the one printed.
        bytes = NewestJournalSize();
        return s;
      },
      [&](int round) {
        SetRunJournalEnabled(false);
        test::FakeRunHost host;
        Fill(host, b, names[round % 2], names[(round + 1) % 2], count, true, round);
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        RunBatch(host);
        const double s = SecondsSince(start);
        cpuOff.push_back(CpuSeconds() - cpu);
        // The setting outlasts the round, so it is put back on before leaving.
        SetRunJournalEnabled(true);
        return s;
      });
  const double on = Median(cpuOn), off = Median(cpuOff);
  // The CPU ratio is printed as 0 when the plain run's median CPU time is 0, which avoids dividing
  // by it.
  std::printf("files=%d journal_seconds=%.3f plain_run_seconds=%.3f ratio=%.3f cpu_ratio=%.3f "
              "journal_bytes_per_entry=%.1f\n",
              count, c.ours, c.reference, c.Ratio(), off > 0 ? on / off : 0, static_cast<double>(bytes) / count);
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  std::filesystem::remove_all(args[0] + "/bench-data");
  return 0;
}

// Notes when the first screen's rows are in and when the last is.
struct TimingSink final : OutcomeSink {
  std::chrono::steady_clock::time_point start, firstScreen, end;
  std::size_t rows = 0;
  void Add(const EntryOutcome&) override {
    // Equality holds once, at the fortieth row. Later rows cost just the increment and the test,
    // which keeps the sink's own share of the whole-table time small.
    if (++rows == 40) firstScreen = std::chrono::steady_clock::now();
  }
  void NotReached(bool, int, int) override {}
};

int Preview(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  PrivateDataFolder(args[0]);
  int count = 1'000'000, workers = -1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--workers" && i + 1 < args.size()) workers = std::stoi(args[++i]);
    else count = std::stoi(args[i]);
  }
  const std::string dir = args[0] + "/preview";
  // MakeTree works upwards, so the last file is there only if the loop got to its end. A tree from
  // an earlier call is then used again.
  if (!std::filesystem::exists(FileName(dir, "IMG_", count - 1))) MakeTree(dir, count);
  // Larger than any real time, so the first round replaces them. Each figure keeps its own best,
  // and the four may come from different rounds.
  double searchBest = 1e9, firstBest = 1e9, wholeBest = 1e9, cpuBest = 1e9;
  for (int round = 0; round < 3; ++round) {
    test::FakeSearchHost search;
    search.folder = dir;
    search.types = "*.jpg";
    auto start = std::chrono::steady_clock::now();
    RunSearch(search, SearchOptions{});
    searchBest = std::min(searchBest, SecondsSince(start));

    test::FakeRunHost host;
    host.folder = dir;
    host.files.Reserve(static_cast<std::size_t>(search.files.Count()));
    // The preview gets the paths the search found, in the order it listed them.
    for (int i = 0; i < search.files.Count(); ++i) host.files.Append(search.files.At(i));
    host.op = NameOperation::Replace;
    host.fields.repOrg = "IMG_";
    host.fields.repNew = "P<1>_";
    host.stamps.ckModify = true;
    host.stamps.dtModify = EncodeDate(2020, 6, 15);
    TimingSink sink;
    // Started ahead of TakePreviewInput, so copying the lists counts towards the first screen as
    // well as the whole table.
    start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    const PreviewInput input = TakePreviewInput(host);  // the window's copy of its lists
    (void)PreviewRun(input, sink, nullptr, workers);
    const auto end = std::chrono::steady_clock::now();
    cpuBest = std::min(cpuBest, CpuSeconds() - cpu);
    firstBest = std::min(firstBest, std::chrono::duration<double>(sink.firstScreen - start).count());
    wholeBest = std::min(wholeBest, std::chrono::duration<double>(end - start).count());
  }
  std::printf("files=%d search_seconds=%.3f first_screen_seconds=%.3f whole_table_seconds=%.3f ratio=%.3f "
              "preview_cpu_seconds=%.3f\n",
              count, searchBest, firstBest, wholeBest, wholeBest / searchBest, cpuBest);
  // The tree stays on disk, unlike those of the other two commands, so a later call with the same
  // COUNT needn't build it.
  return 0;
}

// Each round renames forward untimed and times only the way back. Both trees thus end with their
// IMG_ names, and every round can use the same prefixes.
int Undo(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  // UndoLastRun is told nothing about which run to take back, so the journal folder must be set
  // before the first run here.
  PrivateDataFolder(args[0]);
  const int count = Count(args);
  const std::string a = args[0] + "/undo-velloran", b = args[0] + "/undo-plain";
  MakeTree(a, count);
  MakeTree(b, count);
  std::vector<std::string> olds, news;
  // Both lists are built once and paired by index, which keeps string building out of the timed
  // loop.
  for (int i = 0; i < count; ++i) {
    olds.push_back(FileName(b, "IMG_", i));
    news.push_back(FileName(b, "P_", i));
  }
  std::size_t notUndone = 0;
  const Comparison c = Alternate(
      4,
      [&](int round) {
        test::FakeRunHost host;
        // No date is set, so the run has only renames to undo, as in the plain loop.
        Fill(host, a, "IMG_", "P_", count, false, round);
        RunBatch(host);
        const auto start = std::chrono::steady_clock::now();
        const UndoReport report = UndoLastRun();
        const double s = SecondsSince(start);
        // Summed over the rounds: 100,000 entries with 99,998 undone add 2. A refusal adds 1 more,
        // so it shows even if the report has no entries.
        notUndone += report.entries - report.undone + (report.refused ? 1 : 0);
        return s;
      },
      [&](int) {
        for (int i = 0; i < count; ++i)
          (void)syscall(SYS_renameat2, AT_FDCWD, olds[i].c_str(), AT_FDCWD, news[i].c_str(), RENAME_NOREPLACE);
        // The forward renames above are set-up; the clock covers only putting the names back.
        const auto start = std::chrono::steady_clock::now();
        int done = 0;
        for (int i = 0; i < count; ++i)
          done += syscall(SYS_renameat2, AT_FDCWD, news[i].c_str(), AT_FDCWD, olds[i].c_str(), RENAME_NOREPLACE) == 0;
        const double s = SecondsSince(start);
        // A shortfall is reported on stderr, but the round's time still counts.
        if (done != count) std::fprintf(stderr, "plain renamed back %d of %d\n", done, count);
        return s;
      });
  std::printf("files=%d undo_seconds=%.3f plain_seconds=%.3f ratio=%.3f not_undone=%zu\n", count, c.ours, c.reference,
              c.Ratio(), notUndone);
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  std::filesystem::remove_all(args[0] + "/bench-data");
  return 0;
}

// These objects register the commands as they are constructed, during static initialization;
// nothing else in this file calls the three functions.
Registrar r1("journal", "DIR [COUNT]  the run with its journal vs without", Journal);
Registrar r2("preview", "DIR [COUNT] [--workers N]  the preview's first screen and whole table vs the search", Preview);
Registrar r3("undo", "DIR [COUNT]  undo of a run of renames vs a plain renameat2 loop", Undo);

}  // namespace
}  // namespace velloran::bench
