// Registration of velloran-bench subcommands: `static Registrar r("name", "ARGS", Fn);`
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velloran::bench {

using CommandFn = int (*)(const std::vector<std::string>& args);
struct Command {
  const char* usage = "";
  CommandFn fn = nullptr;
};
std::map<std::string, Command>& Commands();

struct Registrar {
  Registrar(const char* name, const char* usage, CommandFn fn);
};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velloran::bench
