#include "photo/exif_scan.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/pump.h"

namespace velloran {

namespace {

constexpr std::uint8_t kExifId[6] = {0x45, 0x78, 0x69, 0x66, 0x00, 0x00};
constexpr std::uint8_t kJfifId[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
// Type ASCII (2) and count 20, little-endian, as they follow the tag 03 90.
constexpr std::uint8_t kTypeAndCount[6] = {0x02, 0x00, 0x14, 0x00, 0x00, 0x00};
constexpr std::uint64_t kValueSize = 20;
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kTiffHeaderSize = 8;

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<ExifHeader> CheckExifHeader(const std::uint8_t* b) {
  if (b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  if (b[2] != 0xFF || (b[3] != 0xE0 && b[3] != 0xE1)) return std::nullopt;
  ExifHeader header;
  // Low byte first, although JPEG stores lengths high byte first: the usual JFIF length 00 10 thus
  // gives 4096 and the scan runs on into the Exif segment after the APP0 segment.
  header.limit = b[4] + 256u * b[5];
  if (std::memcmp(b + 6, kExifId, sizeof kExifId) == 0) return header;
  if (std::memcmp(b + 6, kJfifId, sizeof kJfifId) == 0) {
    header.jfif = true;
    return header;
  }
  return std::nullopt;
}

ScanPacer::ScanPacer(Clock clock) : m_clock(clock ? std::move(clock) : Clock(SteadyNanos)) {
  m_last = m_clock();
}

void ScanPacer::Tick() {
  const std::int64_t now = m_clock();
  if (now - m_last < kIntervalNanos) return;
  ProcessMessages();
  m_last = m_clock();
}

std::optional<std::size_t> FindDateTimeOriginalEntry(const std::uint8_t* buffer, std::size_t size,
                                                     std::uint32_t limit, ScanPacer& pacer) {
  std::size_t p = kExifHeaderSize;
  std::size_t nextTick = p + ScanPacer::kCheckBytes;
  while (p <= limit) {
    if (p >= nextTick) {
      pacer.Tick();
      nextTick = p + ScanPacer::kCheckBytes;
    }
    // Cycles that read a byte other than 03 consume just that byte, so jumping to the next 03 is
    // the same as running them one by one; the jump stops at the limit, the buffer end and the
    // next look at the clock.
    const std::size_t stop = std::min({static_cast<std::size_t>(limit) + 1, size, nextTick});
    if (p >= stop) {
      if (p >= size) return std::nullopt;  // the read at p would come up short
      continue;
    }
    const void* hit = std::memchr(buffer + p, 0x03, stop - p);
    if (!hit) {
      p = stop;
      continue;
    }
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer) + 1;
    const std::size_t tag = p - 1;
    if (p + 1 > size) return std::nullopt;
    if (buffer[p++] != 0x90) continue;
    if (p + sizeof kTypeAndCount > size) return std::nullopt;
    const bool typeAndCount = std::memcmp(buffer + p, kTypeAndCount, sizeof kTypeAndCount) == 0;
    p += sizeof kTypeAndCount;
    if (!typeAndCount) continue;
    if (p + 2 > size) return std::nullopt;
    return tag;
  }
  return std::nullopt;
}

std::optional<ExifSegment> FindExifSegment(const std::uint8_t* buffer, std::size_t size,
                                           std::size_t before) {
  std::size_t pos = 2;  // after SOI
  while (pos < before && pos + 4 <= size) {
    if (buffer[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = buffer[pos + 1];
    if (marker == 0xFF) {  // fill byte in front of a marker
      ++pos;
      continue;
    }
    // Markers without a length, and the start of the image data, end the header segments.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xDA)) return std::nullopt;
    const std::size_t length = (std::size_t{buffer[pos + 2]} << 8) | buffer[pos + 3];
    if (length < 2) return std::nullopt;
    const bool app = marker == 0xE1 || (marker == 0xE0 && pos == 2);
    if (app && length >= 2 + sizeof kExifId && pos + 4 + sizeof kExifId <= size &&
        std::memcmp(buffer + pos + 4, kExifId, sizeof kExifId) == 0)
      return ExifSegment{pos + 4 + sizeof kExifId, std::uint64_t{pos} + 2 + length};
    pos += 2 + length;
  }
  return std::nullopt;
}

namespace {

std::uint32_t U16(const std::uint8_t* p) { return p[0] | std::uint32_t{p[1]} << 8; }
std::uint32_t U32(const std::uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

// The directory at tiff + offset when its count and entries lie before `limit`.
std::optional<IfdSpan> DirectoryAt(const std::uint8_t* buffer, std::size_t tiff,
                                   std::uint64_t offset, std::uint64_t limit) {
  if (offset < kTiffHeaderSize) return std::nullopt;
  const std::uint64_t begin = tiff + offset;
  if (begin + 2 > limit) return std::nullopt;
  const std::uint64_t end = begin + 2 + kEntrySize * U16(buffer + begin);
  if (end > limit) return std::nullopt;
  return IfdSpan{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

bool IsEntryOf(const std::optional<IfdSpan>& dir, std::size_t entry) {
  return dir && entry >= dir->begin + 2 && entry < dir->end &&
         (entry - dir->begin - 2) % kEntrySize == 0;
}

bool Overlaps(const std::optional<IfdSpan>& dir, std::uint64_t begin, std::uint64_t end) {
  return dir && begin < dir->end && dir->begin < end;
}

}  // namespace

MainDirectories FindMainDirectories(const std::uint8_t* buffer, std::size_t size, std::size_t tiff,
                                    std::uint64_t end) {
  MainDirectories dirs;
  const std::uint64_t limit = std::min<std::uint64_t>(end, size);
  if (tiff + kTiffHeaderSize > limit) return dirs;
  dirs.ifd0 = DirectoryAt(buffer, tiff, U32(buffer + tiff + 4), limit);
  if (!dirs.ifd0) return dirs;
  for (std::size_t e = dirs.ifd0->begin + 2; e < dirs.ifd0->end; e += kEntrySize) {
    const std::uint8_t* p = buffer + e;
    // The Exif IFD pointer: one LONG, or one IFD as newer writers type it.
    if (U16(p) == 0x8769 && (U16(p + 2) == 4 || U16(p + 2) == 13) && U32(p + 4) == 1) {
      dirs.exifIfd = DirectoryAt(buffer, tiff, U32(p + 8), limit);
      break;
    }
  }
  return dirs;
}

std::optional<ExifMatch> FindExifMatch(const std::uint8_t* buffer, std::size_t size,
                                       ScanPacer& pacer) {
  if (size < kExifHeaderSize) return std::nullopt;
  const std::optional<ExifHeader> header = CheckExifHeader(buffer);
  if (!header) return std::nullopt;
  const std::optional<std::size_t> entry =
      FindDateTimeOriginalEntry(buffer, size, header->limit, pacer);
  if (!entry || *entry + kEntrySize > size) return std::nullopt;
  // The scan assumes the TIFF header at 12 (Exif first) or 30 (a 16-byte JFIF APP0 first); the
  // segment walk finds where it really is, so other layouts are written at the true place and
  // nothing outside the Exif block is ever touched.
  const std::optional<ExifSegment> segment = FindExifSegment(buffer, size, *entry);
  if (!segment) return std::nullopt;
  return ExifMatch{*entry, *segment};
}

std::optional<std::uint64_t> PlanDateTimeOriginalWrite(const std::uint8_t* buffer, std::size_t size,
                                                       std::uint64_t fileSize,
                                                       const ExifMatch& match) {
  const std::size_t entry = match.entry;
  const ExifSegment& segment = match.segment;
  if (size > fileSize || entry + kEntrySize > size) return std::nullopt;
  const std::uint64_t tiff = segment.tiffHeader;
  if (segment.end > fileSize) return std::nullopt;
  if (entry < tiff + kTiffHeaderSize || entry + kEntrySize > segment.end) return std::nullopt;
  const std::uint8_t* t = buffer + tiff;
  if (t[0] != 'I' || t[1] != 'I' || t[2] != 0x2A || t[3] != 0x00) return std::nullopt;

  // The pattern also turns up in a thumbnail's own Exif block, a maker note or IFD1, where the
  // value offset counts from another header or means another picture: only the main image's
  // entry is written.
  const MainDirectories dirs = FindMainDirectories(buffer, size, tiff, segment.end);
  if (!IsEntryOf(dirs.ifd0, entry) && !IsEntryOf(dirs.exifIfd, entry)) return std::nullopt;

  // The full 32-bit value offset: its upper bytes are not zero only for a value far outside any
  // segment, which the bounds below then refuse.
  const std::uint64_t offset = U32(buffer + entry + 8);
  if (offset < kTiffHeaderSize) return std::nullopt;
  const std::uint64_t target = tiff + offset;
  if (target + kValueSize > segment.end) return std::nullopt;
  // A value laid over the directories that lead to it (its own entry among them) is no value.
  if (Overlaps(dirs.ifd0, target, target + kValueSize) ||
      Overlaps(dirs.exifIfd, target, target + kValueSize))
    return std::nullopt;
  return target;
}

}  // namespace velloran
