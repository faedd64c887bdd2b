// The byte-level work behind TExif, on buffers that hold parts of a file: the header test, the walk
// of the JPEG segments to the first Exif segment, and the bounds-checked walk of its TIFF block
// (IFD0 and the Exif IFD, Intel or Motorola order) that decides where, if anywhere, the new photo
// date may be written. No file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velloran {

// The shortest file the header test can accept: SOI, marker, length and a 6-byte identifier
// (XMP's, of 29 bytes, needs more).
inline constexpr std::size_t kExifHeaderMin = 12;
// A segment's length field counts itself: a segment's data is at most this long.
inline constexpr std::size_t kSegmentDataMax = 65535 - 2;

// The header test: SOI, then an APP0 or APP1 segment whose identifier is "Exif\0\0", "JFIF\0" or,
// for APP1, XMP's (an editor's XMP segment may come before the Exif one). `size` is how many of the
// file's first bytes `first` holds.
[[nodiscard]] bool CheckExifHeader(const std::uint8_t* first, std::size_t size);

// Reads count bytes at a file position into out; false unless they all came.
using ReadBytes = std::function<bool(std::uint64_t position, std::uint8_t* out, std::size_t count)>;

// The first segment carrying "Exif\0\0": an APP1 segment anywhere among the segments before the
// image data, or an APP0 segment when it is the first one (at file position 2). Found by walking
// the segments from SOI, reading only their headers; the TIFF header is its data + 6.
struct ExifSegment {
  std::uint64_t tiffHeader = 0;
  std::uint64_t end = 0;  // one past the segment's last byte (may lie past the end of the file)
};
[[nodiscard]] std::optional<ExifSegment> FindExifSegment(const ReadBytes& read);

// A directory of the block: offsets from the TIFF header of its entry count and one past its last
// entry (its next-directory pointer follows, and may lie past the block).
struct IfdSpan {
  std::size_t begin = 0, end = 0;
};

// IFD0 and the Exif IFD that IFD0's tag 0x8769 points at, each read only when its count and
// entries lie inside the block. `exifPointer` says whether IFD0 has that tag at all.
struct MainDirectories {
  bool motorola = false;
  std::optional<IfdSpan> ifd0, exifIfd;
  bool exifPointer = false;
};
// nullopt when the block has no TIFF header in either byte order.
[[nodiscard]] std::optional<MainDirectories> FindMainDirectories(const std::uint8_t* block,
                                                                 std::size_t size);

// The whole decision for a TIFF block (from its header to the end of its segment): the offsets,
// from the TIFF header, of every value of the main image's DateTimeOriginal (each entry 0x9003 of
// IFD0 and of the Exif IFD, never a thumbnail's or a maker note's), each once, in increasing
// order; nullopt when nothing may be written. Every copy must be writable, or none is written:
// each is ASCII of count 20 (or 19, without the terminating zero) with its value inside the
// block, over no entry of those two directories, and no two values overlap unless they start at
// the same offset.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> PlanDateTimeOriginalWrites(
    const std::uint8_t* block, std::size_t size);

}  // namespace velloran
