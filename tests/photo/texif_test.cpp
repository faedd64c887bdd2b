#include "photo/texif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using namespace test;

struct StatSnapshot {
  ino_t inode = 0;
  off_t size = 0;
  nlink_t links = 0;
  timespec mtime{}, ctime{};
};

StatSnapshot Snap(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size, st.st_nlink, st.st_mtim, st.st_ctim};
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What exiftool prints, with its error output, for the given arguments.
std::string Exiftool(const std::string& arguments) {
  std::string out;
  if (FILE* pipe = popen(("exiftool " + arguments + " 2>&1").c_str(), "r")) {
    char buf[256];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    pclose(pipe);
  }
  return out;
}

// exiftool's DateTimeOriginal, ModifyDate (DateTime) and CreateDate (DateTimeDigitized), one a
// line.
std::string ExiftoolDates(const std::string& path) {
  return Exiftool("-m -s -s -s -f -DateTimeOriginal -ModifyDate -CreateDate '" + path + "'");
}

// The positions where two equally long byte strings differ.
std::vector<std::size_t> Diff(const std::string& a, const std::string& b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) out.push_back(i);
  return out;
}

constexpr const char* kText19 = "2024:02:29 23:59:58";
constexpr const char* kText10 = "2024:02:29";

// One JPEG fixture: its bytes and where the value must land (0 when nothing may be written).
struct FixtureCase {
  const char* name;
  std::string bytes;
  std::size_t valueAt;
};

