/*
 * Exercises path splitting, renaming and reading against real files in a temporary folder. The
 * rename tests check both the return value and what is on disk afterwards, since a refused rename
 * must leave both files as they were. The last one repeats the main rename rules on an NTFS volume
 * and is skipped when that volume is unavailable.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::ReadAll;
using test::TempDir;

TEST(Path, PartsOfPosixPaths) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* ext;
  };
  // The folder keeps its trailing slash, so folder plus name gives the path back. The extension
  // includes its dot and starts at the last one, and a dot in a folder name, as in /dir.d/README,
  // does not count.
  const Case cases[] = {
      {"/Photos/Trip/IMG_0001.JPG", "/Photos/Trip/", "IMG_0001.JPG", ".JPG"},
      {"//x.jpg", "//", "x.jpg", ".jpg"},
      {"rel/a.b.c", "rel/", "a.b.c", ".c"},
      {"/dir.d/README", "/dir.d/", "README", ""},
      {"noslash.txt", "", "noslash.txt", ".txt"},
      {"/a/", "/a/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.folder);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
}

TEST(RenameFile, NeverReplacesAndReportsWhy) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "A");
  const std::string b = dir.Write("b.txt", "B");
  EXPECT_FALSE(RenameFile(a, b));
  // The error code is read straight after the failed call, before other file operations could
  // change it.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadAll(a), "A");
  EXPECT_EQ(ReadAll(b), "B");
  EXPECT_FALSE(RenameFile(dir / "missing", dir / "c"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RenameFile(a, dir / "no/such/folder/a.txt"));
  // A directory onto an existing empty directory is refused too.
  dir.Mkdir("d1");
  dir.Mkdir("d2");
  // A plain POSIX rename would silently replace an empty directory, so the refusal has to come
  // from RenameFile itself.
  EXPECT_FALSE(RenameFile(dir / "d1", dir / "d2"));
  EXPECT_TRUE(RenameFile(dir / "d1", dir / "d3"));
  EXPECT_TRUE(DirectoryExists(dir / "d3"));
}

TEST(RenameFile, ChineseNamesGoThroughTheFileSystemEncoding) {
  TempDir dir;
  const std::string a = dir.Write("a.jpg", "data");
  // The target is passed in the program's code page, while the read below uses the UTF-8 name.
  const std::string target = dir.Path() + "/" + CpText("照片") + ".jpg";
  ASSERT_TRUE(RenameFile(a, target));
  EXPECT_EQ(ReadAll(dir / "照片.jpg"), "data");  // UTF-8 on disk
  EXPECT_TRUE(FileExists(target));
  EXPECT_FALSE(DirectoryExists(target));
}

TEST(RenameFile, RenamesALinkNotItsTarget) {
  TempDir dir;
  const std::string target = dir.Write("t.txt", "T");
  ASSERT_EQ(symlink(target.c_str(), (dir / "l.txt").c_str()), 0);
  ASSERT_TRUE(RenameFile(dir / "l.txt", dir / "m.txt"));
  // is_symlink looks at the link itself, so it would fail if the rename had moved the target
  // instead.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "m.txt"));
  EXPECT_EQ(ReadAll(target), "T");
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

TEST(FileOpen, ReadingDoesNotMoveTheAccessTime) {
  test::TempDir dir;
  const std::string p = dir.Write("a.jpg", std::string(4096, 'x'));
  // An access time older than the modification time: relatime would update it on the next read.
  const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  // The times are set after the file is written, because writing would change them. The first
  // entry is the access time, the second the modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const THandle h = FileOpen(p, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[4096];
  EXPECT_EQ(FileRead(h, buf, sizeof buf), 4096);
  FileClose(h);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The whole file was read, yet the access time must still be the one set above.
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace velloran

#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

// ntfs-3g refuses RENAME_NOREPLACE (EINVAL): files go by link + unlink, folders by a checked rename,
// and an existing target is still never replaced.
TEST(RenameFile, WithoutTheNoReplaceFlagOnNtfs) {
  test::NtfsVolume ntfs;
  if (!ntfs.Unavailable().empty()) GTEST_SKIP() << ntfs.Unavailable();
  const std::string root = ntfs.Root();
  std::ofstream(root + "/a.jpg") << "A";
  std::ofstream(root + "/b.jpg") << "B";
  std::filesystem::create_directory(root + "/d");
  std::filesystem::create_directory(root + "/e");

  EXPECT_FALSE(RenameFile(root + "/a.jpg", root + "/b.jpg"));
  EXPECT_EQ(ReadAll(root + "/b.jpg"), "B");
  ASSERT_TRUE(RenameFile(root + "/a.jpg", root + "/c.jpg"));
  EXPECT_EQ(ReadAll(root + "/c.jpg"), "A");
  // With link and unlink both names exist for a moment, so this confirms that the old one was
  // removed.
  EXPECT_FALSE(FileExists(root + "/a.jpg"));

  // The target folder is empty, the case a plain rename would replace.
  EXPECT_FALSE(RenameFile(root + "/d", root + "/e"));
  ASSERT_TRUE(RenameFile(root + "/d", root + "/f"));
  EXPECT_TRUE(DirectoryExists(root + "/f"));
  ASSERT_TRUE(RenameFile(root + "/c.jpg", root + "/C.JPG"));  // case only: a different name here
  EXPECT_EQ(ReadAll(root + "/C.JPG"), "A");
}

}  // namespace
}  // namespace velloran
