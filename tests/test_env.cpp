// Test entry: gives this process its own XDG data, config, runtime and cache folders (below the ones
// CTest sets, or below /tmp when run by hand) so no test touches the real home or another test's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::string>& MadeFolders() {
  static std::vector<std::string> folders;
  return folders;
}

void IsolateXdgFolder(const char* name) {
  const char* base = std::getenv(name);
  std::string root = (base && *base) ? base : "/tmp";
  mkdir(root.c_str(), 0700);
  std::string pattern = root + "/t-XXXXXX";
  if (char* made = mkdtemp(pattern.data())) {
    chmod(made, 0700);
    setenv(name, made, 1);
    MadeFolders().push_back(made);
  }
}

}  // namespace

int main(int argc, char** argv) {
  IsolateXdgFolder("XDG_DATA_HOME");
  IsolateXdgFolder("XDG_CONFIG_HOME");
  IsolateXdgFolder("XDG_RUNTIME_DIR");
  IsolateXdgFolder("XDG_CACHE_HOME");
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  for (const std::string& folder : MadeFolders()) std::filesystem::remove_all(folder, ec);
  return result;
}
