// JPEG files built as bytes for the photo-date tests and the fuzzer: a camera-style EXIF block
// (IFD0 with DateTime, the Exif IFD pointer and optionally a copy of DateTimeOriginal; the Exif IFD
// with DateTimeOriginal and DateTimeDigitized) in either byte order, wrapped in whichever segments
// a case needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velloran::test {

struct ExifBlock {
  bool intel = true;
  std::string dateTime = "2001:02:03 04:05:06";
  std::string original = "2010:06:15 12:34:56";
  std::string digitized = "2010:06:15 07:08:09";
  // When set, an entry (0x8832, LONG) with this value stands right before DateTimeOriginal.
  bool precedingLong = false;
  std::uint32_t precedingValue = 0;
  // When non-zero, DateTimeOriginal's value offset is this instead of the true one.
  std::uint32_t originalOffset = 0;
  // When set, IFD0 holds a copy of DateTimeOriginal too (as some writers put it), with its own
  // value after the others, or at copyOffset when that is non-zero; copyCount is its count.
  bool ifd0Copy = false;
  std::string copy = "2010:06:15 12:34:56";
  std::uint32_t copyOffset = 0;
  std::uint32_t copyCount = 20;
};

// Appends TIFF numbers and directory entries to `out` in the given byte order.
struct TiffWriter {
  std::string& out;
  bool intel = true;
  void U16(std::uint32_t v) {
    if (intel)
      out += {char(v & 0xFF), char(v >> 8 & 0xFF)};
    else
      out += {char(v >> 8 & 0xFF), char(v & 0xFF)};
  }
  void U32(std::uint32_t v) {
    U16(intel ? v & 0xFFFF : v >> 16);
    U16(intel ? v >> 16 : v & 0xFFFF);
  }
  void Entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    U16(tag);
    U16(type);
    U32(count);
    U32(value);
  }
};

inline std::string Tiff(const ExifBlock& b) {
  std::string out;
  TiffWriter w{out, b.intel};
  const std::uint32_t ifd0Entries = b.ifd0Copy ? 3 : 2;
  const std::uint32_t exifEntries = b.precedingLong ? 3 : 2;
  const std::uint32_t ifd0 = 8, exifIfd = ifd0 + 2 + ifd0Entries * 12 + 4;
  const std::uint32_t values = exifIfd + 2 + exifEntries * 12 + 4;
  out += b.intel ? "II" : "MM";
  w.U16(42);
  w.U32(ifd0);
  w.U16(ifd0Entries);
  w.Entry(0x0132, 2, 20, values);
  w.Entry(0x8769, 4, 1, exifIfd);
  if (b.ifd0Copy) w.Entry(0x9003, 2, b.copyCount, b.copyOffset ? b.copyOffset : values + 60);
  w.U32(0);
  w.U16(exifEntries);
  if (b.precedingLong) w.Entry(0x8832, 4, 1, b.precedingValue);
  w.Entry(0x9003, 2, 20, b.originalOffset ? b.originalOffset : values + 20);
  w.Entry(0x9004, 2, 20, values + 40);
  w.U32(0);
  for (const std::string* s : {&b.dateTime, &b.original, &b.digitized}) {
    std::string v = *s;
    v.resize(20, '\0');
    out += v;
  }
  if (b.ifd0Copy) {
    std::string v = b.copy;
    v.resize(20, '\0');
    out += v;
  }
  return out;
}

// A main-image block with a thumbnail: IFD0 (DateTime, the Exif IFD pointer, its
// next pointer to IFD1), the Exif IFD (DateTimeDigitized, optionally a MakerNote), IFD1 pointing at
// `thumbnail` (a whole JPEG, usually with its own Exif block). DateTimeOriginal stands in the
// directory `original` names, or nowhere. With no entry added, the thumbnail's own DateTimeOriginal
// value offset (88 in a Tiff({}) block) falls inside IFD1 of this block.
enum class OriginalIn { nowhere, ifd0, exifIfd, ifd1 };
struct LayeredBlock {
  OriginalIn original = OriginalIn::nowhere;
  std::string thumbnail;
  // When not empty, a MakerNote entry in the Exif IFD whose bytes sit right after the header,
  // before every directory.
  std::string makerNote;
  bool intel = true;
};

