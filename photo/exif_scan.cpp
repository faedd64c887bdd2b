#include "photo/exif_scan.h"

#include <algorithm>
#include <cstring>

namespace velloran {

namespace {

constexpr std::uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0x00, 0x00};
constexpr std::uint8_t kJfifId[5] = {'J', 'F', 'I', 'F', 0x00};
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
constexpr std::size_t kSegmentIdAt = 4;                   // marker and length come first
constexpr std::uint32_t kValueSize = 20;                  // 19 characters and the terminating zero
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kTiffHeaderSize = 8;
constexpr std::uint32_t kTagExifIfd = 0x8769;
constexpr std::uint32_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint32_t kTypeAscii = 2, kTypeLong = 4, kTypeIfd = 13;
// A JPEG file has a few dozen header segments; a walk that meets more gives up.
constexpr int kMaxSegments = 1024;

// Numbers of the TIFF block in its own byte order.
struct Order {
  bool motorola = false;
  std::uint32_t U16(const std::uint8_t* p) const {
    return motorola ? std::uint32_t{p[0]} << 8 | p[1] : p[0] | std::uint32_t{p[1]} << 8;
  }
  std::uint32_t U32(const std::uint8_t* p) const {
    return motorola ? U16(p) << 16 | U16(p + 2) : U16(p) | U16(p + 2) << 16;
  }
};

// The directory at `offset` when its count and entries lie inside the block.
std::optional<IfdSpan> DirectoryAt(const std::uint8_t* block, std::size_t size, const Order& order,
                                   std::uint64_t offset) {
  if (offset < kTiffHeaderSize || offset + 2 > size) return std::nullopt;
  const std::uint64_t entriesEnd = offset + 2 + kEntrySize * order.U16(block + offset);
  if (entriesEnd > size) return std::nullopt;
  return IfdSpan{static_cast<std::size_t>(offset), static_cast<std::size_t>(entriesEnd)};
}

// Whether [begin, end) touches the directory's count, entries or next-directory pointer.
bool Overlaps(const std::optional<IfdSpan>& dir, std::uint64_t begin, std::uint64_t end) {
  return dir && begin < std::uint64_t{dir->end} + 4 && dir->begin < end;
}

}  // namespace

bool CheckExifHeader(const std::uint8_t* b, std::size_t size) {
  if (size < kExifHeaderMin) return false;
  if (b[0] != 0xFF || b[1] != 0xD8) return false;
  if (b[2] != 0xFF || (b[3] != 0xE0 && b[3] != 0xE1)) return false;
  const std::uint8_t* id = b + 2 + kSegmentIdAt;
  if (std::memcmp(id, kExifId, sizeof kExifId) == 0) return true;
  if (std::memcmp(id, kJfifId, sizeof kJfifId) == 0) return true;
  return b[3] == 0xE1 && size >= 6 + sizeof kXmpId && std::memcmp(id, kXmpId, sizeof kXmpId) == 0;
}

std::optional<ExifSegment> FindExifSegment(const ReadBytes& read) {
  std::uint64_t pos = 2;  // after SOI
  for (int segments = 0; segments < kMaxSegments; ++segments) {
    std::uint8_t head[4 + sizeof kExifId];
    if (!read(pos, head, 4)) return std::nullopt;
    if (head[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = head[1];
    if (marker == 0xFF) {  // fill byte in front of a marker
      ++pos;
      continue;
    }
    // Markers without a length, and the start of the image data, end the header segments.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xDA)) return std::nullopt;
    const std::uint64_t length = std::uint64_t{head[2]} << 8 | head[3];
    if (length < 2) return std::nullopt;
    const bool app = marker == 0xE1 || (marker == 0xE0 && pos == 2);
    if (app && length >= 2 + sizeof kExifId && read(pos + kSegmentIdAt, head + 4, sizeof kExifId) &&
        std::memcmp(head + 4, kExifId, sizeof kExifId) == 0) {
      // The first Exif segment decides, even one too short to hold a TIFF header.
      if (length < 2 + sizeof kExifId + kTiffHeaderSize) return std::nullopt;
      return ExifSegment{pos + kSegmentIdAt + sizeof kExifId, pos + 2 + length};
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<MainDirectories> FindMainDirectories(const std::uint8_t* block, std::size_t size) {
  if (size < kTiffHeaderSize) return std::nullopt;
  MainDirectories dirs;
  if (std::memcmp(block, "II\x2A\x00", 4) == 0) {
    dirs.motorola = false;
  } else if (std::memcmp(block, "MM\x00\x2A", 4) == 0) {
    dirs.motorola = true;
  } else {
    return std::nullopt;
  }
  const Order order{dirs.motorola};
  dirs.ifd0 = DirectoryAt(block, size, order, order.U32(block + 4));
  if (!dirs.ifd0) return dirs;
  for (std::size_t e = dirs.ifd0->begin + 2; e < dirs.ifd0->end; e += kEntrySize) {
    const std::uint8_t* p = block + e;
    if (order.U16(p) != kTagExifIfd) continue;
    // A second pointer would leave it open which directory is the main image's.
    if (dirs.exifPointer) {
      dirs.exifIfd.reset();
      return dirs;
    }
    dirs.exifPointer = true;
    // One LONG, or one IFD as newer writers type it.
    const std::uint32_t type = order.U16(p + 2);
    if ((type == kTypeLong || type == kTypeIfd) && order.U32(p + 4) == 1)
      dirs.exifIfd = DirectoryAt(block, size, order, order.U32(p + 8));
  }
  return dirs;
}

std::optional<std::vector<std::uint32_t>> PlanDateTimeOriginalWrites(const std::uint8_t* block,
                                                                     std::size_t size) {
  const std::optional<MainDirectories> dirs = FindMainDirectories(block, size);
  if (!dirs || !dirs->ifd0) return std::nullopt;
  // An Exif IFD that cannot be read may hold a copy that would keep the old date.
  if (dirs->exifPointer && !dirs->exifIfd) return std::nullopt;
  const Order order{dirs->motorola};

  struct Value {
    std::uint32_t offset, count;
  };
  std::vector<Value> values;
  for (const std::optional<IfdSpan>& dir : {dirs->ifd0, dirs->exifIfd}) {
    if (!dir) continue;
    for (std::size_t e = dir->begin + 2; e < dir->end; e += kEntrySize) {
      const std::uint8_t* p = block + e;
      if (order.U16(p) != kTagDateTimeOriginal) continue;
      // The 19 characters and their zero, or the characters alone (as some phones write them).
      const std::uint32_t count = order.U32(p + 4);
      if (order.U16(p + 2) != kTypeAscii || (count != kValueSize && count != kValueSize - 1))
        return std::nullopt;
      const std::uint32_t offset = order.U32(p + 8);
      const std::uint64_t end = std::uint64_t{offset} + count;
      if (offset < kTiffHeaderSize || end > size) return std::nullopt;
      // A value laid over the directories that lead to it (its own entry among them) is no value.
      if (Overlaps(dirs->ifd0, offset, end) || Overlaps(dirs->exifIfd, offset, end))
        return std::nullopt;
      values.push_back({offset, count});
    }
  }
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(),
            [](const Value& a, const Value& b) { return a.offset < b.offset; });
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && values[i].offset == values[i - 1].offset) continue;  // two entries, one value
    // Two copies that share some bytes but not their start would each overwrite the other.
    if (i > 0 && values[i].offset < std::uint64_t{values[i - 1].offset} + values[i - 1].count)
      return std::nullopt;
    offsets.push_back(values[i].offset);
  }
  return offsets;
}

}  // namespace velloran
