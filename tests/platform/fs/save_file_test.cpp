#include "platform/fs/save_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "tests/platform/fs/ntfs_volume.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::ReadAll;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string Xattr(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

// Every entry of `folder` but `except`.
std::vector<std::string> OtherEntries(const std::string& folder, const std::string& except) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != except) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The file being written is looked at from a second descriptor between the writes: from before the
// first byte on it has its final mode and group, never a wider one, while the target keeps its old
// content until the end.
TEST(SaveFileTest, NewFileIsNeverMoreOpenThanItsFinalModeWhileWritten) {
  struct Case {
    const char* what;
    bool exists;
    mode_t mode;  // of the old file; for a new one, 0666 less the umask
    mode_t umask;
    gid_t group;  // of the old file (0: as made)
  };
  const Case cases[] = {
      {"private file replaced", true, 0600, 022, 0},
      {"group file replaced", true, 0640, 022, 4243},
      {"new file with a private umask", false, 0600, 077, 0},
      {"new file", false, 0644, 022, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.group != 0 && geteuid() != 0) continue;  // only root gives a file any group
    test::TempDir dir;
    const std::string target = dir / "names.txt";
    if (c.exists) {
      dir.Write("names.txt", "old content\r\n");
      chmod(target.c_str(), c.mode);
      if (c.group) { ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), c.group), 0); }
    }
    const mode_t savedMask = umask(c.umask);
    SaveFile file;
    const std::uint32_t opened = file.Open(target, 12);
    umask(savedMask);
    ASSERT_EQ(opened, ERROR_SUCCESS);
    EXPECT_FALSE(file.InPlace());
    const auto others = OtherEntries(dir.Path(), "names.txt");
    ASSERT_EQ(others.size(), 1u);
    const int second = open(others[0].c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(second, 0);
    for (const std::string part : {"first ", "second"}) {
      struct stat st {};
      ASSERT_EQ(fstat(second, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      if (c.group) { EXPECT_EQ(st.st_gid, c.group); }
      ASSERT_EQ(file.Write(part), ERROR_SUCCESS);
      EXPECT_EQ(ReadAll(target), c.exists ? "old content\r\n" : "");
    }
    ASSERT_EQ(file.Commit(), ERROR_SUCCESS);
    struct stat written {};
    ASSERT_EQ(fstat(second, &written), 0);
    const struct stat now = Lstat(target);
    EXPECT_EQ(now.st_ino, written.st_ino);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadAll(target), "first second");
    EXPECT_TRUE(OtherEntries(dir.Path(), "names.txt").empty());
    close(second);
  }
}

// A file that cannot be replaced by one that is all it was is written in place: another owner, other
// hard links, or (for a user) a folder it may not write. It keeps its inode, owner, group, mode and
// extended attributes, and its other links show the new content. A file of ours with a single link
// is replaced, and the replacement takes its group, mode and extended attributes.
TEST(SaveFileTest, ExistingFileKeepsItsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root to make";
  struct Case {
    const char* what;
    uid_t owner;
    bool secondLink;
    bool inPlace;
  };
  const Case cases[] = {
      {"hard-linked file of another owner", 4242, true, true},
      {"single file of another owner", 4242, false, true},
      {"hard-linked file of ours", 0, true, true},
      {"single file of ours", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string target = dir.Write("names.txt", "a much longer old content that the new one\r\n");
    const std::string other = dir / "other-link.txt";
    if (c.secondLink) { ASSERT_EQ(link(target.c_str(), other.c_str()), 0); }
    ASSERT_EQ(lsetxattr(target.c_str(), "user.note", "keep", 4, 0), 0);
    ASSERT_EQ(chown(target.c_str(), c.owner, 4243), 0);
    ASSERT_EQ(chmod(target.c_str(), 0664), 0);
    const struct stat before = Lstat(target);

    SaveFile file;
    ASSERT_EQ(file.Open(target, 9), ERROR_SUCCESS);
    EXPECT_EQ(file.InPlace(), c.inPlace);
    ASSERT_EQ(file.Write("new.jpg\r\n"), ERROR_SUCCESS);
    ASSERT_EQ(file.Commit(), ERROR_SUCCESS);

    const struct stat after = Lstat(target);
    EXPECT_EQ(ReadAll(target), "new.jpg\r\n");
    EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, 4243u);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    EXPECT_EQ(Xattr(target, "user.note"), "keep");
    if (c.secondLink) {
      EXPECT_EQ(ReadAll(other), "new.jpg\r\n");
      EXPECT_EQ(after.st_nlink, 2u);
    }
    EXPECT_EQ(OtherEntries(dir.Path(), "names.txt").size(), c.secondLink ? 1u : 0u);
  }
}

