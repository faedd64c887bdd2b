/*
 * Table-driven tests for the three steps that lead from a JPEG's bytes to its main EXIF
 * directories. CheckExifHeader judges a file's opening bytes, FindExifSegment walks the segments
 * through a read callback and yields file positions, and FindMainDirectories works on a block that
 * starts at the TIFF header, so its offsets count from there. Ends are exclusive throughout.
 * Expected positions are literal numbers tied to the layout the fixture builders produce, so a
 * change to those builders moves them.
 */
#include "photo/exif_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/photo/jpeg_fixture.h"

namespace velloran {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The declared segment length plays no part here: the first row claims 0x8800 bytes in a 12-byte
// buffer and still passes. Identifier and marker must fit together, since XMP counts in APP1 but
// not in APP0. Exif needs both of its zeros, while the byte after JFIF's zero is free.
TEST(ExifHeader, AcceptsExifJfifAndXmpFirst) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The explicit length of 29 keeps the closing zero, which is part of the identifier; without it
  // the string would end at 28 characters.
  const std::string xmpId("http://ns.adobe.com/xap/1.0/\0", 29);
  const Case cases[] = {
      {"APP1 Exif", std::string("\xFF\xD8\xFF\xE1\x88\x00" "Exif\0\0", 12), true},
      {"APP0 JFIF", std::string("\xFF\xD8\xFF\xE0\x00\x10" "JFIF\0\x01", 12), true},
      {"APP0 Exif", std::string("\xFF\xD8\xFF\xE0\x00\x10" "Exif\0\0", 12), true},
      {"APP1 JFIF", std::string("\xFF\xD8\xFF\xE1\x0A\x00" "JFIF\0x", 12), true},
      {"APP1 XMP", std::string("\xFF\xD8\xFF\xE1\x01\x00", 6) + xmpId, true},
      {"APP1 XMP cut short", std::string("\xFF\xD8\xFF\xE1\x01\x00", 6) + xmpId.substr(0, 20), false},
      {"APP0 XMP", std::string("\xFF\xD8\xFF\xE0\x01\x00", 6) + xmpId, false},
      {"APP1 of another kind", std::string("\xFF\xD8\xFF\xE1\x01\x00" "http://ns.example/", 24), false},
      {"no SOI", std::string("\xFF\xD9\xFF\xE1\x88\x00" "Exif\0\0", 12), false},
      {"DQT first", std::string("\xFF\xD8\xFF\xDB\x00\x43" "Exif\0\0", 12), false},
      {"APP2", std::string("\xFF\xD8\xFF\xE2\x00\x10" "Exif\0\0", 12), false},
      {"Exif without the second zero", std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif\0x", 12), false},
      {"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0D", 12), false},
      {"eleven bytes", std::string("\xFF\xD8\xFF\xE1\x88\x00" "Exif\0", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = ToBytes(c.bytes);
    EXPECT_EQ(CheckExifHeader(b.data(), b.size()), c.ok);
  }
}

TEST(ExifSegmentWalk, FindsTheFirstExifSegmentReadingOnlyHeaders) {
  using namespace test;
  const std::string tiff = Tiff({});
  const std::string xmp = Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  // Each of these segments takes 60,004 bytes in the file, so reading even one of them whole would
  // break the 64-byte limit checked below.
  std::string bigIcc = Segment(0xE2, std::string(60000, 'I'));
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::uint64_t> tiffHeader, end;
  };
  // The block from Tiff({}) is 128 bytes. In "camera" its header follows SOI (2), marker and
  // length (4) and "Exif" with two zeros (6), giving 12 and an end of 140. Whatever precedes the
  // segment shifts both numbers: a 16-byte JFIF segment plus its 2 marker bytes gives 30 and 158.
  const Case cases[] = {
      {"camera", Jpeg({ExifApp1(tiff)}), 12, 140},
      {"JFIF 16", Jpeg({JfifApp0(), ExifApp1(tiff)}), 30, 158},
      {"JFIF 20", Jpeg({JfifApp0(4), ExifApp1(tiff)}), 34, 162},
      {"APP2 between", Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}), 45, 173},
      {"XMP first", Jpeg({xmp, ExifApp1(tiff)}), 49, 177},
      {"two big APP2 first", Jpeg({bigIcc, bigIcc, ExifApp1(tiff)}), 120020, 120148},
      {"fill bytes", Jpeg({std::string("\xFF\xFF", 2) + ExifApp1(tiff)}), 14, 142},
      {"Exif in APP0 first", Jpeg({Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), 12, 140},
      {"Exif in APP0 after JFIF",
       Jpeg({JfifApp0(), Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), std::nullopt, std::nullopt},
      {"Exif too short for a TIFF header", Jpeg({ExifApp1("II*\0")}), std::nullopt, std::nullopt},
      {"image data first", Jpeg({Segment(0xDA, "x"), ExifApp1(tiff)}), std::nullopt, std::nullopt},
      {"no marker", std::string("\xFF\xD8\x00\x00", 4) + ExifApp1(tiff), std::nullopt, std::nullopt},
      {"cut inside a segment header", Jpeg({JfifApp0()}, false) + "\xFF\xE1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = ToBytes(c.file);
    std::size_t bytesRead = 0;
    // Serves a request in full or fails it, as for the file cut inside a segment header. Only
    // successful reads are counted.
    const ReadBytes read = [&](std::uint64_t at, std::uint8_t* out, std::size_t count) {
      if (at + count > b.size()) return false;
      std::memcpy(out, b.data() + at, count);
      bytesRead += count;
      return true;
    };
    const std::optional<ExifSegment> s = FindExifSegment(read);
    // Has to be an ASSERT: the expected positions are dereferenced below and are empty in the rows
    // where nothing is found.
    ASSERT_EQ(s.has_value(), c.tiffHeader.has_value());
    if (s) {
      EXPECT_EQ(s->tiffHeader, *c.tiffHeader);
      EXPECT_EQ(s->end, *c.end);
    }
    // Segments are skipped by their length, not read.
    EXPECT_LE(bytesRead, 64u);
  }
}

// IFD0 and the Exif IFD are found from the TIFF header, in either byte order, and only when they
// lie inside the block.
TEST(ExifMainDirectories, WalksIfd0AndTheExifIfdInsideTheBlock) {
  using namespace test;
  // One row patches a single number in a good block, or cuts the block short, and lists what must
  // still be found.
  struct Case {
    const char* name;
    std::size_t at;  // a number of the block to change (past its end: none), 2 or 4 bytes wide
    int width;
    std::uint32_t value;
    std::size_t size;  // the block's size
    std::optional<IfdSpan> ifd0, exifIfd;
    bool exifPointer;
  };
  // IFD0 at 8 with 2 entries, the Exif IFD at 38 with 2.
  const std::optional<IfdSpan> ifd0 = IfdSpan{8, 34}, exifIfd = IfdSpan{38, 64};
  // IFD0's entries start at 10 and 22, so the pointer entry has its tag at 22, type at 24, count
  // at 26 and value at 30. A span covers the count and the entries but not the next-directory
  // pointer: 8 + 2 + 2 * 12 = 34. A size of 63 cuts the Exif IFD one byte before its end at 64,
  // and 10 entries in IFD0 would need 8 + 2 + 120 = 130 of 128 bytes.
  const Case cases[] = {
      {"both", 999, 2, 0, 128, ifd0, exifIfd, true},
      {"pointer typed IFD", 24, 2, 13, 128, ifd0, exifIfd, true},
      {"pointer typed SHORT", 24, 2, 3, 128, ifd0, std::nullopt, true},
      {"pointer count 2", 26, 4, 2, 128, ifd0, std::nullopt, true},
      {"no pointer tag", 22, 2, 0x8768, 128, ifd0, std::nullopt, false},
      {"Exif IFD cut by the block's end", 999, 2, 0, 63, ifd0, std::nullopt, true},
      {"Exif IFD pointer into the header", 30, 4, 4, 128, ifd0, std::nullopt, true},
      {"IFD0 count past the end", 8, 2, 10, 128, std::nullopt, std::nullopt, false},
      {"IFD0 offset past the end", 4, 4, 128, 128, std::nullopt, std::nullopt, false},
      {"IFD0 offset into the header", 4, 4, 2, 128, std::nullopt, std::nullopt, false},
  };
  for (const bool intel : {true, false}) {
    ExifBlock block;
    block.intel = intel;
    const std::string tiff = Tiff(block);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (intel ? " / II" : " / MM"));
      std::string bytes = tiff;
      // Position 999 lies past the 128 bytes, so those rows keep the block unpatched.
      if (c.at < bytes.size()) {
        std::string number;
        // Writes the number in the block's own byte order, so one row means the same in II and MM.
        TiffWriter w{number, intel};
        if (c.width == 2) w.U16(c.value);
        else w.U32(c.value);
        bytes.replace(c.at, number.size(), number);
      }
      // Cut after patching, so that positions always refer to the full block.
      bytes.resize(c.size);
      const Bytes b = ToBytes(bytes);
      const std::optional<MainDirectories> dirs = FindMainDirectories(b.data(), b.size());
      // A valid TIFF header is enough for a result; a directory that cannot be used is reported as
      // an empty member instead.
      ASSERT_TRUE(dirs.has_value());
      EXPECT_EQ(dirs->motorola, !intel);
      // Tells whether a readable IFD0 lists the pointer tag at all, so it stays true when the
      // pointer's type, count or target rules out the Exif IFD.
      EXPECT_EQ(dirs->exifPointer, c.exifPointer);
      ASSERT_EQ(dirs->ifd0.has_value(), c.ifd0.has_value());
      if (dirs->ifd0) {
        EXPECT_EQ(dirs->ifd0->begin, c.ifd0->begin);
        EXPECT_EQ(dirs->ifd0->end, c.ifd0->end);
      }
      ASSERT_EQ(dirs->exifIfd.has_value(), c.exifIfd.has_value());
      if (dirs->exifIfd) {
        EXPECT_EQ(dirs->exifIfd->begin, c.exifIfd->begin);
        EXPECT_EQ(dirs->exifIfd->end, c.exifIfd->end);
      }
    }
  }
  // Wrong headers give no result at all: 43 in place of 42, 42 stored low byte first under MM, and
  // a mixed byte-order mark.
  for (const char* header : {"II\x2B\x00", "MM\x2A\x00", "IM\x00\x2A"}) {
    SCOPED_TRACE(header);
    std::string bytes = Tiff({});
    // Copies four bytes by count because two of the headers end in a zero and the third has one
    // inside, where a string copy would stop.
    std::memcpy(bytes.data(), header, 4);
    const Bytes b = ToBytes(bytes);
    EXPECT_FALSE(FindMainDirectories(b.data(), b.size()).has_value());
  }
}

}  // namespace
}  // namespace velloran
