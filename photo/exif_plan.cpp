#include "photo/exif_plan.h"

#include <algorithm>

#include "photo/exif_scan.h"
#include "platform/fs/entry_state.h"

namespace velloran {

PhotoPlan PlanPhotoDate(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t fileSize,
                        std::size_t textSize) {
  PhotoPlan plan;
  if (textSize != 10 && textSize != 19) return plan;
  if (fileSize < kExifHeaderSize) return plan;
  std::string bytes;
  // The scan window first, as TExif reads it; the rest of the segment only when a match needs it.
  if ((plan.error = ReadEntryBytes(path, dev, ino, 0, std::min<std::uint64_t>(fileSize, kExifWindowMax), &bytes))) {
    plan.result = PhotoPlanResult::Unreadable;
    return plan;
  }
  if (bytes.size() < kExifHeaderSize) return plan;
  const auto* buffer = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::optional<ExifHeader> header = CheckExifHeader(buffer);
  if (!header) return plan;
  const std::size_t window = std::min<std::uint64_t>(std::uint64_t{header->limit} + 12, bytes.size());
  // No pumping here: the preview plans on a worker thread.
  ScanPacer pacer([] { return std::int64_t{0}; });
  const std::optional<ExifMatch> match = FindExifMatch(buffer, window, pacer);
  if (!match) return plan;
  plan.result = PhotoPlanResult::LayoutRefused;
  const std::size_t size = std::max<std::uint64_t>(window, std::min<std::uint64_t>(match->segment.end, fileSize));
  if (size > kExifBufferMax) return plan;
  if (size > bytes.size()) {
    std::string rest;
    if (ReadEntryBytes(path, dev, ino, bytes.size(), size - bytes.size(), &rest) != 0) return plan;
    bytes += rest;
    buffer = reinterpret_cast<const std::uint8_t*>(bytes.data());
  }
  if (bytes.size() < size) return plan;
  const std::optional<std::uint64_t> target = PlanDateTimeOriginalWrite(buffer, size, fileSize, *match);
  if (!target) return plan;
  plan.result = PhotoPlanResult::Writable;
  plan.offset = *target;
  if (*target + textSize <= bytes.size()) {
    plan.oldBytes = bytes.substr(*target, textSize);
  } else if (ReadEntryBytes(path, dev, ino, *target, textSize, &plan.oldBytes) != 0 ||
             plan.oldBytes.size() != textSize) {
    plan.result = PhotoPlanResult::Unreadable;
  }
  return plan;
}

}  // namespace velloran
