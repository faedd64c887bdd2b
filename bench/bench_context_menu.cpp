// velloran-bench context-menu DIR: the start-up step of the context-menu setting (read the setting,
// register both menus, mirror the desktop files) as a cold start sees it: the registry connection
// is opened afresh each time. Three starts are timed: the very first (no store, no desktop files;
// the MIME cache is refreshed), a later one with the setting on (files already current) and one with
// the setting off. The reference, timed alternately in the same run, is the least any stored setting
// costs: open a new SQLite database in WAL mode and commit one value.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "platform/registry/registry.h"
#include "shell/context_menu.h"

namespace velloran::bench {
namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeStartup() {
  CloseRegistry();
  const auto start = std::chrono::steady_clock::now();
  (void)ContextMenuStartup();
  return SecondsSince(start);
}

double TimeReference(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE s(name TEXT PRIMARY KEY, v INTEGER);"
               "INSERT INTO s VALUES('RigthMenuRelated', 1);",
               nullptr, nullptr, nullptr);
  const double s = SecondsSince(start);
  sqlite3_close(db);
  return s;
}

int ContextMenu(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: velloran-bench context-menu DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = args.size() > 1 ? std::stoi(args[1]) : 21;
  // XDG_DATA_HOME must be absolute, or the store and the menus would fall back to the real home.
  const std::string dir = std::filesystem::absolute(args[0]).lexically_normal().string();
  const std::string data = dir + "/context-menu-xdg";
  const std::string reference = dir + "/context-menu-reference.sqlite3";
  std::filesystem::create_directories(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (data + "/config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (data + "/config-dirs").c_str(), 1);
  SetProgramPath("/opt/velloran/bin/velloran");

  std::vector<double> first, on, off, ref;
  for (int round = 0; round < rounds; ++round) {
    CloseRegistry();
    std::filesystem::remove_all(data);
    ref.push_back(TimeReference(reference));
    first.push_back(TimeStartup());
    on.push_back(TimeStartup());
    chkRightClick(false);
    off.push_back(TimeStartup());
    chkRightClick(true);
  }
  const double r = Median(ref);
  std::printf("rounds=%d reference_ms=%.3f\n", rounds, r * 1e3);
  std::printf("first_start_ms=%.3f ratio=%.2f\n", Median(first) * 1e3, Median(first) / r);
  std::printf("setting_on_ms=%.3f ratio=%.2f\n", Median(on) * 1e3, Median(on) / r);
  std::printf("setting_off_ms=%.3f ratio=%.2f\n", Median(off) * 1e3, Median(off) / r);
  std::printf("target_ms=20 worst_ms=%.3f\n", std::max({Median(first), Median(on), Median(off)}) * 1e3);
  CloseRegistry();
  std::filesystem::remove_all(data);
  std::filesystem::remove(reference);
  std::filesystem::remove(reference + "-wal");
  std::filesystem::remove(reference + "-shm");
  return 0;
}

Registrar reg("context-menu", "DIR [ROUNDS]  start-up step of the context-menu setting vs one SQLite write",
              ContextMenu);

}  // namespace
}  // namespace velloran::bench
