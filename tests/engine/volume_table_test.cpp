// One table of volumes users have (ext4, tmpfs, NTFS, and the exFAT and FAT of camera cards) and
// what each gives for case-only renames, the time-stamp rules and the attribute sets, through the
// platform layer, the file step, the run and the directory pass.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "engine/batch_run.h"
#include "engine/file_stamps.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "tests/engine/fake_run_host.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::ReadAll;
using test::TestVolume;

// The attribute sets of the table, each on a fresh entry.
struct AttributeCase {
  const char* name;
  bool dir;
  int mask;
};
constexpr AttributeCase kAttributeCases[] = {
    {"file archive", false, 0x20}, {"file hidden", false, 0x22},  {"file system", false, 0x24},
    {"file read-only", false, 0x21}, {"folder none", true, 0x00}, {"folder hidden", true, 0x02},
};

struct VolumeRow {
  const char* kind;
  bool folderRenamed;      // a folder with a file in it; fusefat would empty it
  bool twinRenamed;        // "a.jpg" to "B.JPG" beside "b.jpg": another name, or the same one
  bool createAloneStored;  // ckCreate alone changes a file and a folder
  std::array<int, 6> attributeResult;  // FileSetAttr for kAttributeCases
  std::array<int, 6> attributeWord;    // FileGetAttr afterwards
};

constexpr VolumeRow kRows[] = {
    {"native", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}},
    {"tmpfs", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}},
    {"ntfs", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}},
    // No user xattrs: only what an entry already reads as can be set; exfat-fuse accepts a chmod and
    // keeps nothing, fusefat has none, so read-only cannot be kept either.
    {"exfat", true, false, false, {0, 50, 50, 50, 0, 50}, {0x20, 0x20, 0x20, 0x20, 0x10, 0x10}},
    {"fat", false, false, false, {0, 50, 50, 50, 0, 50}, {0x20, 0x20, 0x20, 0x20, 0x10, 0x10}},
};

void PrintTo(const VolumeRow& row, std::ostream* os) { *os << row.kind; }

