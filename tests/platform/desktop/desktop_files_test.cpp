// The menu writers' file steps take their paths from the environment: folders on the way are
// reached by the file layer's link rule. Our own link (a home behind /home -> /var/home) is followed
// for every step; a link another user planted on the way makes each step fail and nothing behind
// it is made, read, changed or removed.
#include "platform/desktop/desktop_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::ReadAll;

TEST(DesktopFiles, FoldersOnTheWayFollowTheLinkRule) {
  struct Case {
    const char* what;
    uid_t linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"our own link", geteuid(), true},
      {"another user's link", 4242, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linkOwner != geteuid() && geteuid() != 0) continue;  // only root gives a link to another user
    test::TempDir dir;
    const std::string real = dir.Mkdir("var/home");
    dir.Write("var/home/old.txt", "old");
    ASSERT_EQ(symlink(real.c_str(), (dir / "home").c_str()), 0);
    ASSERT_EQ(lchown((dir / "home").c_str(), c.linkOwner, c.linkOwner), 0);
    const std::string home = dir / "home";

    EXPECT_EQ(desktop::CreateFolders(home + "/made/deeper"), c.followed);
    EXPECT_EQ(desktop::WriteIfChanged(home + "/config/menu.desktop", "[Desktop Entry]\n", 0644), c.followed);
    EXPECT_EQ(desktop::ReadFileNoFollow(home + "/old.txt"), c.followed ? std::optional<std::string>("old") : std::nullopt);
    EXPECT_EQ(desktop::RemoveFile(home + "/old.txt"), c.followed);

    EXPECT_EQ(std::filesystem::is_directory(real + "/made/deeper"), c.followed);
    EXPECT_EQ(std::filesystem::exists(real + "/config/menu.desktop"), c.followed);
    if (c.followed) {
      EXPECT_EQ(ReadAll(real + "/config/menu.desktop"), "[Desktop Entry]\n");
      struct stat st {};
      ASSERT_EQ(stat((real + "/config/menu.desktop").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // Nothing else is left beside it (no temporary file).
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real + "/config"), {}), 1);
    }
    EXPECT_EQ(std::filesystem::exists(real + "/old.txt"), !c.followed);
  }
}

}  // namespace
}  // namespace velloran
