// velloran-bench run DIR: the real batch run renaming 100,000 files by a replace rule, headless,
// against a plain loop of renameat2 calls over a copy of the same files, alternating in one run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/batch_run.h"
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

double RunVelloran(const std::string& dir, const std::string& from, const std::string& to, int count) {
  test::FakeRunHost host;
  host.folder = dir;
  host.files.Reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) host.files.Append(dir + "/" + from + std::to_string(i) + ".jpg");
  host.op = NameOperation::Replace;
  host.fields.repOrg = from;
  host.fields.repNew = to;
  const auto start = std::chrono::steady_clock::now();
  RunBatch(host);
  const double s = SecondsSince(start);
  if (host.changeCount != count) std::fprintf(stderr, "run renamed %d of %d\n", host.changeCount, count);
  return s;
}

double RunPlain(const std::string& dir, const std::string& from, const std::string& to, int count) {
  std::vector<std::string> olds, news;
  for (int i = 0; i < count; ++i) {
    olds.push_back(dir + "/" + from + std::to_string(i) + ".jpg");
    news.push_back(dir + "/" + to + std::to_string(i) + ".jpg");
  }
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < count; ++i)
    done += syscall(SYS_renameat2, AT_FDCWD, olds[i].c_str(), AT_FDCWD, news[i].c_str(), RENAME_NOREPLACE) == 0;
  const double s = SecondsSince(start);
  if (done != count) std::fprintf(stderr, "plain renamed %d of %d\n", done, count);
  return s;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench run DIR [COUNT]\n");
    return 2;
  }
  const int count = args.size() > 1 ? std::stoi(args[1]) : 100'000;
  const std::string a = args[0] + "/run-velloran";
  const std::string b = args[0] + "/run-plain";
  MakeFiles(a, "IMG_", count);
  MakeFiles(b, "IMG_", count);
  const char* names[2] = {"IMG_", "P_"};
  // Each round renames the files back: IMG_n -> P_n, then P_n -> IMG_n.
  const Comparison c = Alternate(
      4, [&](int round) { return RunVelloran(a, names[round % 2], names[(round + 1) % 2], count); },
      [&](int round) { return RunPlain(b, names[round % 2], names[(round + 1) % 2], count); });
  std::printf("files=%d velloran_seconds=%.3f plain_seconds=%.3f ratio=%.2f\n", count, c.ours,
              c.reference, c.Ratio());
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  return 0;
}

Registrar reg("run", "DIR [COUNT]  batch rename vs a plain renameat2 loop", Run);

}  // namespace
}  // namespace velloran::bench
