// Starting the test build of the program (velloran-test-app) as a real process and watching the lists
// of the running instance through its test dump (VELLORAN_TEST_DUMP, which only that build writes),
// for the hand-off tests and the hand-off benchmark.
// Waiting is on events (a process's pidfd, inotify on the dump's folder), each with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velloran::test {

// ${VELLORAN_BINARY_DIR}/app/velloran-test-app (or the shipped app/velloran), else found from this
// executable's place in the build tree (build/ for the benchmarks, build/ui/ for the UI tests).
inline std::string VelloranBinary(bool shipped = false) {
  const std::string name = shipped ? "/app/velloran" : "/app/velloran-test-app";
  if (const char* dir = std::getenv("VELLORAN_BINARY_DIR"); dir && *dir) return std::string(dir) + name;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string here = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("./x");
  here.erase(here.rfind('/'));
  for (const std::string& candidate : {here + name, here + "/.." + name})
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  return here + name;
}

// The two lists of the running instance and the text of their counters, as the dump holds them.
struct InstanceLists {
  std::vector<std::string> files, dirs;
  std::string fileCounter, dirCounter;
  bool operator==(const InstanceLists&) const = default;
};

inline std::optional<InstanceLists> ParseDump(const std::string& bytes) {
  InstanceLists lists;
  std::size_t pos = 0;
  auto readList = [&](const std::string& name, std::vector<std::string>& out, std::string& counter) {
    const std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string::npos || bytes.compare(pos, name.size() + 1, name + " ") != 0) return false;
    const std::string head = bytes.substr(pos + name.size() + 1, eol - pos - name.size() - 1);
    const std::size_t space = head.find(' ');
    if (space == std::string::npos) return false;
    const int count = std::atoi(head.substr(0, space).c_str());
    counter = head.substr(space + 1);
    pos = eol + 1;
    for (int i = 0; i < count; ++i) {
      const std::size_t end = bytes.find('\0', pos);
      if (end == std::string::npos) return false;
      out.push_back(bytes.substr(pos, end - pos));
      pos = end + 1;
    }
    return true;
  };
  if (!readList("lstFiles", lists.files, lists.fileCounter) || !readList("lstDirs", lists.dirs, lists.dirCounter))
    return std::nullopt;
  return lists;
}

class Process {
 public:
  // Starts the program with `args`; `extraEnv` entries ("NAME=value") override the inherited ones.
  // With `stderrPath`, the error stream goes to that file; with `workingFolder`, it starts there;
  // `binary` is the test build unless given.
  Process(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
          const std::string& stderrPath = {}, const std::string& workingFolder = {},
          const std::string& binary = VelloranBinary()) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& x : extraEnv) overridden |= x.rfind(name + "=", 0) == 0;
      if (!overridden) env.push_back(entry);
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderrPath.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid > 0) m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (m_pid > 0 && !m_status) Kill();
    if (m_pidfd >= 0) close(m_pidfd);
  }

  pid_t Pid() const { return m_pid; }
  // The exit status (as waitpid gives it) once the process has ended within `within`.
  std::optional<int> Wait(std::chrono::milliseconds within) {
    if (m_status || m_pid <= 0) return m_status;
    pollfd p{m_pidfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(m_pid, &status, 0) == m_pid) m_status = status;
    return m_status;
  }
  void Kill() {
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGKILL);
      (void)Wait(std::chrono::seconds(10));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_pidfd = -1;
  std::optional<int> m_status;
};

// Watches the dump file of the running instance (written whole and renamed into place).
class DumpWatch {
 public:
  explicit DumpWatch(std::string folder) : m_folder(std::move(folder)), m_path(m_folder + "/lists.dump") {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(m_fd, m_folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  DumpWatch(const DumpWatch&) = delete;
  DumpWatch& operator=(const DumpWatch&) = delete;
  ~DumpWatch() { close(m_fd); }

  const std::string& Path() const { return m_path; }
  std::string EnvEntry() const { return "VELLORAN_TEST_DUMP=" + m_path; }

  std::optional<InstanceLists> Read() const {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return std::nullopt;
    return ParseDump(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The lists once `done` holds for them, or the last lists seen when the deadline passes first.
  std::optional<InstanceLists> WaitUntil(const std::function<bool(const InstanceLists&)>& done,
                                         std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto lists = Read();
      if (lists && done(*lists)) return lists;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return lists;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) == 1) {
        char buf[4096];
        while (read(m_fd, buf, sizeof buf) > 0) {
        }
      }
    }
  }

 private:
  std::string m_folder;
  std::string m_path;
  int m_fd = -1;
};

}  // namespace velloran::test