// A user's file that they may write, in a folder they may not, is written in place (on Windows too
// the save needs only the file's write right).
TEST(SaveFileTest, WritableFileInAFolderTheUserCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  const std::string target = dir.Write("names.txt", "old\r\n");
  ASSERT_EQ(chown(target.c_str(), 4242, 4242), 0);
  const struct stat before = Lstat(target);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(4242) != 0 || setuid(4242) != 0) _exit(99);
    _exit(static_cast<int>(SaveToFile(target, "new\r\n") & 0x7f));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_SUCCESS));
  EXPECT_EQ(ReadAll(target), "new\r\n");
  EXPECT_EQ(Lstat(target).st_ino, before.st_ino);
  EXPECT_TRUE(OtherEntries(dir.Path(), "names.txt").empty());
}

// A link in the target's place, or among its folders, is written through only when it is ours (or
// root's) in a folder of ours; it stays a link, and a dangling one makes its target. Another user's
// link, a folder and a FIFO are refused (the FIFO without waiting for a reader) and nothing behind
// them changes.
TEST(SaveFileTest, LinksAndOtherEntriesInTheTargetsPlace) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const test::TempDir&)> plant;
    std::string target;   // below the test folder
    std::string planted;  // the entry that stays as it is (a link stays that link)
    std::uint32_t result;
    std::string victimAfter;  // content of victim/names.txt afterwards ("<none>": does not exist)
  };
  // Another user's folder holding their link `name` to `to`.
  auto theirLink = [](const test::TempDir& d, const std::string& name, const std::string& to) {
    const std::string theirs = d.Mkdir("theirs");
    ASSERT_EQ(symlink(to.c_str(), (theirs + "/" + name).c_str()), 0);
    ASSERT_EQ(lchown((theirs + "/" + name).c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
  };
  const Case cases[] = {
      {"our link to our file", false,
       [](const test::TempDir& d) {
         d.Write("victim/names.txt", "old\r\n");
         ASSERT_EQ(symlink("victim/names.txt", (d / "names.txt").c_str()), 0);
       },
       "names.txt", "names.txt", ERROR_SUCCESS, "new\r\n"},
      {"our dangling link", false,
       [](const test::TempDir& d) {
         d.Mkdir("victim");
         ASSERT_EQ(symlink((d / "victim/names.txt").c_str(), (d / "names.txt").c_str()), 0);
       },
       "names.txt", "names.txt", ERROR_SUCCESS, "new\r\n"},
      {"our link to our folder", false,
       [](const test::TempDir& d) {
         d.Write("victim/names.txt", "old\r\n");
         ASSERT_EQ(symlink("victim", (d / "folder").c_str()), 0);
       },
       "folder/names.txt", "folder", ERROR_SUCCESS, "new\r\n"},
      {"another user's link to a file", true,
       [&](const test::TempDir& d) {
         d.Write("victim/names.txt", "old\r\n");
         theirLink(d, "names.txt", d / "victim/names.txt");
       },
       "theirs/names.txt", "theirs/names.txt", ERROR_ACCESS_DENIED, "old\r\n"},
      {"another user's link to their own file", true,
       [&](const test::TempDir& d) {
         d.Write("victim/names.txt", "old\r\n");
         ASSERT_EQ(chown((d / "victim/names.txt").c_str(), 4242, 4242), 0);
         theirLink(d, "names.txt", d / "victim/names.txt");
       },
       "theirs/names.txt", "theirs/names.txt", ERROR_SUCCESS, "new\r\n"},
      {"another user's dangling link", true,
       [&](const test::TempDir& d) {
         d.Mkdir("victim");
         theirLink(d, "names.txt", d / "victim/names.txt");
       },
       "theirs/names.txt", "theirs/names.txt", ERROR_ACCESS_DENIED, "<none>"},
      {"another user's link to a folder", true,
       [&](const test::TempDir& d) {
         d.Write("victim/names.txt", "old\r\n");
         theirLink(d, "folder", d / "victim");
       },
       "theirs/folder/names.txt", "theirs/folder", ERROR_ACCESS_DENIED, "old\r\n"},
      {"a folder", false, [](const test::TempDir& d) { d.Mkdir("names.txt"); }, "names.txt", "names.txt",
       ERROR_ACCESS_DENIED, "<none>"},
      {"a FIFO", false, [](const test::TempDir& d) { ASSERT_EQ(mkfifo((d / "names.txt").c_str(), 0666), 0); },
       "names.txt", "names.txt", ERROR_ACCESS_DENIED, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // only root gives a link to another user
    test::TempDir dir;
    c.plant(dir);
    const struct stat before = Lstat(dir / c.planted);
    EXPECT_EQ(SaveToFile(dir / c.target, "new\r\n"), c.result);
    const struct stat after = Lstat(dir / c.planted);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const std::string victim = dir / "victim/names.txt";
    EXPECT_EQ(std::filesystem::exists(victim) ? ReadAll(victim) : "<none>", c.victimAfter);
  }
}

// The creation time of a file as the layer reads it.
FILETIME CreationTime(const std::string& path) {
  const THandle h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  FILETIME creation = 0;
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  if (h != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(GetFileTime(h, &creation, nullptr, nullptr));
    CloseHandle(h);
  }
  return creation;
}

class SaveOnVolume : public ::testing::TestWithParam<const char*> {};

// On every kind of volume a save replaces the old file (or makes a new one) with nothing left
// behind, and the file keeps its attribute word. Where the volume stores a creation time the file
// keeps it too: on NTFS both live outside the listed xattrs.
TEST_P(SaveOnVolume, ReplacesAndKeepsTheAttributeWord) {
  const std::string kind = GetParam();
  test::TestVolume volume(kind);
  if (!volume.Unavailable().empty()) GTEST_SKIP() << volume.Unavailable();
  const std::string target = volume.Write("names.txt", "a longer old content\r\n");
  (void)FileSetAttr(target, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);  // not every volume keeps it
  const int attributes = FileGetAttr(target);
  const bool keepsCreation = kind != "exfat" && kind != "fat";
  const FILETIME created = keepsCreation ? CreationTime(target) : 0;
  const ino_t before = Lstat(target).st_ino;

  SaveFile file;
  ASSERT_EQ(file.Open(target, 9), ERROR_SUCCESS);
  EXPECT_FALSE(file.InPlace());  // one link, ours, in a folder we may write: replaced
  ASSERT_EQ(file.Write("new.jpg\r\n"), ERROR_SUCCESS);
  ASSERT_EQ(file.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(target), "new.jpg\r\n");
  if (kind == "native") { EXPECT_NE(Lstat(target).st_ino, before); }
  EXPECT_EQ(FileGetAttr(target), attributes);
  if (keepsCreation) { EXPECT_EQ(CreationTime(target), created); }

  ASSERT_EQ(SaveToFile(volume / "fresh.txt", "fresh\r\n"), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(volume / "fresh.txt"), "fresh\r\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(volume.Root())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "names.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Volumes, SaveOnVolume, ::testing::Values("native", "tmpfs", "ntfs", "exfat", "fat"),
                         [](const auto& info) { return std::string(info.param); });

// A mounted tmpfs of a few pages stands for a full disk.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(dir.Path().c_str(), MNT_DETACH);
  }
  test::TempDir dir;
  bool mounted = false;
};

// Replaced or written in place, a save that does not fit fails as a full disk and leaves the old
// content whole, with nothing left behind.
TEST_F(FullDisk, SaveThatDoesNotFitKeepsTheOldContent) {
  const std::string old = "old line\r\n";
  const std::string target = dir.Write("names.txt", old);
  dir.Write("filler", std::string(40 * 1024, 'f'));
  const std::string content(48 * 1024, 'n');
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "written in place" : "replaced");
    if (hardLinked) { ASSERT_EQ(link(target.c_str(), (dir / "other").c_str()), 0); }
    SaveFile file;
    std::uint32_t error = file.Open(target, content.size());
    if (error == ERROR_SUCCESS) {
      EXPECT_EQ(file.InPlace(), hardLinked);
      error = file.Write(content);
    }
    if (error == ERROR_SUCCESS) error = file.Commit();
    EXPECT_EQ(error, ERROR_DISK_FULL);
    EXPECT_EQ(ReadAll(target), old);
  }
  EXPECT_EQ(OtherEntries(dir.Path(), "names.txt"), (std::vector<std::string>{dir / "filler", dir / "other"}));
}

}  // namespace
}  // namespace velloran