std::vector<FixtureCase> FixtureCases() {
  const std::string tiff = Tiff({});
  ExifBlock motorola;
  motorola.intel = false;
  ExifBlock behind03;
  behind03.precedingLong = true;
  behind03.precedingValue = 0x03000000;  // its last byte, 03, stands right before the tag
  ExifBlock notBehind03 = behind03;
  notBehind03.precedingValue = 0x00000003;
  ExifBlock outside;
  outside.originalOffset = 0x0400;  // past the 128-byte block and the file
  ExifBlock intoPicture;
  intoPicture.originalOffset = 140;  // inside the file but past the Exif segment
  const std::string camera = Jpeg({ExifApp1(tiff)});

  // A thumbnail with its own Exif block inside the main block; the main image's DateTimeOriginal
  // nowhere, in the Exif IFD, in IFD0, in IFD1, or behind a maker note holding the entry pattern.
  const LayeredBlock thumbnailOnly = WithThumbnail(OriginalIn::nowhere);
  const LayeredBlock mainAndThumbnail = WithThumbnail(OriginalIn::exifIfd);
  const LayeredBlock inIfd0 = WithThumbnail(OriginalIn::ifd0);
  const LayeredBlock inIfd1 = WithThumbnail(OriginalIn::ifd1);
  LayeredBlock behindMakerNote = mainAndThumbnail;
  behindMakerNote.makerNote = std::string("\x03\x90\x02\x00\x14\x00\x00\x00\x58\x00\x00\x00", 12);
  // The Exif IFD pointer leads outside the segment, or to a directory running past its end.
  std::string exifPointerOut = LayeredTiff(mainAndThumbnail);
  exifPointerOut[31] = 0x10;  // the pointer 38 becomes 4134, past the 449-byte block
  std::string exifCountOut = LayeredTiff(mainAndThumbnail);
  exifCountOut[38] = 40;  // 40 entries from 38 run past the 449-byte block
  // A DateTimeOriginal value laid over the next entry of the Exif IFD it is listed in.
  ExifBlock overIfd;
  overIfd.originalOffset = 52;

  // Segment length 0x3400, stored 34 00: the limit is 52, the tag's position, so the scan window
  // ends 12 bytes on, inside the Exif IFD.
  std::string padded = tiff;
  padded.resize(0x3400 - 2 - 6, '\0');

  std::string lengthPastEnd = ExifApp1(tiff);
  lengthPastEnd[3] = char(0xC0);  // 0x00C0 = 192 > the 136 bytes there are; no picture follows

  return {
      {"camera layout", camera, 100},
      {"JFIF 16-byte APP0 then APP1", Jpeg({JfifApp0(), ExifApp1(tiff)}), 118},
      {"longer APP0", Jpeg({JfifApp0(2), ExifApp1(tiff)}), 120},
      {"APP2 between", Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}), 133},
      {"JFIF identifier in APP1 first",
       Jpeg({Segment(0xE1, std::string("JFIF\0\x01\x01\0", 8)), ExifApp1(tiff)}), 112},
      {"entry not behind 03", Jpeg({ExifApp1(Tiff(notBehind03))}), 112},
      {"a second Exif segment keeps its value", Jpeg({ExifApp1(tiff), ExifApp1(tiff)}), 100},
      {"entry only in a second Exif segment", Jpeg({ExifApp1(Tiff(motorola)), ExifApp1(tiff)}), 0},
      {"Motorola order", Jpeg({ExifApp1(Tiff(motorola))}), 0},
      {"limit 10",
       [&] {
         std::string s = camera;
         s[4] = 0x0A;
         s[5] = 0x00;
         return s;
       }(),
       0},
      {"03 right before the tag", Jpeg({ExifApp1(Tiff(behind03))}), 0},
      {"offset outside the segment", Jpeg({ExifApp1(Tiff(outside))}), 0},
      {"offset into the picture", Jpeg({ExifApp1(Tiff(intoPicture))}), 0},
      {"Exif in APP0 first", Jpeg({Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), 100},
      {"Exif in APP0 after JFIF",
       Jpeg({JfifApp0(), Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), 0},
      {"thumbnail's own Exif only", Jpeg({ExifApp1(LayeredTiff(thumbnailOnly))}), 0},
      {"main Exif IFD and thumbnail", Jpeg({ExifApp1(LayeredTiff(mainAndThumbnail))}), 142},
      {"main IFD0 and thumbnail", Jpeg({ExifApp1(LayeredTiff(inIfd0))}), 142},
      {"IFD1", Jpeg({ExifApp1(LayeredTiff(inIfd1))}), 0},
      {"maker note first", Jpeg({ExifApp1(LayeredTiff(behindMakerNote))}), 0},
      {"Exif IFD pointer outside", Jpeg({ExifApp1(exifPointerOut)}), 0},
      {"Exif IFD past the segment", Jpeg({ExifApp1(exifCountOut)}), 0},
      {"value over the Exif IFD", Jpeg({ExifApp1(Tiff(overIfd))}), 0},
      {"Exif IFD past the scan window", Jpeg({ExifApp1(padded)}), 100},
      {"DQT first", Jpeg({Segment(0xDB, std::string(65, '\1')), ExifApp1(tiff)}), 0},
      {"truncated inside the Exif segment", camera.substr(0, 125), 0},
      {"truncated inside the value", camera.substr(0, 110), 0},
      {"APP1 length past the end", std::string("\xFF\xD8", 2) + lengthPastEnd, 0},
      {"PNG named .jpg", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(64, '\0'),
       0},
      {"text named .jpg", "Just some text, not a picture at all.\n", 0},
      {"zero length", "", 0},
      {"eleven bytes", camera.substr(0, 11), 0},
  };
}

class TExifFixture : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(TExifFixture, WritesAtTheTrueValueOrLeavesEveryByte) {
  for (const FixtureCase& c : FixtureCases()) {
    for (const char* text : {kText19, kText10}) {
      SCOPED_TRACE(std::string(c.name) + " / " + text);
      const std::string path = dir.Write("photo.jpg", c.bytes);
      const StatSnapshot before = Snap(path);

      TExif exif;
      const bool written = exif.WriteDateTimeOriginal(path, text);

      const std::string after = ReadAll(path);
      const StatSnapshot now = Snap(path);
      EXPECT_EQ(now.inode, before.inode);
      EXPECT_EQ(now.size, before.size);
      ASSERT_EQ(after.size(), c.bytes.size());
      if (c.valueAt == 0) {
        EXPECT_FALSE(written);
        EXPECT_EQ(after, c.bytes);
        EXPECT_TRUE(SameTime(now.mtime, before.mtime));
        EXPECT_TRUE(SameTime(now.ctime, before.ctime));
        continue;
      }
      ASSERT_TRUE(written);
      const std::string t(text);
      EXPECT_EQ(after.substr(c.valueAt, t.size()), t);
      std::string expected = c.bytes;
      expected.replace(c.valueAt, t.size(), t);
      EXPECT_EQ(after, expected);
    }
  }
}

