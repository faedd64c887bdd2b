#include "photo/texif.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "photo/exif_scan.h"
#include "platform/fs/fs.h"

namespace velloran {

namespace {

// The opening bytes read in one block (four pages): the header segments of most files and, for most
// cameras, the whole Exif segment, so that one read serves; a longer segment is read on from there.
constexpr std::size_t kFirstRead = 16384;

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
  const auto at = static_cast<std::int64_t>(position);
  std::size_t done = 0;
  while (done < count) {
    const int got =
        FileReadAt(handle, at + static_cast<std::int64_t>(done), buffer + done, static_cast<int>(count - done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAt(THandle handle, std::uint64_t position, const void* data, std::size_t count) {
  return FileWriteAt(handle, static_cast<std::int64_t>(position), data, static_cast<int>(count)) ==
         static_cast<int>(count);
}

}  // namespace

bool TExif::WriteDateTimeOriginal(const std::string& path, const std::string& text) {
  // Only the two date forms fit the value (19 characters and a terminating zero, which stays).
  if (text.size() != 10 && text.size() != 19) return false;
  try {
    const THandle handle = FileOpen(path, fmOpenReadWrite | fmShareExclusive);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileGuard guard(handle);

    const std::int64_t length = FileSizeAtOpen(handle);
    if (length < static_cast<std::int64_t>(kExifHeaderMin)) return false;
    const auto fileSize = static_cast<std::uint64_t>(length);

    // The buffer holds the file's bytes [start, start + held): first its opening bytes, later the
    // Exif segment, which usually begins among them and is then read on from where they end.
    std::uint8_t buffer[kFirstRead + kSegmentDataMax];
    std::uint64_t start = 0;
    std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kFirstRead));
    if (!ReadAt(handle, 0, buffer, held)) return false;
    if (!CheckExifHeader(buffer, held)) return false;

    // Segment headers past the opening bytes are read one by one.
    const ReadBytes read = [&](std::uint64_t position, std::uint8_t* out, std::size_t count) {
      if (position + count > fileSize) return false;
      if (position >= start && position + count <= start + held) {
        std::memcpy(out, buffer + (position - start), count);
        return true;
      }
      return ReadAt(handle, position, out, count);
    };
    const std::optional<ExifSegment> segment = FindExifSegment(read);
    if (!segment || segment->end > fileSize) return false;
    const std::uint64_t tiff = segment->tiffHeader;
    if (tiff >= start && tiff <= start + held) {
      if (segment->end > start + held) {
        if (segment->end - start > sizeof buffer) return false;
        const auto more = static_cast<std::size_t>(segment->end - (start + held));
        if (!ReadAt(handle, start + held, buffer + held, more)) return false;
        held += more;
      }
    } else {
      start = tiff;
      held = static_cast<std::size_t>(segment->end - tiff);
      if (!ReadAt(handle, start, buffer, held)) return false;
    }
    const std::uint8_t* block = buffer + (tiff - start);
    const auto blockSize = static_cast<std::size_t>(segment->end - tiff);

    const std::optional<std::vector<std::uint32_t>> values =
        PlanDateTimeOriginalWrites(block, blockSize);
    if (!values) return false;
    // Every copy gets the text; a write that fails puts the copies already written back as they
    // were, so that a false leaves the file as it was wherever the volume lets it.
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (WriteAt(handle, tiff + (*values)[i], text.data(), text.size())) continue;
      for (std::size_t k = 0; k <= i; ++k)
        (void)WriteAt(handle, tiff + (*values)[k], block + (*values)[k], text.size());
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velloran
