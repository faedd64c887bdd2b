// velloran-bench handoff [COUNT]: starts the test build of the program (app/velloran-test-app: the
// program plus its list dump) once (offscreen) and then COUNT second starts (50 by default), each
// handing over one path. A second start ends only after the running
// instance has appended its path and answered, so the time from its spawn to its end bounds the time
// until the path stands in the list. The reference is the spawn and end of /bin/true in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "tests/temp_dir.h"
#include "tests/ui/velloran_process.h"

namespace velloran::bench {
namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds from the spawn of `binary args` to its end.
double TimeRun(const std::string& binary, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return SecondsSince(start);
}

int Run(const std::vector<std::string>& args) {
  const int count = args.empty() ? 50 : std::stoi(args[0]);
  test::TempDir runtime;
  test::TempDir dumpDir;
  test::TempDir home;  // the instance's registry and menu files go here, never to the real home
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  test::DumpWatch dump(dumpDir.Path());
  test::Process first({}, {dump.EnvEntry()});
  if (!dump.WaitUntil([](const test::InstanceLists&) { return true; })) {
    std::fprintf(stderr, "the first instance did not start (%s)\n", test::VelloranBinary().c_str());
    return 1;
  }
  const std::string binary = test::VelloranBinary();
  std::vector<double> handoff, reference;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    expected.push_back("/bench/handoff/" + std::to_string(i) + ".jpg");
    handoff.push_back(TimeRun(binary, {expected.back()}));
    reference.push_back(TimeRun("/bin/true", {}));
  }
  const auto lists = dump.Read();
  const bool allLanded = lists && lists->files == expected;
  const double h = Median(handoff) * 1000, r = Median(reference) * 1000;
  std::printf("handoffs=%d landed_in_order=%s median_handoff_ms=%.2f median_bin_true_ms=%.2f ratio=%.2f\n",
              count, allLanded ? "yes" : "NO", h, r, h / r);
  first.Kill();
  return allLanded ? 0 : 1;
}

Registrar reg("handoff", "[COUNT]  second starts handing a path to the running instance vs /bin/true", Run);

}  // namespace
}  // namespace velloran::bench
