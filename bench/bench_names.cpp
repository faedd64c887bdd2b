// velloran-bench names: BuildNewPath over 1,000,000 generated paths with a replace template that
// holds <dir>, a counter and <date>.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/name_rules.h"

namespace velloran::bench {
namespace {

// Paths are built before the clock starts, so only the BuildNewPath loop is timed. A count that
// std::stoi can't parse throws.
int Names(const std::vector<std::string>& args) {
  const int count = args.empty() ? 1'000'000 : std::stoi(args[0]);
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(count));
  // Folders repeat every 50 files: i = 51 gives /home/user/Photos/Trip1/IMG_51.JPG.
  for (int i = 0; i < count; ++i)
    paths.push_back("/home/user/Photos/Trip" + std::to_string(i % 50) + "/IMG_" + std::to_string(i) + ".JPG");

  RunSettings s;
  s.dateText = "20261220";
  s.timeText = "1205";
  s.replaceWhat = "IMG_";
  s.replaceWith = "<dir>_<1>_<date>_";
  // Scanned once, after replaceWith is set, because the token comes from that text; the loop then
  // reuses it.
  s.replaceCounter = ScanCounterToken(s.replaceWith);
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  // Summing the sizes and printing them keeps every result in use, so the calls can't be optimized
  // away.
  for (const std::string& p : paths) bytes += BuildNewPath(p, s, NameOperation::Replace).size();
  const double seconds = SecondsSince(start);
  std::printf("paths=%d seconds=%.3f paths_per_second=%.0f (checksum %zu)\n", count, seconds,
              count / seconds, bytes);
  return 0;
}

Registrar reg("names", "[COUNT]  BuildNewPath throughput", Names);

}  // namespace
}  // namespace velloran::bench
