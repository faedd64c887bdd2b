#include "engine/file_stamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "engine/batch_run.h"
#include "platform/fs/fs.h"
#include "tests/engine/fake_run_host.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::ReadAll;
using test::TestVolume;

struct Stamps {
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
  bool operator==(const Stamps&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stamps& s) {
  return os << "{c " << s.creation << ", a " << s.lastAccess << ", w " << s.lastWrite << "}";
}

void Put(const std::string& path, const Stamps& s) {
  const THandle h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, &s.creation, &s.lastAccess, &s.lastWrite));
  CloseHandle(h);
}

Stamps Get(const std::string& path) {
  Stamps s;
  const THandle h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(GetFileTime(h, &s.creation, &s.lastAccess, &s.lastWrite));
  CloseHandle(h);
  return s;
}

void UseZone(const char* tz, std::int64_t nowSeconds) {
  setenv("TZ", tz, 1);
  tzset();
  SetClock([nowSeconds] { return UtcInstant{nowSeconds, 0}; });
}

class StampsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    vol = std::make_unique<TestVolume>(GetParam());
    if (!vol->Unavailable().empty()) GTEST_SKIP() << GetParam() << " volume: " << vol->Unavailable();
    UseZone("Asia/Shanghai", 1685577600);  // 2023-06-01, UTC+8 all year
  }
  void TearDown() override {
    ResetClock();
    unsetenv("TZ");
    tzset();
  }
  std::unique_ptr<TestVolume> vol;
};

INSTANTIATE_TEST_SUITE_P(Volumes, StampsTest, ::testing::Values("native", "tmpfs", "ntfs"),
                         [](const auto& info) { return info.param; });

// 2020-03-04 20:00:00.89 UTC (next day in Shanghai), 2020-03-04 05:06:07.123456, 2021-12-31
// 15:59:59.999 UTC.
constexpr Stamps kStart{132278256008900000ULL, 132277719671234560ULL, 132854399999990000ULL};

StampControls Controls(bool ckModify, bool ckCreate, bool ckAccess, bool chkTime) {
  StampControls c;
  c.ckModify = ckModify;
  c.ckCreate = ckCreate;
  c.ckAccess = ckAccess;
  c.chkTime = chkTime;
  c.dtModify = EncodeDate(2019, 7, 8) + 0.25;  // the picker's time of day is never used
  c.dtCreate = EncodeDate(2017, 5, 6);
  c.dtAccess = EncodeDate(2018, 1, 2);
  c.dtpTime = EncodeDate(2000, 1, 1) + EncodeTime(23, 30, 15, 250);  // only its time of day counts
  return c;
}

TEST_P(StampsTest, TimeOfDayAndDateRules) {
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t now;
    StampControls controls;
    Stamps start, expected;
    bool result;
  };
  StampControls berlinTime = Controls(false, false, false, true);
  berlinTime.dtpTime = EncodeTime(8, 0, 0, 0);
  StampControls berlinModify = berlinTime;
  berlinModify.ckModify = true;
  berlinModify.dtModify = EncodeDate(2026, 2, 1);
  // 2026-01-15 22:30 UTC: a winter stamp, treated on 2026-07-01 when Berlin is at UTC+2.
  constexpr Stamps kWinter{134129898000000000ULL, 134129898000000000ULL, 134129898000000000ULL};
  const Case cases[] = {
      {"only chkTime: local dates kept, dtpTime's time of day with its milliseconds", "Asia/Shanghai",
       1685577600, Controls(false, false, false, true), kStart,
       {132278958152500000ULL, 132278094152500000ULL, 132854382152500000ULL}, true},
      {"ckModify and chkTime: only last-write changes, whole seconds", "Asia/Shanghai", 1685577600,
       Controls(true, false, false, true), kStart,
       {kStart.creation, kStart.lastAccess, 132070734150000000ULL}, true},
      {"ckModify alone: own local time of day to the second", "Asia/Shanghai", 1685577600,
       Controls(true, false, false, false), kStart,
       {kStart.creation, kStart.lastAccess, 132070751990000000ULL}, true},
      {"ckAccess alone", "Asia/Shanghai", 1685577600, Controls(false, false, true, false), kStart,
       {kStart.creation, 131593431670000000ULL, kStart.lastWrite}, true},
      {"nothing checked", "Asia/Shanghai", 1685577600, Controls(false, false, false, false), kStart,
       kStart, false},
      {"summer offset for a winter stamp, chkTime alone (the local date moves to the 16th)",
       "Europe/Berlin", 1782907200, berlinTime, kWinter,
       {134130168000000000ULL, 134130168000000000ULL, 134130168000000000ULL}, true},
      {"summer offset, ckModify and chkTime", "Europe/Berlin", 1782907200, berlinModify, kWinter,
       {kWinter.creation, kWinter.lastAccess, 134143992000000000ULL}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseZone(c.tz, c.now);
    const std::string f = vol->Write("p" + std::to_string(n++) + ".jpg", "content");
    Put(f, c.start);
    EXPECT_EQ(ChangeFileTimes(f, c.controls), c.result);
    EXPECT_EQ(Get(f), c.expected);
    EXPECT_EQ(ReadAll(f), "content");
  }
}

