// velloran-bench delete DIR [COUNT]: delete all over COUNT listed files (100,000 by default),
// headless, against a plain unlink loop over the same number of files, alternating in one run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "worklist/export_delete.h"

namespace velloran::bench {
namespace {

// Times DeleteAllFiles against a bare unlink loop, each on its own folder of empty files. Both
// runners create the files before starting the clock, so only the deleting is measured, and
// Alternate takes turns between them. The host replaces window and user: it answers yes to every
// question and keeps the two reported counts, which RunVelloran compares with the expected ones
// once the clock has stopped.
struct BenchListHost : ListCommandHost {
  PlainEntryList files;
  int deleted = 0;
  // No real count is -1, so a run that never reports the remaining files fails the check against
  // 0.
  int left = -1;
  EntryList& Files() override { return files; }
  void ShowMessage(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return true; }
  void ShowInformation(const std::string&) override {}
  std::optional<std::string> AskSavePath() override { return std::nullopt; }
  void ShowFileCount(int count) override { left = count; }
  void ShowDeleteCount(int count) override { deleted = count; }
};

// Runs before every round, since the round before deleted the files. A path is listed even when
// its file could not be created, so the plain loop's count then comes out short.
std::vector<std::string> MakeFiles(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    paths.push_back(dir + "/IMG_" + std::to_string(i) + ".jpg");
    const int fd = open(paths.back().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
  return paths;
}

double RunVelloran(const std::string& dir, int count) {
  const auto paths = MakeFiles(dir, count);
  BenchListHost host;
  host.files.Reserve(paths.size());
  for (const auto& p : paths) host.files.Append(p);
  const auto start = std::chrono::steady_clock::now();
  DeleteAllFiles(host);
  const double s = SecondsSince(start);
  // A wrong count only prints a warning; the time is still returned and enters the comparison.
  if (host.deleted != count || host.left != 0)
    std::fprintf(stderr, "delete all removed %d of %d\n", host.deleted, count);
  return s;
}

double RunPlain(const std::string& dir, int count) {
  const auto paths = MakeFiles(dir, count);
  const auto start = std::chrono::steady_clock::now();
  // Counts successes only: each comparison with 0 adds 1 or 0.
  int done = 0;
  // The same order as delete all: from the last entry to the first.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) done += unlink(it->c_str()) == 0;
  const double s = SecondsSince(start);
  if (done != count) std::fprintf(stderr, "plain removed %d of %d\n", done, count);
  return s;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench delete DIR [COUNT]\n");
    return 2;
  }
  const int count = args.size() > 1 ? std::stoi(args[1]) : 100'000;
  const std::string a = args[0] + "/delete-velloran";
  const std::string b = args[0] + "/delete-plain";
  // The round number is ignored, because MakeFiles sets up the same state each time.
  const Comparison c = Alternate(
      4, [&](int) { return RunVelloran(a, count); }, [&](int) { return RunPlain(b, count); });
  std::printf("files=%d velloran_seconds=%.3f plain_seconds=%.3f ratio=%.2f\n", count, c.ours,
              c.reference, c.Ratio());
  // The rounds delete only the files; the two folders go here, and DIR itself stays.
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  return 0;
}

Registrar reg("delete", "DIR [COUNT]  delete all over listed files vs a plain unlink loop", Run);

}  // namespace
}  // namespace velloran::bench
