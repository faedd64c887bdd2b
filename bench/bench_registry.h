// Registration of velloran-bench subcommands: `static Registrar r("name", "ARGS", Fn);`
#pragma once

#include <algorithm>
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

// Turns the run journal on, kept in a private data folder below dir (never the user's own).
void UsePrivateJournal(const std::string& dir);

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Comparison {
  double ours = 0, reference = 0;  // median seconds of each side
  double Ratio() const { return reference > 0 ? ours / reference : 0; }
};

// Runs both sides `rounds` times, alternating which goes first so neither always meets a warmer
// cache; each call gets the round number and returns its seconds.
template <class Ours, class Reference>
Comparison Alternate(int rounds, Ours ours, Reference reference) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(ours(round));
      b.push_back(reference(round));
    } else {
      b.push_back(reference(round));
      a.push_back(ours(round));
    }
  }
  return {Median(a), Median(b)};
}

}  // namespace velloran::bench
