#include "engine/dir_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "tests/engine/fake_run_host.h"
#include "tests/temp_dir.h"
#include "tests/worklist/fake_search_host.h"
#include "worklist/file_search.h"

namespace velloran {
namespace {

using test::FakeRunHost;
using test::TempDir;

bool IsDir(const std::string& p) { return std::filesystem::is_directory(std::filesystem::symlink_status(p)); }

class DirPass : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    SetClock([] { return UtcInstant{1766196000, 0}; });  // 2025-12-20 10:00 local
    host.dirPass = true;
    host.op = NameOperation::Replace;
  }
  void TearDown() override { ResetClock(); }
  void Replace(const char* what, const char* with) {
    host.fields.repOrg = what;
    host.fields.repNew = with;
  }
  TempDir dir;
  FakeRunHost host;
};

TEST_F(DirPass, SearchBuiltListRenamesChildrenBeforeParents) {
  dir.Mkdir("p/aa/ab/aa");
  dir.Mkdir("p/aa/ac");
  test::FakeSearchHost search;
  search.folder = dir / "p";
  search.types = "*";
  RunSearch(search);
  ASSERT_EQ(search.dirs.Count(), 4);
  for (int i = 0; i < search.dirs.Count(); ++i) host.dirs.Append(search.dirs.At(i));
  Replace("a", "b");  // first occurrence, case counts
  ChangeDirectories(host);
  EXPECT_EQ(host.dirChangeCount, 4);
  EXPECT_TRUE(IsDir(dir / "p/ba/bb/ba"));
  EXPECT_TRUE(IsDir(dir / "p/ba/bc"));
}

TEST_F(DirPass, HandBuiltListAndRepeatedEntries) {
  dir.Mkdir("p/aa/ab");
  dir.Mkdir("p/d");
  dir.Mkdir("p/aAa");
  // A parent before its child: the child's entry no longer exists once the parent is renamed.
  // A directory listed twice: the second entry finds the first's old name gone.
  for (const char* e : {"p/aa", "p/aa/ab", "p/d", "p/d", "p/aAa"}) host.dirs.Append(dir / e);
  Replace("a", "b");
  host.fields.repOrg = "d";
  host.fields.repNew = "e";
  ChangeDirectories(host);
  EXPECT_EQ(host.dirChangeCount, 1);
  EXPECT_TRUE(IsDir(dir / "p/e"));

  // The same twice-listed directory with an attribute: both entries count.
  host.dirs.Clear();
  for (const char* e : {"p/aa", "p/aa/ab", "p/e", "p/e", "p/aAa"}) host.dirs.Append(dir / e);
  Replace("a", "b");
  host.stamps.ckHidden = true;
  ChangeDirectories(host);
  EXPECT_EQ(host.dirChangeCount, 4);  // p/aa, p/e twice, p/aAa; p/aa/ab is gone after p/aa's rename
  EXPECT_TRUE(IsDir(dir / "p/ba/ab"));
  EXPECT_TRUE(IsDir(dir / "p/bAa"));
  EXPECT_EQ(FileGetAttr(dir / "p/e"), 0x12);
  EXPECT_EQ(FileGetAttr(dir / "p/bAa"), 0x12);
}

TEST_F(DirPass, CountersRestartAndFileIsNoVariable) {
  dir.Write("p/q/x.jpg");
  dir.Write("p/q/y.jpg");
  for (const char* d : {"p/d1", "p/x", "p/d2", "p/plain", "p/<file>x"}) host.dirs.Append(dir.Mkdir(d));
  host.files.Append(dir / "p/q/x.jpg");
  host.files.Append(dir / "p/q/y.jpg");
  // The files use up 1 and 2 (no match in their stems); the pass starts again at 1, and every
  // directory the rule runs on uses a number, matched or not.
  Replace("d", "img<1>");
  RunBatch(host);
  EXPECT_EQ(host.changeCount, 0);
  EXPECT_TRUE(IsDir(dir / "p/img11"));
  EXPECT_TRUE(IsDir(dir / "p/x"));
  EXPECT_TRUE(IsDir(dir / "p/img32"));
  EXPECT_EQ(host.dirChangeCount, 2);

  host.dirs.Clear();
  for (const char* d : {"p/plain", "p/<file>x"}) host.dirs.Append(dir / d);
  Replace("<file>", "Y");  // stays as typed: matches only a name that holds it literally
  ChangeDirectories(host);
  EXPECT_TRUE(IsDir(dir / "p/plain"));
  EXPECT_TRUE(IsDir(dir / "p/Yx"));
  EXPECT_EQ(host.dirChangeCount, 1);
}

TEST_F(DirPass, NamesWithoutAComponentAndFailedRenames) {
  dir.Mkdir("p/taken");
  dir.Mkdir("p/d");
  host.op = NameOperation::Insert;
  host.fields.insPos = "0";
  host.fields.insStr = "ta";
  host.stamps.ckSystem = true;
  // "p/d/" has an empty name: insert makes "p/d/ta", a rename into itself, which fails; the
  // attributes still go to the old path. A name without "/" is never renamed. "ken" + "ta" would be
  // "taken", which exists: the rename fails and the attribute step acts on the old name.
  dir.Mkdir("p/ken");
  for (const std::string& e : {dir / "p/d/", std::string("no-such-dir-xyz"), dir / "p/ken"}) host.dirs.Append(e);
  ChangeDirectories(host);
  EXPECT_EQ(host.dirChangeCount, 2);
  EXPECT_TRUE(IsDir(dir / "p/d"));
  EXPECT_FALSE(IsDir(dir / "p/d/ta"));
  EXPECT_EQ(FileGetAttr(dir / "p/d"), 0x14);
  EXPECT_EQ(FileGetAttr(dir / "p/ken"), 0x14);
}

