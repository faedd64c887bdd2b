#include "photo/texif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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

// What a shell command prints on its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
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

// One JPEG fixture: its bytes and the file positions of the values that must take the text (none
// when nothing may be written).
struct FixtureCase {
  const char* name;
  std::string bytes;
  std::vector<std::size_t> valuesAt;
};

// The cases in one byte order: every block of a case is built in it, so each row runs in both.
std::vector<FixtureCase> FixtureCases(bool intel) {
  ExifBlock plain;
  plain.intel = intel;
  const std::string tiff = Tiff(plain);
  ExifBlock behind03 = plain;
  behind03.precedingLong = true;
  behind03.precedingValue = 0x03000000;  // a 03 byte right before the tag hid it from a byte scan
  ExifBlock outside = plain;
  outside.originalOffset = 0x0400;  // past the 128-byte block and the file
  ExifBlock intoPicture = plain;
  intoPicture.originalOffset = 140;  // inside the file but past the Exif segment
  ExifBlock overIfd = plain;
  overIfd.originalOffset = 52;  // over the next entry of the Exif IFD it is listed in
  ExifBlock overNext = plain;
  overNext.originalOffset = 64;  // over the Exif IFD's next-directory pointer and DateTime's value
  // A copy in IFD0 as well: its own value, the same value, a count that does not fit, a value
  // that overlaps the other one.
  ExifBlock twoCopies = plain;
  twoCopies.ifd0Copy = true;
  ExifBlock sharedValue = twoCopies;
  sharedValue.copyOffset = 100;
  ExifBlock copyCount19 = twoCopies;
  copyCount19.copyCount = 19;  // the characters without their zero, as some phones write them
  ExifBlock copyCount21 = twoCopies;
  copyCount21.copyCount = 21;
  ExifBlock copyOverlaps = twoCopies;
  copyOverlaps.copyOffset = 110;
  ExifBlock noOriginal = plain;
  noOriginal.originalOffset = 0;
  const std::string camera = Jpeg({ExifApp1(tiff)});

  // A thumbnail with its own Exif block inside the main block; the main image's DateTimeOriginal
  // nowhere, in the Exif IFD, in IFD0, in IFD1, or behind a maker note holding the entry pattern.
  const LayeredBlock thumbnailOnly = WithThumbnail(OriginalIn::nowhere, intel);
  const LayeredBlock mainAndThumbnail = WithThumbnail(OriginalIn::exifIfd, intel);
  const LayeredBlock inIfd0 = WithThumbnail(OriginalIn::ifd0, intel);
  const LayeredBlock inIfd1 = WithThumbnail(OriginalIn::ifd1, intel);
  LayeredBlock behindMakerNote = mainAndThumbnail;
  behindMakerNote.makerNote = std::string("\x03\x90\x02\x00\x14\x00\x00\x00\x58\x00\x00\x00", 12);
  // A 5,000-byte maker note first: with a JFIF APP0 in front the value lies past byte 4096.
  LayeredBlock farValue = mainAndThumbnail;
  farValue.makerNote = std::string(5000, 'M');
  LayeredBlock fartherValue = mainAndThumbnail;
  fartherValue.makerNote = std::string(20000, 'M');
  // The Exif IFD pointer leads outside the segment, or to a directory running past its end.
  std::string exifPointerOut = LayeredTiff(mainAndThumbnail);
  exifPointerOut[31] = 0x10;  // the pointer 38 becomes 4134 (or more), past the 449-byte block
  std::string exifCountOut = LayeredTiff(mainAndThumbnail);
  exifCountOut[38] = 40;  // 40 (or 10,242) entries from 38 run past the 449-byte block
  // Two Exif IFD pointers in IFD0: which one is the main image's is left open.
  std::string twoPointers = tiff;
  twoPointers[intel ? 10 : 11] = 0x69;  // DateTime's tag 0x0132 becomes a second 0x8769
  twoPointers[intel ? 11 : 10] = char(0x87);

  // Segment lengths whose low byte is 00 (stored 0D 00 and 34 00): read low byte first they gave
  // scan limits of 13 and 52.
  std::string padded13 = tiff, padded52 = tiff;
  padded13.resize(0x0D00 - 2 - 6, '\0');
  padded52.resize(0x3400 - 2 - 6, '\0');

  std::string lengthPastEnd = ExifApp1(tiff);
  lengthPastEnd[3] = char(0xC0);  // 0x00C0 = 192 > the 136 bytes there are; no picture follows
  std::string length0A00 = camera;
  length0A00[4] = 0x0A;  // the segment claims 2,560 bytes, far more than the file has
  length0A00[5] = 0x00;
  const std::string xmp = Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));

  return {
      {"camera layout", camera, {100}},
      {"JFIF 16-byte APP0 then APP1", Jpeg({JfifApp0(), ExifApp1(tiff)}), {118}},
      {"longer APP0", Jpeg({JfifApp0(2), ExifApp1(tiff)}), {120}},
      {"APP2 between", Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}), {133}},
      {"JFIF identifier in APP1 first",
       Jpeg({Segment(0xE1, std::string("JFIF\0\x01\x01\0", 8)), ExifApp1(tiff)}), {112}},
      {"XMP APP1 first, then Exif", Jpeg({xmp, ExifApp1(tiff)}), {145}},
      {"XMP in APP0 first", Jpeg({Segment(0xE0, std::string("http://ns.adobe.com/xap/1.0/\0", 29)), ExifApp1(tiff)}), {}},
      {"03 right before the tag", Jpeg({ExifApp1(Tiff(behind03))}), {112}},
      {"copies in IFD0 and the Exif IFD", Jpeg({ExifApp1(Tiff(twoCopies))}), {112, 152}},
      {"two copies, one value", Jpeg({ExifApp1(Tiff(sharedValue))}), {112}},
      {"a copy of count 19", Jpeg({ExifApp1(Tiff(copyCount19))}), {112, 152}},
      {"a copy of count 21", Jpeg({ExifApp1(Tiff(copyCount21))}), {}},
      {"copies that overlap", Jpeg({ExifApp1(Tiff(copyOverlaps))}), {}},
      {"a second Exif segment keeps its value", Jpeg({ExifApp1(tiff), ExifApp1(tiff)}), {100}},
      {"the first Exif segment decides",
       Jpeg({ExifApp1(LayeredTiff(thumbnailOnly)), ExifApp1(tiff)}), {}},
      {"a first Exif segment too short for a TIFF header",
       Jpeg({Segment(0xE1, std::string("Exif\0\0R_OLE", 11)), ExifApp1(tiff)}), {}},
      {"length 0D 00", Jpeg({ExifApp1(padded13)}), {100}},
      {"length 34 00", Jpeg({ExifApp1(padded52)}), {100}},
      {"value past byte 4096", Jpeg({JfifApp0(), ExifApp1(LayeredTiff(farValue))}), {5172}},
      {"value past the first 16 KiB", Jpeg({JfifApp0(), ExifApp1(LayeredTiff(fartherValue))}), {20172}},
      {"Exif segment past the first 16 KiB",
       Jpeg({JfifApp0(), Segment(0xE2, std::string(20000, 'I')), ExifApp1(tiff)}), {20122}},
      {"length 0A 00 past the end", length0A00, {}},
      {"offset outside the segment", Jpeg({ExifApp1(Tiff(outside))}), {}},
      {"offset into the picture", Jpeg({ExifApp1(Tiff(intoPicture))}), {}},
      {"value over the Exif IFD", Jpeg({ExifApp1(Tiff(overIfd))}), {}},
      {"value over the next-directory pointer", Jpeg({ExifApp1(Tiff(overNext))}), {}},
      {"two Exif IFD pointers", Jpeg({ExifApp1(twoPointers)}), {}},
      {"Exif in APP0 first", Jpeg({Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), {100}},
      {"Exif in APP0 after JFIF",
       Jpeg({JfifApp0(), Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), {}},
      {"thumbnail's own Exif only", Jpeg({ExifApp1(LayeredTiff(thumbnailOnly))}), {}},
      {"main Exif IFD and thumbnail", Jpeg({ExifApp1(LayeredTiff(mainAndThumbnail))}), {142}},
      {"main IFD0 and thumbnail", Jpeg({ExifApp1(LayeredTiff(inIfd0))}), {142}},
      {"IFD1", Jpeg({ExifApp1(LayeredTiff(inIfd1))}), {}},
      {"maker note with the pattern first", Jpeg({ExifApp1(LayeredTiff(behindMakerNote))}), {166}},
      {"Exif IFD pointer outside", Jpeg({ExifApp1(exifPointerOut)}), {}},
      {"Exif IFD past the segment", Jpeg({ExifApp1(exifCountOut)}), {}},
      {"DQT first", Jpeg({Segment(0xDB, std::string(65, '\1')), ExifApp1(tiff)}), {}},
      {"truncated inside the Exif segment", camera.substr(0, 125), {}},
      {"truncated inside the value", camera.substr(0, 110), {}},
      {"APP1 length past the end", std::string("\xFF\xD8", 2) + lengthPastEnd, {}},
      {"PNG named .jpg",
       std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(64, '\0'), {}},
      {"text named .jpg", "Just some text, not a picture at all.\n", {}},
      {"zero length", "", {}},
      {"eleven bytes", camera.substr(0, 11), {}},
  };
}

