#include "photo/exif_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pump.h"
#include "tests/photo/jpeg_fixture.h"

namespace velloran {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Twelve header bytes the scan skips, then the scanned bytes.
Bytes Window(const Bytes& scanned) {
  Bytes out(12, 0x00);
  out.insert(out.end(), scanned.begin(), scanned.end());
  return out;
}

ScanPacer FrozenPacer() {
  return ScanPacer([] { return std::int64_t{0}; });
}

TEST(ExifHeader, AcceptsTheTwoIdentifiersWithEitherMarker) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    bool jfif;
    std::uint32_t limit;
  };
  const Case cases[] = {
      {"APP1 Exif",
       std::string("\xFF\xD8\xFF\xE1\x88\x00"
                   "Exif\0\0",
                   12),
       true, false, 0x0088},
      {"APP0 JFIF",
       std::string("\xFF\xD8\xFF\xE0\x00\x10"
                   "JFIF\0\x01",
                   12),
       true, true, 4096},
      {"APP0 Exif",
       std::string("\xFF\xD8\xFF\xE0\x00\x10"
                   "Exif\0\0",
                   12),
       true, false, 4096},
      {"APP1 JFIF",
       std::string("\xFF\xD8\xFF\xE1\x0A\x00"
                   "JFIF\0x",
                   12),
       true, true, 10},
      {"no SOI",
       std::string("\xFF\xD9\xFF\xE1\x88\x00"
                   "Exif\0\0",
                   12),
       false, false, 0},
      {"DQT first",
       std::string("\xFF\xD8\xFF\xDB\x00\x43"
                   "Exif\0\0",
                   12),
       false, false, 0},
      {"APP2",
       std::string("\xFF\xD8\xFF\xE2\x00\x10"
                   "Exif\0\0",
                   12),
       false, false, 0},
      {"Exif without the second zero",
       std::string("\xFF\xD8\xFF\xE1\x00\x10"
                   "Exif\0x",
                   12),
       false, false, 0},
      {"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0D", 12), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = ToBytes(c.bytes);
    const std::optional<ExifHeader> h = CheckExifHeader(b.data());
    ASSERT_EQ(h.has_value(), c.ok);
    if (!h) continue;
    EXPECT_EQ(h->jfif, c.jfif);
    EXPECT_EQ(h->limit, c.limit);
  }
}

// The cycle rules: the tests run in order, a failed partial match consumes what it read, and the
// limit is tested only when a cycle starts.
TEST(ExifScan, CycleRules) {
  struct Case {
    const char* name;
    Bytes scanned;
    std::uint32_t limit;
    std::optional<std::size_t> tag;
  };
  const Bytes entry = {0x03, 0x90, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x58, 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"entry first", entry, 100, 12},
      {"03 right before the tag hides it", cat({{0x03}, entry}), 100, std::nullopt},
      {"a wrong second byte is consumed, the next 03 starts afresh", cat({{0x03, 0x91}, entry}),
       100, 14},
      {"six wrong bytes are consumed with a tag inside them",
       cat({{0x03, 0x90, 0x02, 0x00, 0x14, 0x00, 0x00}, entry}), 100, std::nullopt},
      {"six wrong bytes, then a fresh entry",
       cat({{0x03, 0x90, 0x02, 0x00, 0x14, 0x00, 0x00, 0x01}, entry}), 100, 20},
      {"tag exactly at the limit is read past it", cat({Bytes(8, 0x00), entry}), 20, 20},
      {"tag one past the limit", cat({Bytes(9, 0x00), entry}), 20, std::nullopt},
      {"limit below the first position", entry, 10, std::nullopt},
      {"value offset cut by the end", Bytes(entry.begin(), entry.end() - 1), 100, std::nullopt},
      {"type and count cut by the end", Bytes(entry.begin(), entry.begin() + 5), 100, std::nullopt},
      {"Motorola order never matches",
       {0x90, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x58},
       100,
       std::nullopt},
      {"count 19 does not match",
       {0x03, 0x90, 0x02, 0x00, 0x13, 0x00, 0x00, 0x00, 0x58, 0x00},
       100,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes w = Window(c.scanned);
    ScanPacer pacer = FrozenPacer();
    EXPECT_EQ(FindDateTimeOriginalEntry(w.data(), w.size(), c.limit, pacer), c.tag);
  }
}