TEST_F(DirPass, TimeStampsOfDirectories) {
  const std::string a = dir.Mkdir("a"), b = dir.Mkdir("b");
  const timespec old[2] = {{1700000000, 0}, {1700003600, 0}};  // 2023-11-15 06:13:20 / 07:13:20 local
  for (const auto& p : {a, b}) ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  host.op = NameOperation::None;
  host.stamps.chkTime = true;
  host.stamps.dtpTime = EncodeTime(21, 30, 15, 0);
  host.dirs.Append(a);
  ChangeDirectories(host);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1700055015);  // 2023-11-15 21:30:15 local: date kept, time of day taken
  EXPECT_EQ(st.st_mtime, 1700055015);
  EXPECT_EQ(host.dirChangeCount, 1);

  host.dirs.Clear();
  host.dirs.Append(b);
  host.stamps.ckModify = true;
  host.stamps.dtModify = EncodeDate(2024, 2, 29);
  ChangeDirectories(host);
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1700000000);
  EXPECT_EQ(st.st_mtime, 1709213415);  // 2024-02-29 21:30:15 local

  // A creation time and an attribute kept in user.DOSATTRIB: a modification date leaves the value
  // byte for byte as it was; a creation date rewrites it and keeps the attribute.
  const std::string c = dir.Mkdir("c");
  ASSERT_EQ(FileSetAttr(c, FILE_ATTRIBUTE_HIDDEN), 0);
  host.dirs.Clear();
  host.dirs.Append(c);
  host.stamps = StampControls();
  host.stamps.ckCreate = true;
  host.stamps.dtCreate = EncodeDate(2001, 5, 6);
  ChangeDirectories(host);
  char before[256], after[256];
  const ssize_t n = getxattr(c.c_str(), "user.DOSATTRIB", before, sizeof before);
  ASSERT_GT(n, 0);
  host.stamps = StampControls();
  host.stamps.ckModify = true;
  host.stamps.dtModify = EncodeDate(2024, 2, 29);
  ChangeDirectories(host);
  ASSERT_EQ(getxattr(c.c_str(), "user.DOSATTRIB", after, sizeof after), n);
  EXPECT_EQ(std::string(before, n), std::string(after, n));
  ASSERT_EQ(stat(c.c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1700003600);
  EXPECT_EQ(FileGetAttr(c) & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  const THandle h = CreateFileA(c, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME creation = 0;
  ASSERT_TRUE(GetFileTime(h, &creation, nullptr, nullptr));
  CloseHandle(h);
  SYSTEMTIME when{};
  FILETIME local = 0;
  ASSERT_TRUE(FileTimeToLocalFileTime(creation, &local));
  ASSERT_TRUE(FileTimeToSystemTime(local, &when));
  EXPECT_EQ(when.wYear, 2001);
  EXPECT_EQ(when.wMonth, 5);
  EXPECT_EQ(when.wDay, 6);
}

TEST_F(DirPass, StopsAndErrors) {
  for (const char* d : {"a", "b", "c"}) host.dirs.Append(dir.Mkdir(d));
  Replace("a", "x");
  host.stamps.ckHidden = true;

  // chkDir off: nothing is touched and the label keeps its text.
  host.dirPass = false;
  RunBatch(host);
  EXPECT_EQ(host.dirChangeCount, -1);
  EXPECT_TRUE(IsDir(dir / "a"));

  // An error inside one entry abandons only that entry.
  host.dirPass = true;
  int items = 0;
  host.onItem = [&](FakeRunHost&) {
    if (++items == 1) throw std::runtime_error("one entry");
  };
  RunBatch(host);
  EXPECT_EQ(host.dirChangeCount, 2);
  EXPECT_TRUE(IsDir(dir / "a"));
  EXPECT_EQ(FileGetAttr(dir / "b"), 0x12);

  // Entries removed during the pass end the run at the first position past the end; the label
  // keeps its previous text and the run returns to idle.
  host.dirChangeCount = 7;
  host.runningStates.clear();
  host.onItem = [](FakeRunHost& h) { h.dirs.Delete(h.dirs.Count() - 1); };
  RunBatch(host);
  EXPECT_EQ(host.dirChangeCount, 7);
  EXPECT_EQ(host.runningStates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(IsDir(dir / "x"));  // "a" was renamed before the list ran short

  // Stopped during the file loop: the pass is entered, changes nothing and shows 0.
  host.dirs.Clear();
  host.dirs.Append(dir / "b");
  host.files.Append(dir / "nofile.jpg");
  host.onItem = [](FakeRunHost& h) { h.stop = true; };
  RunBatch(host);
  EXPECT_EQ(host.dirChangeCount, 0);
}

}  // namespace
}  // namespace velloran