// 2020-06-15 08:00:00 UTC, whole seconds so that FAT's two-second stamps hold it.
constexpr std::int64_t kStartSeconds = 1592208000;
constexpr FILETIME kStart = 132366816000000000ULL;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void SetStart(const std::string& path) {
  const timespec times[2] = {{kStartSeconds, 0}, {kStartSeconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

FILETIME LastWrite(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

class VolumeTable : public ::testing::TestWithParam<VolumeRow> {
 protected:
  void SetUp() override {
    // Before the mount: the FAT servers keep local time in their own zone.
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock([] { return UtcInstant{1766196000, 0}; });
    vol = std::make_unique<TestVolume>(GetParam().kind);
    if (!vol->Unavailable().empty()) GTEST_SKIP() << GetParam().kind << " volume: " << vol->Unavailable();
    root = vol->Mkdir("t");
  }
  void TearDown() override {
    ResetClock();
    unsetenv("TZ");
    tzset();
  }
  std::string At(const std::string& name) const { return root + "/" + name; }
  std::unique_ptr<TestVolume> vol;
  std::string root;
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_P(VolumeTable, CaseOnlyRenamesAndCaseTwins) {
  vol->Write("t/P.JPG", "photo");
  vol->Mkdir("t/photos");
  vol->Write("t/photos/inside.txt", "inside");
  EXPECT_TRUE(RenameFile(At("P.JPG"), At("P.jpg")));
  EXPECT_EQ(RenameFile(At("photos"), At("Photos")), GetParam().folderRenamed);
  const char* folder = GetParam().folderRenamed ? "Photos" : "photos";
  // The new spellings are the ones on disk, nothing is left under a temporary name.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"P.jpg", folder}));
  EXPECT_EQ(ReadAll(At("P.jpg")), "photo");
  EXPECT_EQ(ReadAll(At(folder) + "/inside.txt"), "inside");
  // An empty folder is renamed everywhere.
  vol->Mkdir("t/empty");
  EXPECT_TRUE(RenameFile(At("empty"), At("Empty")));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Empty", "P.jpg", folder}));

  vol->Write("t/a.jpg", "A");
  vol->Write("t/b.jpg", "B");
  SetLastError(0);
  EXPECT_EQ(RenameFile(At("a.jpg"), At("B.JPG")), GetParam().twinRenamed);
  if (!GetParam().twinRenamed) {
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadAll(At("a.jpg")), "A");
  }
  EXPECT_EQ(ReadAll(At("b.jpg")), "B");
}

TEST_P(VolumeTable, TimeStampRules) {
  StampControls timeAlone;
  timeAlone.chkTime = true;
  timeAlone.dtpTime = EncodeDate(2000, 1, 1) + EncodeTime(10, 20, 30, 0);
  StampControls modify;
  modify.ckModify = true;
  modify.dtModify = EncodeDate(2019, 3, 4);
  StampControls create;
  create.ckCreate = true;
  create.dtCreate = EncodeDate(2018, 1, 2);
  struct Case {
    const char* name;
    StampControls controls;
    bool result;
    FILETIME lastWrite;
  };
  const bool c = GetParam().createAloneStored;
  const Case cases[] = {
      {"chkTime alone", timeAlone, true, 132366900300000000ULL},  // 2020-06-15 10:20:30
      {"ckModify", modify, true, 131961600000000000ULL},           // 2019-03-04 08:00:00
      {"ckCreate alone", create, c, kStart},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string f = vol->Write("t/p" + std::to_string(n++) + ".jpg", "content");
    SetStart(f);
    EXPECT_EQ(ChangeFileTimes(f, k.controls), k.result);
    EXPECT_EQ(LastWrite(f), k.lastWrite);
    EXPECT_EQ(ReadAll(f), "content");
  }
}

TEST_P(VolumeTable, AttributeSets) {
  for (std::size_t i = 0; i < std::size(kAttributeCases); ++i) {
    const AttributeCase& k = kAttributeCases[i];
    SCOPED_TRACE(k.name);
    const std::string name = "e" + std::to_string(i);
    // ntfs-3g reads a tiny system file as an Interix special file: give it some content.
    const std::string p = k.dir ? vol->Mkdir("t/" + name) : vol->Write("t/" + name, "sixteen bytes...");
    EXPECT_EQ(FileSetAttr(p, k.mask), GetParam().attributeResult[i]);
    EXPECT_EQ(FileGetAttr(p), GetParam().attributeWord[i]);
    // Whatever the volume keeps, the entry can still be written and renamed afterwards unless it
    // became read-only.
    if (!k.dir && !(GetParam().attributeWord[i] & FILE_ATTRIBUTE_READONLY)) {
      const THandle h = FileOpen(p, fmOpenWrite);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      FileClose(h);
    }
  }
}

// The run's file loop and the directory pass: ".JPG" to ".jpg" and "photos" to "Photos" with a new
// last-write date, then the creation date alone.
TEST_P(VolumeTable, RunAndDirectoryPass) {
  vol->Write("t/P1.JPG", "one");
  vol->Write("t/P2.JPG", "two");
  vol->Mkdir("t/photos");
  vol->Write("t/photos/inside.jpg", "inside");
  vol->Mkdir("t/keep");
  for (const char* name : {"P1.JPG", "P2.JPG", "photos", "keep"}) SetStart(At(name));
  test::FakeRunHost host;
  host.folder = root;
  host.files.Append(At("P1.JPG"));
  host.files.Append(At("P2.JPG"));
  host.dirs.Append(At("photos"));
  host.dirs.Append(At("keep"));
  host.fields.oldExt = ".JPG";
  host.fields.newExt = ".jpg";
  host.op = NameOperation::Replace;
  host.fields.repOrg = "photos";
  host.fields.repNew = "Photos";
  // With the time box the new stamp does not depend on what a rename did to the old one (fusefat
  // gives a renamed entry the current time).
  host.stamps.ckModify = true;
  host.stamps.dtModify = EncodeDate(2019, 3, 4);
  host.stamps.chkTime = true;
  host.stamps.dtpTime = EncodeTime(8, 0, 0, 0);
  host.dirPass = true;
  RunBatch(host);
  EXPECT_EQ(host.changeCount, 2);
  EXPECT_EQ(host.dirChangeCount, 2);  // "photos" keeps its name on fusefat, but takes the stamp
  const char* folder = GetParam().folderRenamed ? "Photos" : "photos";
  EXPECT_EQ(Names(root), GetParam().folderRenamed ? (std::vector<std::string>{"P1.jpg", "P2.jpg", "Photos", "keep"})
                                                  : (std::vector<std::string>{"P1.jpg", "P2.jpg", "keep", "photos"}));
  EXPECT_EQ(ReadAll(At("P1.jpg")), "one");
  EXPECT_EQ(ReadAll(At(folder) + "/inside.jpg"), "inside");
  for (const char* name : {"P1.jpg", "P2.jpg", folder, "keep"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LastWrite(At(name)), 131961600000000000ULL);  // 2019-03-04 08:00:00
  }

  test::FakeRunHost again;
  again.folder = root;
  again.files.Append(At("P1.jpg"));
  again.dirs.Append(At("keep"));
  again.stamps.ckCreate = true;
  again.stamps.dtCreate = EncodeDate(2018, 1, 2);
  again.dirPass = true;
  RunBatch(again);
  const int expected = GetParam().createAloneStored ? 1 : 0;
  EXPECT_EQ(again.changeCount, expected);
  EXPECT_EQ(again.dirChangeCount, expected);
  EXPECT_EQ(LastWrite(At("P1.jpg")), 131961600000000000ULL);
  EXPECT_EQ(LastWrite(At("keep")), 131961600000000000ULL);
}

}  // namespace
}  // namespace velloran
