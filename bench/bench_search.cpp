// velloran-bench search ROOT PATTERNS [--nosub] [--size MIN MAX] [--date KIND FIRST LAST] [--workers N] [--stop-at FILES]: the real
// search, headless, into plain lists; prints "files=N dirs=M seconds=S". KIND is the date kind's
// item index (0 last write, 1 creation, 2 last access); FIRST and LAST are days as YYYY-MM-DD.
// --workers N: threads that list folders ahead (0: none; default: the cores to spare). --stop-at
// FILES: the stop button is pressed when that many files are listed; prints the time to idle.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "platform/datetime.h"
#include "tests/worklist/fake_search_host.h"
#include "worklist/file_search.h"

namespace velloran::bench {
namespace {

bool ParseDay(const std::string& text, TDateTime* out) {
  int y = 0, m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || !IsValidDate(y, m, d)) return false;
  *out = EncodeDate(y, m, d);
  return true;
}

// Notes when the stop button is pressed (at --stop-at files), for the time from there to idle.
struct StopTimingHost : test::FakeSearchHost {
  std::optional<std::chrono::steady_clock::time_point> stopped;
  int TextWidth(SearchList list, const std::string& text) override {
    const int w = test::FakeSearchHost::TextWidth(list, text);
    if (stop && !stopped) stopped = std::chrono::steady_clock::now();
    return w;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: velloran-bench search ROOT PATTERNS [--nosub] [--size MIN MAX] "
               "[--date KIND FIRST LAST] [--workers N] [--stop-at FILES]\n");
  return 2;
}

int Search(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  StopTimingHost host;
  SearchOptions options;
  host.folder = args[0];
  host.types = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--stop-at" && i + 1 < args.size()) {
      host.stopAtFileCount = std::atoi(args[++i].c_str());
    } else if (args[i] == "--workers" && i + 1 < args.size()) {
      options.readAheadWorkers = std::atoi(args[++i].c_str());
    } else if (args[i] == "--nosub") {
      host.sub = false;
    } else if (args[i] == "--size" && i + 2 < args.size()) {
      host.sizeFilter = true;
      host.settings.minText = args[i + 1];
      host.settings.maxText = args[i + 2];
      i += 2;
    } else if (args[i] == "--date" && i + 3 < args.size()) {
      host.dateFilter = true;
      host.settings.dateKind = std::atoi(args[i + 1].c_str());
      if (!ParseDay(args[i + 2], &host.settings.dtMin) || !ParseDay(args[i + 3], &host.settings.dtMax))
        return Usage();
      i += 3;
    } else {
      return Usage();
    }
  }
  const auto start = std::chrono::steady_clock::now();
  RunSearch(host, options);
  const double seconds = SecondsSince(start);
  for (const auto& m : host.messages) std::fprintf(stderr, "%s\n", m.c_str());
  const auto end = std::chrono::steady_clock::now();
  if (host.stopped) {
    std::printf("files=%d dirs=%d seconds=%.4f stop_ms=%.3f\n", host.files.Count(), host.dirs.Count(), seconds,
                std::chrono::duration<double, std::milli>(end - *host.stopped).count());
  } else {
    std::printf("files=%d dirs=%d seconds=%.4f\n", host.files.Count(), host.dirs.Count(), seconds);
  }
  return host.messages.empty() ? 0 : 1;
}

Registrar r("search", "ROOT PATTERNS [--nosub] [--size MIN MAX] [--date KIND FIRST LAST] [--workers N] [--stop-at FILES]", Search);

}  // namespace
}  // namespace velloran::bench