TEST_P(StampsTest, FilesThatCannotBeOpenedKeepTheirStamps) {
  const StampControls all = Controls(true, true, true, true);
  // Locked by another handle.
  const std::string locked = vol->Write("locked.jpg");
  Put(locked, kStart);
  const THandle h = FileOpen(locked, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ChangeFileTimes(locked, all));
  FileClose(h);
  EXPECT_EQ(Get(locked), kStart);
  // Read-only.
  const std::string ro = vol->Write("ro.jpg");
  Put(ro, kStart);
  ASSERT_EQ(FileSetAttr(ro, FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_FALSE(ChangeFileTimes(ro, all));
  EXPECT_EQ(Get(ro), kStart);
  // A directory is the directory pass's business, not this step's.
  const std::string dir = vol->Mkdir("dir.jpg");
  Put(dir, kStart);
  EXPECT_FALSE(ChangeFileTimes(dir, all));
  EXPECT_EQ(Get(dir), kStart);
  // A FIFO neither blocks nor changes.
  const std::string fifo = *vol / "fifo.jpg";
  if (mkfifo(fifo.c_str(), 0644) == 0) {
    struct stat before {}, after {};
    ASSERT_EQ(lstat(fifo.c_str(), &before), 0);
    EXPECT_FALSE(ChangeFileTimes(fifo, all));
    ASSERT_EQ(lstat(fifo.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  EXPECT_FALSE(ChangeFileTimes(*vol / "missing.jpg", all));
}

TEST_P(StampsTest, AttributeStep) {
  const std::string f = vol->Write("a.jpg", "xy");  // System would make one byte a socket on NTFS
  ASSERT_EQ(FileSetAttr(f, 0x27), 0);
  StampControls none;
  EXPECT_FALSE(ApplyAttributes(f, none));
  EXPECT_EQ(FileGetAttr(f), 0x27);
  StampControls hidden;
  hidden.ckHidden = true;
  EXPECT_TRUE(ApplyAttributes(f, hidden));
  EXPECT_EQ(FileGetAttr(f), 0x02);
  // Setting what the file already has still counts.
  EXPECT_TRUE(ApplyAttributes(f, hidden));
  StampControls all;
  all.ckNormal = all.ckSystem = all.ckReadonly = all.ckHidden = true;
  EXPECT_EQ(AttributeMask(all), 0x27);
  EXPECT_FALSE(ApplyAttributes(*vol / "missing.jpg", all));
}

TEST_P(StampsTest, ReadOnlyFirstMeansNoTimesAndNoPhotoDate) {
  const std::string content = "\xFF\xD8\xFF\xE1 not really a photo";
  const std::string f = vol->Write("ro.jpg", content);
  Put(f, kStart);
  StampControls c = Controls(true, true, true, true);
  c.ckReadonly = true;
  c.chkExif = true;
  c.dtpExif = EncodeDate(2001, 2, 3);
  EXPECT_TRUE(ApplyAttributes(f, c));
  EXPECT_FALSE(ChangeFileTimes(f, c));
  EXPECT_EQ(Get(f), kStart);
  EXPECT_EQ(ReadAll(f), content);
}

// The run counts a file once, for the first step that changed it, with real attributes and times.
TEST_P(StampsTest, RunCountsEachFileOnce) {
  const std::string renamed = vol->Write("IMG_1.jpg");
  const std::string plain = vol->Write("x2.jpg");
  const std::string locked = vol->Write("x3.jpg");
  for (const auto& f : {renamed, plain, locked}) Put(f, kStart);
  test::FakeRunHost host;
  host.folder = vol->Root();
  for (const auto& f : {renamed, plain, locked, *vol / "missing.jpg"}) host.files.Append(f);
  host.op = NameOperation::Replace;
  host.fields.repOrg = "IMG_";
  host.fields.repNew = "P_";
  host.stamps = Controls(true, false, false, true);
  host.stamps.ckHidden = true;
  const THandle h = FileOpen(locked, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RunBatch(host);
  FileClose(h);
  EXPECT_EQ(host.changeCount, 3);
  const Stamps modified{kStart.creation, kStart.lastAccess, 132070734150000000ULL};
  EXPECT_EQ(FileGetAttr(*vol / "P_1.jpg"), 0x02);
  EXPECT_EQ(Get(*vol / "P_1.jpg"), modified);
  EXPECT_EQ(FileGetAttr(plain), 0x02);
  EXPECT_EQ(Get(plain), modified);
  EXPECT_EQ(FileGetAttr(locked), 0x02);  // attributes need no handle; the stamps do
  EXPECT_EQ(Get(locked), kStart);

  // Only the time step: it alone counts; a missing file does not.
  test::FakeRunHost second;
  second.folder = vol->Root();
  second.files.Append(plain);
  second.files.Append(*vol / "missing.jpg");
  second.stamps = Controls(false, false, false, true);
  RunBatch(second);
  EXPECT_EQ(second.changeCount, 1);
  EXPECT_EQ(Get(plain).lastWrite, 132070734152500000ULL);  // its date, dtpTime with milliseconds
}

// A camera-layout JPEG: SOI, APP1 "Exif" in Intel order whose IFD0 holds only DateTimeOriginal,
// its value at TIFF offset 26 (file offset 38), then EOI.
std::string CameraJpeg() {
  std::string j = std::string("\xFF\xD8\xFF\xE1\x00\x36" "Exif\0\0" "II\x2A\0\x08\0\0\0" "\x01\0", 22);
  j += std::string("\x03\x90\x02\0\x14\0\0\0\x1A\0\0\0" "\0\0\0\0", 16);
  j += std::string("2001:02:03 04:05:06\0", 20);
  j += "\xFF\xD9";
  return j;
}

// The stamps are the files' own here: ntfs-3g stops updating the last-write time of a file whose
// times were set explicitly while it stays in its inode cache, so no Put before the photo write.
TEST_P(StampsTest, PhotoDateComesFirstAndItsWriteTimeShows) {
  StampControls exifOnly;
  exifOnly.chkExif = true;
  exifOnly.dtpExif = EncodeDate(2024, 2, 29);
  std::string expected = CameraJpeg();
  expected.replace(38, 10, "2024:02:29");

  const std::string f = vol->Write("cam.jpg", CameraJpeg());
  const Stamps before = Get(f);
  EXPECT_TRUE(ChangeFileTimes(f, exifOnly));
  EXPECT_EQ(ReadAll(f), expected);
  const Stamps after = Get(f);
  EXPECT_EQ(after.creation, before.creation);
  // The rewrite's own moment is the last-write time written back.
  EXPECT_GE(after.lastWrite, before.lastWrite);
  EXPECT_GT(after.lastWrite, 133170048000000000ULL);  // 2023-01-01

  // With ckModify the new stamp takes dtModify's date and the time of day of that moment.
  StampControls withModify = exifOnly;
  withModify.ckModify = true;
  withModify.dtModify = EncodeDate(2019, 7, 8);
  const std::string g = vol->Write("cam2.jpg", CameraJpeg());
  const Stamps gBefore = Get(g);
  EXPECT_TRUE(ChangeFileTimes(g, withModify));
  EXPECT_EQ(ReadAll(g), expected);
  const Stamps modified = Get(g);
  SYSTEMTIME local;
  FILETIME localTicks = 0;
  ASSERT_TRUE(FileTimeToLocalFileTime(modified.lastWrite, &localTicks));
  ASSERT_TRUE(FileTimeToSystemTime(localTicks, &local));
  EXPECT_EQ(local.wYear, 2019);
  EXPECT_EQ(local.wMonth, 7);
  EXPECT_EQ(local.wDay, 8);
  EXPECT_EQ(modified.lastWrite % 10'000'000, 0u);  // whole seconds
  EXPECT_EQ(modified.creation, gBefore.creation);

  // Not a photo: the time step still runs and alone decides the result.
  const std::string text = vol->Write("notes.jpg", "plain text");
  Put(text, kStart);
  EXPECT_FALSE(ChangeFileTimes(text, exifOnly));
  EXPECT_EQ(Get(text), kStart);
  EXPECT_TRUE(ChangeFileTimes(text, withModify));
  EXPECT_EQ(Get(text).lastWrite, 132070751990000000ULL);
  EXPECT_EQ(ReadAll(text), "plain text");
}

TEST(PhotoDateTextTest, DateAloneOrWithTime) {
  StampControls c;
  c.dtpExif = EncodeDate(2024, 2, 29) + EncodeTime(17, 1, 2, 0);
  c.dtpTime = EncodeDate(1999, 12, 31) + EncodeTime(7, 5, 9, 999);
  EXPECT_EQ(PhotoDateText(c), "2024:02:29");
  c.chkTime = true;
  EXPECT_EQ(PhotoDateText(c), "2024:02:29 07:05:09");
  c.dtpTime = EncodeTime(23, 59, 59, 0);
  EXPECT_EQ(PhotoDateText(c), "2024:02:29 23:59:59");
}

}  // namespace
}  // namespace velloran