class TExifFixture : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(TExifFixture, WritesEveryMainValueOrLeavesEveryByte) {
  for (const bool intel : {true, false}) {
    for (const FixtureCase& c : FixtureCases(intel)) {
      for (const char* text : {kText19, kText10}) {
        SCOPED_TRACE(std::string(c.name) + (intel ? " / II / " : " / MM / ") + text);
        const std::string path = dir.Write("photo.jpg", c.bytes);
        const StatSnapshot before = Snap(path);

        TExif exif;
        const bool written = exif.WriteDateTimeOriginal(path, text);

        const std::string after = ReadAll(path);
        const StatSnapshot now = Snap(path);
        EXPECT_EQ(now.inode, before.inode);
        EXPECT_EQ(now.size, before.size);
        ASSERT_EQ(after.size(), c.bytes.size());
        if (c.valuesAt.empty()) {
          EXPECT_FALSE(written);
          EXPECT_EQ(after, c.bytes);
          EXPECT_TRUE(SameTime(now.mtime, before.mtime));
          EXPECT_TRUE(SameTime(now.ctime, before.ctime));
          continue;
        }
        ASSERT_TRUE(written);
        const std::string t(text);
        std::string expected = c.bytes;
        for (const std::size_t at : c.valuesAt) expected.replace(at, t.size(), t);
        EXPECT_EQ(after, expected);
      }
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

// Both copies of DateTimeOriginal, in IFD0 and in the Exif IFD, read as the new date in exiv2,
// whose Exif.Photo key shows the Exif IFD's copy, and in exiftool.
TEST_F(TExifFixture, Exiv2ReadsBothCopies) {
  if (Shell("command -v exiv2").empty()) GTEST_SKIP() << "exiv2 is missing (package exiv2)";
  for (const bool intel : {true, false}) {
    SCOPED_TRACE(intel ? "II" : "MM");
    ExifBlock block;
    block.intel = intel;
    block.ifd0Copy = true;
    block.copy = "2011:07:16 01:02:03";
    const std::string path = dir.Write("copies.jpg", Jpeg({ExifApp1(Tiff(block))}));
    TExif exif;
    ASSERT_TRUE(exif.WriteDateTimeOriginal(path, kText19));
    EXPECT_EQ(Shell("exiv2 -q -K Exif.Image.DateTimeOriginal -K Exif.Photo.DateTimeOriginal -Pv '" +
                    path + "'"),
              "2024:02:29 23:59:58\n2024:02:29 23:59:58\n");
    EXPECT_EQ(Exiftool("-a -G1 -s -s -DateTimeOriginal '" + path + "'"),
              "[ExifIFD] DateTimeOriginal: 2024:02:29 23:59:58\n"
              "[IFD0] DateTimeOriginal: 2024:02:29 23:59:58\n");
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

// Real camera files in both byte orders: the 19 bytes land on the value and nothing else moves.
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
      {"iphone-4s-motorola.jpg", 0x214,
       "2024:02:29 23:59:58\n2012:12:23 14:47:49\n2012:12:23 14:47:49\n"},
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

// Each line of a dump, with the value of every line that names the main image's DateTimeOriginal
// (a line that starts with one of `groups`, or holds it after a file name, and then holds `key`)
// replaced by text. The value is what follows the key, its padding and a colon.
std::string WithNewDate(const std::string& dump, const std::vector<std::string>& groups,
                        const std::string& key, const std::string& text) {
  std::string out;
  std::size_t begin = 0;
  while (begin < dump.size()) {
    std::size_t end = dump.find('\n', begin);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(begin, end - begin);
    for (const std::string& group : groups) {
      const std::size_t at = line.find(group);
      if (at == std::string::npos) continue;
      std::size_t k = line.find_first_not_of(' ', at + group.size());
      if (k == std::string::npos || line.compare(k, key.size(), key) != 0) continue;
      k = line.find_first_not_of(" :", k + key.size());
      if (k != std::string::npos) line = line.substr(0, k) + text;
    }
    out += line + "\n";
    begin = end + 1;
  }
  return out;
}

// exiftool's reading of every tag of the files (file-system and composite tags left out), its
// warnings among them.
std::string ExiftoolDump(const std::string& files) {
  const std::string all = Shell("exiftool -a -G1 -s -n -e -m " + files + " 2>&1");
  std::string out;
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(begin, end - begin);
    if (line.rfind("[System]", 0) != 0 && line.rfind("[File]", 0) != 0) out += line + "\n";
    begin = end + 1;
  }
  return out;
}

// The camera headers shipped as test data by Debian's package of the Go EXIF library goexif (SOI
// and the APP segments of real camera and phone files, mostly cut off after them), each kept byte
// for byte with an image body that ImageMagick made, so that exiftool and exiv2 read them as
// whole pictures. Every file with a main-image DateTimeOriginal takes the new date as both read
// it, with every other tag and warning as before; the others stay byte for byte.
TEST_F(TExifFixture, PeersReadTheNewDateInEveryCameraHeader) {
  const std::string samples = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples";
  if (!std::filesystem::is_directory(samples))
    GTEST_SKIP() << "no camera headers (package golang-github-rwcarlsen-goexif-dev)";
  if (Shell("command -v exiftool exiv2").empty() || access("/usr/bin/convert", X_OK) != 0)
    GTEST_SKIP() << "exiftool, exiv2 or ImageMagick is missing (packages libimage-exiftool-perl, "
                    "exiv2, imagemagick)";
  const std::string made = Shell("/usr/bin/convert -size 16x16 xc:gray -strip jpg:- 2>/dev/null");
  // ImageMagick's own SOI and APP segments go; its tables, frame, scan and EOI are the body.
  std::size_t bodyAt = 2;
  while (bodyAt + 4 <= made.size() && (static_cast<unsigned char>(made[bodyAt + 1]) & 0xF0) == 0xE0)
    bodyAt += 2 + (static_cast<unsigned char>(made[bodyAt + 2]) << 8 |
                   static_cast<unsigned char>(made[bodyAt + 3]));
  ASSERT_GT(made.size(), bodyAt + 100) << "ImageMagick made no JPEG";
  const std::string body = made.substr(bodyAt);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(samples))
    if (entry.path().extension() == ".jpg") names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string files;
  std::vector<std::string> originals;
  for (const std::string& name : names) {
    const std::string header = ReadAll(samples + "/" + name);
    // The segments up to the first one that is not APP or COM, or that the file cuts short.
    std::size_t end = 2;
    while (end + 4 <= header.size() && static_cast<unsigned char>(header[end]) == 0xFF) {
      const auto marker = static_cast<unsigned char>(header[end + 1]);
      const std::size_t length = static_cast<unsigned char>(header[end + 2]) << 8 |
                                 static_cast<unsigned char>(header[end + 3]);
      if (!((marker & 0xF0) == 0xE0 || marker == 0xFE) || end + 2 + length > header.size()) break;
      end += 2 + length;
    }
    originals.push_back(header.substr(0, end) + body);
    files += " '" + dir.Write(name, originals.back()) + "'";
  }
  const std::string exiv2Files = files + " 2>&1 | sort";
  const std::string exiftoolBefore = ExiftoolDump(files);
  const std::string exiv2Before = Shell("exiv2 -Pkv" + exiv2Files);
  ASSERT_NE(exiftoolBefore.find("DateTimeOriginal"), std::string::npos);

  int written = 0, motorolaWritten = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = dir / names[i];
    TExif exif;
    const bool ok = exif.WriteDateTimeOriginal(path, kText19);
    const std::string after = ReadAll(path);
    ASSERT_EQ(after.size(), originals[i].size());
    written += ok;
    motorolaWritten += ok && originals[i].find("Exif\0\0MM", 0, 8) != std::string::npos;
    if (!ok) {
      EXPECT_EQ(after, originals[i]);
      continue;
    }
    // Every changed byte lies under the text written over some value.
    for (const std::size_t at : Diff(originals[i], after)) {
      bool underText = false;
      for (std::size_t t = at >= 18 ? at - 18 : 0; t <= at && !underText; ++t)
        underText = after.compare(t, 19, kText19) == 0;
      EXPECT_TRUE(underText) << "byte " << at;
    }
  }
  EXPECT_EQ(written, 48);
  EXPECT_EQ(motorolaWritten, 16);
  EXPECT_EQ(ExiftoolDump(files),
            WithNewDate(exiftoolBefore, {"[IFD0]", "[ExifIFD]"}, "DateTimeOriginal ", kText19));
  EXPECT_EQ(Shell("exiv2 -Pkv" + exiv2Files),
            WithNewDate(exiv2Before, {" Exif.Photo.", " Exif.Image."}, "DateTimeOriginal ", kText19));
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