inline std::string LayeredTiff(const LayeredBlock& b, std::uint32_t* originalAt = nullptr) {
  const std::uint32_t ifd0Entries = b.original == OriginalIn::ifd0 ? 3 : 2;
  const std::uint32_t exifEntries = 1 + (b.original == OriginalIn::exifIfd) + !b.makerNote.empty();
  const std::uint32_t ifd1Entries = b.original == OriginalIn::ifd1 ? 4 : 3;
  auto size = [](std::uint32_t entries) { return 2 + entries * 12 + 4; };
  const std::uint32_t maker = 8;
  const std::uint32_t ifd0 = maker + static_cast<std::uint32_t>(b.makerNote.size());
  const std::uint32_t exifIfd = ifd0 + size(ifd0Entries);
  const std::uint32_t dateTime = exifIfd + size(exifEntries);
  const std::uint32_t ifd1 = dateTime + 20;
  const std::uint32_t original = ifd1 + size(ifd1Entries);
  const std::uint32_t digitized = original + (b.original == OriginalIn::nowhere ? 0 : 20);
  const std::uint32_t thumbnail = digitized + 20;
  if (originalAt) *originalAt = b.original == OriginalIn::nowhere ? 0 : original;

  std::string out = b.intel ? std::string("II\x2A\x00", 4) : std::string("MM\x00\x2A", 4);
  TiffWriter w{out, b.intel};
  auto text = [&](std::string v) {
    v.resize(20, '\0');
    out += v;
  };
  w.U32(ifd0);
  out += b.makerNote;
  w.U16(ifd0Entries);
  w.Entry(0x0132, 2, 20, dateTime);
  w.Entry(0x8769, 4, 1, exifIfd);
  if (b.original == OriginalIn::ifd0) w.Entry(0x9003, 2, 20, original);
  w.U32(ifd1);
  w.U16(exifEntries);
  if (b.original == OriginalIn::exifIfd) w.Entry(0x9003, 2, 20, original);
  w.Entry(0x9004, 2, 20, digitized);
  if (!b.makerNote.empty())
    w.Entry(0x927C, 7, static_cast<std::uint32_t>(b.makerNote.size()), maker);
  w.U32(0);
  text("2001:02:03 04:05:06");
  w.U16(ifd1Entries);
  w.Entry(0x0103, 3, 1, 6);  // JPEG compression
  if (b.original == OriginalIn::ifd1) w.Entry(0x9003, 2, 20, original);
  w.Entry(0x0201, 4, 1, thumbnail);
  w.Entry(0x0202, 4, 1, static_cast<std::uint32_t>(b.thumbnail.size()));
  w.U32(0);
  if (b.original != OriginalIn::nowhere) text("2010:06:15 12:34:56");
  text("2010:06:15 07:08:09");
  out += b.thumbnail;
  return out;
}

// Offset of the main DateTimeOriginal value in a LayeredTiff block, or 0 when it has none.
inline std::uint32_t LayeredOriginalOffset(const LayeredBlock& b) {
  std::uint32_t at = 0;
  LayeredTiff(b, &at);
  return at;
}

// A segment: FF, the marker, the length (high byte first, including itself), the data.
inline std::string Segment(std::uint8_t marker, const std::string& data) {
  const std::size_t length = data.size() + 2;
  return std::string{char(0xFF), char(marker), char(length >> 8 & 0xFF), char(length & 0xFF)} +
         data;
}

inline std::string ExifApp1(const std::string& tiff) {
  return Segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

// A JFIF APP0 segment; extra bytes beyond the usual 14 make it longer than 16.
inline std::string JfifApp0(std::size_t extra = 0) {
  std::string data("JFIF\0\x01\x01\x00\x00\x48\x00\x48\x00\x00", 14);
  data.append(extra, '\0');
  return Segment(0xE0, data);
}

// A tiny 8x8 grey baseline picture: quantisation and Huffman tables, frame, scan, data and EOI.
inline std::string TinyPicture() {
  std::string out;
  std::string dqt(1, '\0');
  dqt.append(64, '\x01');
  out += Segment(0xDB, dqt);
  out += Segment(0xC0, std::string("\x08\x00\x08\x00\x08\x01\x01\x11\x00", 9));
  // DC table 0 with the one code "0" for category 0; AC table 0 with the one code "0" for EOB.
  std::string dcTable("\x00\x01", 2);
  dcTable.append(15, '\0');
  dcTable += '\0';
  out += Segment(0xC4, dcTable);
  std::string acTable("\x10\x01", 2);
  acTable.append(15, '\0');
  acTable += '\0';
  out += Segment(0xC4, acTable);
  out += Segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  out += std::string("\x00\xFF\xD9", 3);  // DC 0 and EOB, padded with zero bits; EOI
  return out;
}

inline std::string Jpeg(const std::vector<std::string>& segments, bool picture = true) {
  std::string out("\xFF\xD8", 2);
  for (const std::string& s : segments) out += s;
  if (picture) out += TinyPicture();
  return out;
}

// A LayeredTiff block whose thumbnail carries a camera-style Exif block of its own, with the main
// image's DateTimeOriginal in `original`.
inline LayeredBlock WithThumbnail(OriginalIn original, bool intel = true) {
  return LayeredBlock{original, Jpeg({ExifApp1(Tiff({}))}), {}, intel};
}

}  // namespace velloran::test