// exiftool reads back exactly the new DateTimeOriginal and the old DateTime and DateTimeDigitized.
TEST_F(TExifFixture, ExiftoolReadsTheNewPhotoDate) {
  const std::string tiff = Tiff({});
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
    const char* dates;
  };
  const Case cases[] = {
      {"camera", Jpeg({ExifApp1(tiff)}), kText19,
       "2024:02:29 23:59:58\n2001:02:03 04:05:06\n2010:06:15 07:08:09\n"},
      {"JFIF, date only keeps the time of day", Jpeg({JfifApp0(), ExifApp1(tiff)}), kText10,
       "2024:02:29 12:34:56\n2001:02:03 04:05:06\n2010:06:15 07:08:09\n"},
      {"longer APP0", Jpeg({JfifApp0(6), ExifApp1(tiff)}), kText19,
       "2024:02:29 23:59:58\n2001:02:03 04:05:06\n2010:06:15 07:08:09\n"},
      {"APP2 between", Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}), kText19,
       "2024:02:29 23:59:58\n2001:02:03 04:05:06\n2010:06:15 07:08:09\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name).substr(0, 4) + ".jpg", c.bytes);
    TExif exif;
    ASSERT_TRUE(exif.WriteDateTimeOriginal(path, c.text));
    EXPECT_EQ(ExiftoolDates(path), c.dates);
  }
}

