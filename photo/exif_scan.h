// The byte-level work behind TExif, on a buffer that holds the first bytes of a file: the header
// test, the scan for the DateTimeOriginal entry, the walk of the JPEG segments to the Exif block
// and of its main directories, and the checks that decide where, if anywhere, the new text may be
// written. No file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace velloran {

// The first 12 bytes of the file: SOI, an APP0 or APP1 marker, its length field, an identifier.
inline constexpr std::size_t kExifHeaderSize = 12;
// A cycle that starts at the scan limit reads up to 10 bytes from there, and the entry's value
// offset has two more bytes; the limit itself is at most 65,535. So this many bytes from the start
// of the file are all the scan needs.
inline constexpr std::size_t kExifWindowMax = 65535 + 12;
// The Exif segment of a match starts before the entry, so before 65,535, and is at most 65,537
// bytes long: its directories lie inside this many bytes from the start of the file.
inline constexpr std::size_t kExifBufferMax = 65535 + 65537;

struct ExifHeader {
  bool jfif = false;        // the identifier was "JFIF\0" rather than "Exif\0\0"
  std::uint32_t limit = 0;  // scan limit L, from the length field read low byte first
};

// The header test of the first kExifHeaderSize bytes; nullopt when the file is not of the form.
[[nodiscard]] std::optional<ExifHeader> CheckExifHeader(const std::uint8_t* first);

// Pumps the message queue while a scan runs, at most once per interval of scanning time. The clock
// (nanoseconds, monotonic) is injectable for tests.
class ScanPacer {
 public:
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kIntervalNanos = 4'000'000;
  // Scanned bytes between two looks at the clock.
  static constexpr std::size_t kCheckBytes = 4096;

  explicit ScanPacer(Clock clock = {});
  // Called every kCheckBytes of scanning; pumps once the interval has passed since the last pump.
  void Tick();

 private:
  Clock m_clock;
  std::int64_t m_last = 0;
};

// Scans buffer[12 .. size) as the cycles do: each cycle starts with p <= limit, reads one byte and
// needs 03, then 90, then 02 00 14 00 00 00, then the two value-offset bytes; a failed partial
// match never steps back. A read that would pass the end of the buffer ends the scan without a
// match. Returns the position of the entry's tag byte (the entry is 12 bytes from there).
[[nodiscard]] std::optional<std::size_t> FindDateTimeOriginalEntry(const std::uint8_t* buffer,
                                                                   std::size_t size,
                                                                   std::uint32_t limit,
                                                                   ScanPacer& pacer);

// The first segment carrying "Exif\0\0" that starts before `before`, found by walking the
// segments from SOI: an APP1 segment anywhere, or an APP0 segment when it is the first one (at
// file position 2, the TIFF header then at 12). The TIFF header is its data + 6.
struct ExifSegment {
  std::size_t tiffHeader = 0;
  std::uint64_t end = 0;  // one past the segment's last byte (may lie past the buffer)
};
[[nodiscard]] std::optional<ExifSegment> FindExifSegment(const std::uint8_t* buffer,
                                                         std::size_t size, std::size_t before);

// A directory of the block: the file positions of its entry count and one past its last entry.
struct IfdSpan {
  std::size_t begin = 0, end = 0;
};

// IFD0 and the Exif IFD that IFD0's tag 0x8769 points at, of the Intel-order block whose TIFF
// header is at `tiff`, each read only when its count and entries lie inside the segment (up to
// `end`) and the buffer. nullopt for a directory that is not there or not inside.
struct MainDirectories {
  std::optional<IfdSpan> ifd0, exifIfd;
};
[[nodiscard]] MainDirectories FindMainDirectories(const std::uint8_t* buffer, std::size_t size,
                                                  std::size_t tiff, std::uint64_t end);

// The entry the scan finds in the scan window (a buffer holding the file's first bytes, all of them
// when the file is shorter than kExifWindowMax) and the Exif segment it lies in.
struct ExifMatch {
  std::size_t entry = 0;
  ExifSegment segment;
};
[[nodiscard]] std::optional<ExifMatch> FindExifMatch(const std::uint8_t* buffer, std::size_t size,
                                                     ScanPacer& pacer);

// The whole decision for a match, on a buffer holding the file's first `size` bytes (the scan
// window, and the match's segment as far as the file holds it) and the file's length: the file
// position where the text goes, or nullopt when nothing may be written. Written only when the
// entry is one of the main image's (in IFD0 or the Exif IFD, not a thumbnail's own block, a maker
// note or IFD1), the entry and the 20-byte value it points at lie inside the Exif segment, the
// segment inside the file, the value over no entry of those two directories, and the block is in
// Intel order.
[[nodiscard]] std::optional<std::uint64_t> PlanDateTimeOriginalWrite(const std::uint8_t* buffer,
                                                                     std::size_t size,
                                                                     std::uint64_t fileSize,
                                                                     const ExifMatch& match);

}  // namespace velloran
