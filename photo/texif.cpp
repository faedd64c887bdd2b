#include "photo/texif.h"

#include <algorithm>
#include <cstdint>

#include "photo/exif_scan.h"
#include "platform/fs/fs.h"

namespace velloran {

namespace {

// Closes the file on every way out, exceptions included.
class FileGuard {
 public:
  explicit FileGuard(THandle handle) : m_handle(handle) {}
  ~FileGuard() {
    if (m_handle != INVALID_HANDLE_VALUE) FileClose(m_handle);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

 private:
  THandle m_handle;
};

// Reads count bytes at position, going on after partial reads; false unless all of them came.
bool ReadAt(THandle handle, std::uint64_t position, std::uint8_t* buffer, std::size_t count) {
  if (FileSeek(handle, static_cast<std::int64_t>(position), 0) !=
      static_cast<std::int64_t>(position))
    return false;
  std::size_t done = 0;
  while (done < count) {
    const int got = FileRead(handle, buffer + done, static_cast<int>(count - done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool TExif::WriteDateTimeOriginal(const std::string& path, const std::string& text) {
  // Only the two date forms fit the 20-byte value and leave its terminating zero in place.
  if (text.size() != 10 && text.size() != 19) return false;
  try {
    const THandle handle = FileOpen(path, fmOpenReadWrite | fmShareExclusive);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileGuard guard(handle);

    // The length also refuses what cannot seek (a FIFO) before anything is read from it.
    const std::int64_t fileSize = FileSeek(handle, 0, 2);
    if (fileSize < static_cast<std::int64_t>(kExifHeaderSize)) return false;

    // The first bytes, then the scan window in one block: up to the limit plus what the last
    // cycle and the entry's value offset read past it.
    std::uint8_t buffer[kExifBufferMax];
    if (!ReadAt(handle, 0, buffer, kExifHeaderSize)) return false;
    const std::optional<ExifHeader> header = CheckExifHeader(buffer);
    if (!header) return false;
    const std::size_t window = std::min<std::uint64_t>(std::uint64_t{header->limit} + 12,
                                                       static_cast<std::uint64_t>(fileSize));
    if (window > kExifHeaderSize &&
        !ReadAt(handle, kExifHeaderSize, buffer + kExifHeaderSize, window - kExifHeaderSize))
      return false;

    ScanPacer pacer;
    const std::optional<ExifMatch> match = FindExifMatch(buffer, window, pacer);
    if (!match) return false;
    // The directories that lead to the entry may lie past the scan window: read the rest of the
    // segment, as far as the file has it.
    const std::size_t size = std::max<std::uint64_t>(
        window, std::min<std::uint64_t>(match->segment.end, static_cast<std::uint64_t>(fileSize)));
    if (size > kExifBufferMax) return false;
    if (size > window && !ReadAt(handle, window, buffer + window, size - window)) return false;
    const std::optional<std::uint64_t> target =
        PlanDateTimeOriginalWrite(buffer, size, static_cast<std::uint64_t>(fileSize), *match);
    if (!target) return false;
    if (FileSeek(handle, static_cast<std::int64_t>(*target), 0) !=
        static_cast<std::int64_t>(*target))
      return false;
    return FileWrite(handle, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  } catch (...) {
    return false;
  }
}

}  // namespace velloran
