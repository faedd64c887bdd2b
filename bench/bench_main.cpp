// velloran-bench: one subcommand per measured operation. Each bench/*.cpp registers its commands.
#include "bench/bench_registry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/run_journal.h"

namespace velloran::bench {

std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> commands;
  return commands;
}

void UsePrivateJournal(const std::string& dir) {
  const std::string data = dir + "/bench-data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  SetRunJournalEnabled(true);
}

Registrar::Registrar(const char* name, const char* usage, CommandFn fn) {
  Commands()[name] = Command{usage, fn};
}

}  // namespace velloran::bench

int main(int argc, char** argv) {
  using velloran::bench::Commands;
  // Benchmarks keep no run journal in the user's data folder: the commands that measure it turn it
  // on for themselves, in a folder of their own.
  velloran::SetRunJournalEnabled(false);
  if (argc < 2 || Commands().find(argv[1]) == Commands().end()) {
    std::fprintf(stderr, "usage: velloran-bench COMMAND ARGS...\n");
    for (const auto& [name, command] : Commands())
      std::fprintf(stderr, "  %s %s\n", name.c_str(), command.usage);
    return argc < 2 || std::string(argv[1]) == "help" ? 0 : 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return Commands()[argv[1]].fn(args);
}
