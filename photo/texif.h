// TExif: rewrites the DateTimeOriginal value inside the EXIF block of a JPEG file in place.
#pragma once

#include <string>

namespace velloran {

class TExif {
 public:
  // Writes text (10 or 19 code-page bytes, "yyyy:mm:dd" or "yyyy:mm:dd hh:nn:ss") as the photo date:
  // over every copy of the main image's DateTimeOriginal in the file's first Exif segment.
  // True only when the value was written; false leaves every byte of the file as it was.
  bool WriteDateTimeOriginal(const std::string& path, const std::string& text);
};

}  // namespace velloran