TEST(ExifScan, PumpsOnlyWhenScanningTimePasses) {
  const Bytes w = Window(Bytes(65535, 0x00));
  int pumps = 0;
  SetMessagePump([&] { ++pumps; });

  ScanPacer frozen = FrozenPacer();
  EXPECT_EQ(FindDateTimeOriginalEntry(w.data(), w.size(), 65535, frozen), std::nullopt);
  EXPECT_EQ(pumps, 0);

  // A clock that moves 5 ms at every look: every look at the clock (each 4 KiB) pumps once.
  std::int64_t now = 0;
  ScanPacer slow([&] { return now += 5'000'000; });
  EXPECT_EQ(FindDateTimeOriginalEntry(w.data(), w.size(), 65535, slow), std::nullopt);
  EXPECT_EQ(pumps, 15);
  SetMessagePump({});
}

TEST(ExifSegmentWalk, FindsTheTiffHeaderOfTheFirstExifApp1) {
  using namespace test;
  const std::string tiff = Tiff({});
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::size_t> tiffHeader;
  };
  const Case cases[] = {
      {"camera", Jpeg({ExifApp1(tiff)}), 12},
      {"JFIF 16", Jpeg({JfifApp0(), ExifApp1(tiff)}), 30},
      {"JFIF 20", Jpeg({JfifApp0(4), ExifApp1(tiff)}), 34},
      {"APP2 between", Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}), 45},
      {"fill bytes", Jpeg({std::string("\xFF\xFF", 2) + ExifApp1(tiff)}), 14},
      {"Exif in APP0 first", Jpeg({Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), 12},
      {"Exif in APP0 after JFIF",
       Jpeg({JfifApp0(), Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}), std::nullopt},
      {"image data first", Jpeg({Segment(0xDA, "x"), ExifApp1(tiff)}), std::nullopt},
      {"no marker", std::string("\xFF\xD8\x00\x00", 4) + ExifApp1(tiff), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = ToBytes(c.file);
    const std::optional<ExifSegment> s = FindExifSegment(b.data(), b.size(), b.size());
    ASSERT_EQ(s.has_value(), c.tiffHeader.has_value());
    if (s) {
      EXPECT_EQ(s->tiffHeader, *c.tiffHeader);
    }
  }
}

// IFD0 and the Exif IFD are found from the TIFF header and only when they lie inside the segment
// and the buffer.
TEST(ExifMainDirectories, WalksIfd0AndTheExifIfdInsideTheSegment) {
  using namespace test;
  const std::string tiff = Tiff({});  // IFD0 at 8 with 2 entries, the Exif IFD at 38 with 2
  struct Case {
    const char* name;
    std::size_t at;  // a byte of the block to change (past its end: none)
    char value;
    std::uint64_t end;  // segment end, counted from the TIFF header
    std::optional<IfdSpan> ifd0, exifIfd;
  };
  const std::optional<IfdSpan> ifd0 = IfdSpan{8, 34}, exifIfd = IfdSpan{38, 64};
  const Case cases[] = {
      {"both", 999, 0, 128, ifd0, exifIfd},
      {"pointer typed IFD", 24, 13, 128, ifd0, exifIfd},
      {"pointer typed SHORT", 24, 3, 128, ifd0, std::nullopt},
      {"pointer count 2", 26, 2, 128, ifd0, std::nullopt},
      {"no pointer tag", 22, 0x68, 128, ifd0, std::nullopt},
      {"Exif IFD cut by the segment end", 999, 0, 63, ifd0, std::nullopt},
      {"Exif IFD pointer into the header", 30, 4, 128, ifd0, std::nullopt},
      {"IFD0 count past the end", 8, 10, 128, std::nullopt, std::nullopt},
      {"IFD0 offset past the end", 4, char(0x80), 128, std::nullopt, std::nullopt},
      {"IFD0 offset into the header", 4, 2, 128, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = tiff;
    if (c.at < block.size()) block[c.at] = c.value;
    const Bytes b = ToBytes(block);
    const MainDirectories dirs = FindMainDirectories(b.data(), b.size(), 0, c.end);
    ASSERT_EQ(dirs.ifd0.has_value(), c.ifd0.has_value());
    if (dirs.ifd0) {
      EXPECT_EQ(dirs.ifd0->begin, c.ifd0->begin);
      EXPECT_EQ(dirs.ifd0->end, c.ifd0->end);
    }
    ASSERT_EQ(dirs.exifIfd.has_value(), c.exifIfd.has_value());
    if (dirs.exifIfd) {
      EXPECT_EQ(dirs.exifIfd->begin, c.exifIfd->begin);
      EXPECT_EQ(dirs.exifIfd->end, c.exifIfd->end);
    }
  }
  // The buffer bounds the walk as the segment does.
  const Bytes cut = ToBytes(tiff.substr(0, 60));
  EXPECT_FALSE(FindMainDirectories(cut.data(), cut.size(), 0, 128).exifIfd.has_value());
}

}  // namespace
}  // namespace velloran