// Blocks with a thumbnail that has its own Exif block: after the call exiftool reads the main
// image's DateTimeOriginal (new where it was written), finds nothing wrong, and the thumbnail comes
// out byte for byte.
TEST_F(TExifFixture, ExiftoolSeesAnIntactThumbnail) {
  const LayeredBlock thumbnailOnly = WithThumbnail(OriginalIn::nowhere);
  const LayeredBlock inExifIfd = WithThumbnail(OriginalIn::exifIfd);
  const LayeredBlock inIfd0 = WithThumbnail(OriginalIn::ifd0);
  struct Case {
    const char* name;
    LayeredBlock block;
    bool written;
    const char* tags;
  };
  const Case cases[] = {
      {"thumbnail only", thumbnailOnly, false,
       "[IFD1]          ThumbnailLength                 : 279\n"},
      {"Exif IFD", inExifIfd, true,
       "[ExifIFD]       DateTimeOriginal                : 2024:02:29 23:59:58\n"
       "[IFD1]          ThumbnailLength                 : 279\n"},
      {"IFD0", inIfd0, true,
       "[IFD0]          DateTimeOriginal                : 2024:02:29 23:59:58\n"
       "[IFD1]          ThumbnailLength                 : 279\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("thumb.jpg", Jpeg({ExifApp1(LayeredTiff(c.block))}));
    TExif exif;
    EXPECT_EQ(exif.WriteDateTimeOriginal(path, kText19), c.written);
    EXPECT_EQ(
        Exiftool("-a -G1 -s -Warning -Error -DateTimeOriginal -ThumbnailLength '" + path + "'"),
        c.tags);
    EXPECT_EQ(Exiftool("-b -ThumbnailImage '" + path + "'"), c.block.thumbnail);
  }
}

// Real camera files: where the Intel-order block is, the 19 bytes land on its value and nothing
// else moves; the Motorola-order file stays as it was.
TEST_F(TExifFixture, RealCameraFiles) {
  // The samples sit beside this file's folder (the build passes absolute source paths).
  const std::string data = std::filesystem::path(__FILE__).parent_path().parent_path() / "data";
  struct Case {
    const char* file;
    std::size_t valueAt;
    const char* dates;
  };
  const Case cases[] = {
      {"canon-powershot-s400.jpg", 0x269,
       "2024:02:29 23:59:58\n2003:05:25 11:11:41\n2003:05:24 16:40:33\n"},
      {"canon-s40.jpg", 0x24C, "2024:02:29 23:59:58\n2003:12:14 12:01:44\n2003:12:14 12:01:44\n"},
      {"iphone-4s-motorola.jpg", 0,
       "2012:12:23 14:47:49\n2012:12:23 14:47:49\n2012:12:23 14:47:49\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string original = ReadAll(data + "/" + c.file);
    ASSERT_FALSE(original.empty());
    const std::string path = dir.Write(c.file, original);
    TExif exif;
    EXPECT_EQ(exif.WriteDateTimeOriginal(path, kText19), c.valueAt != 0);
    const std::string after = ReadAll(path);
    ASSERT_EQ(after.size(), original.size());
    const std::vector<std::size_t> changed = Diff(original, after);
    if (c.valueAt == 0) {
      EXPECT_TRUE(changed.empty());
    } else {
      ASSERT_FALSE(changed.empty());
      EXPECT_GE(changed.front(), c.valueAt);
      EXPECT_LT(changed.back(), c.valueAt + 19);
    }
    EXPECT_EQ(ExiftoolDates(path), c.dates);
  }
}

// The patch is written in place: the inode, other names, extended attributes stay.
TEST_F(TExifFixture, PatchesInPlace) {
  const std::string bytes = Jpeg({JfifApp0(), ExifApp1(Tiff({}))});
  const std::string path = dir.Write("in-place.jpg", bytes);
  const std::string other = dir / "other-name.jpg";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  ASSERT_EQ(setxattr(path.c_str(), "user.velloran.test", "keep", 4, 0), 0);
  const StatSnapshot before = Snap(path);

  TExif exif;
  ASSERT_TRUE(exif.WriteDateTimeOriginal(path, kText19));

  const StatSnapshot now = Snap(path);
  EXPECT_EQ(now.inode, before.inode);
  EXPECT_EQ(now.size, before.size);
  EXPECT_EQ(now.links, 2u);
  EXPECT_EQ(ReadAll(other), ReadAll(path));
  EXPECT_EQ(ReadAll(path).substr(118, 19), kText19);
  char value[16] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.velloran.test", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "keep");
}

// Files that cannot be opened for an exclusive read-write, and texts that do not fit the value.
TEST_F(TExifFixture, RefusesWithoutTouchingTheFile) {
  const std::string bytes = Jpeg({ExifApp1(Tiff({}))});

  const std::string locked = dir.Write("locked.jpg", bytes);
  const THandle other = FileOpen(locked, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  const std::string readOnly = dir.Write("read-only.jpg", bytes);
  ASSERT_EQ(FileSetAttr(readOnly, FILE_ATTRIBUTE_READONLY), 0);

  const std::string fifo = dir / "fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir.Mkdir("folder.jpg");
  const std::string plain = dir.Write("plain.jpg", bytes);

  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"locked by another handle", locked, kText19},
      {"read-only", readOnly, kText19},
      {"FIFO", fifo, kText19},
      {"directory", folder, kText19},
      {"missing", dir / "missing.jpg", kText19},
      {"empty text", plain, ""},
      {"text of 20 bytes", plain, "2024:02:29 23:59:58Z"},
      {"text of 11 bytes", plain, "2024:02:29 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool regular = std::filesystem::is_regular_file(c.path);
    const StatSnapshot before = regular ? Snap(c.path) : StatSnapshot{};
    TExif exif;
    EXPECT_FALSE(exif.WriteDateTimeOriginal(c.path, c.text));
    if (regular) {
      EXPECT_EQ(ReadAll(c.path), bytes);
      const StatSnapshot now = Snap(c.path);
      EXPECT_TRUE(SameTime(now.mtime, before.mtime));
      EXPECT_TRUE(SameTime(now.ctime, before.ctime));
    }
  }
  FileClose(other);

  // Once the other handle is gone the same file is written, so the lock was the only reason.
  TExif exif;
  EXPECT_TRUE(exif.WriteDateTimeOriginal(locked, kText19));
}

}  // namespace
}  // namespace velloran
