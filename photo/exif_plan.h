// Where a photo-date write would land, found without writing: the same header test, scan and
// checks TExif makes, on the file's first bytes read through the safe access of the file layer
// (without moving the access time). The run journals the bytes there before TExif writes, the
// preview names the reason a file would be refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velloran {

enum class PhotoPlanResult : std::uint8_t {
  Writable,       // TExif would write at offset
  NoPhotoDate,    // not a JPEG with an Exif block of the expected form, or no DateTimeOriginal entry
  LayoutRefused,  // an entry was found but the write would not land on the main image's value
  Unreadable,     // the file could not be read (error holds errno)
};

struct PhotoPlan {
  PhotoPlanResult result = PhotoPlanResult::NoPhotoDate;
  int error = 0;
  // Every copy TExif would write (file positions), and the bytes a text of the planned length
  // covers there now.
  std::vector<std::uint64_t> offsets;
  std::vector<std::string> oldBytes;
};

// Plans a write of `textSize` bytes into the regular file at path, which must be the inode dev/ino
// of size `fileSize`.
PhotoPlan PlanPhotoDate(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t fileSize,
                        std::size_t textSize);

}  // namespace velloran
