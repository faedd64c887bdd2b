/*
 * Finds where a photo's date text can be overwritten in place and saves the bytes now there,
 * writing nothing itself. PlanPhotoDate opens the entry once through ReadEntry and hands the
 * reader to PlanFrom, which checks the header, locates the Exif segment, loads it as one block and
 * plans within it. An early return leaves the plan's result at its default, which keeps "no date
 * found" distinct from a refused layout.
 */
#include "photo/exif_plan.h"

#include <algorithm>
#include <cstring>

#include "photo/exif_scan.h"
#include "platform/fs/entry_state.h"

namespace velloran {

namespace {

constexpr std::size_t kFirstRead = 4096;

std::uint16_t U16(const std::uint8_t* p, bool motorola) {
  return motorola ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// Whether one of the main directories has a DateTimeOriginal entry at all (then a refusal is the
// layout's, not a missing date).
bool HasOriginalEntry(const std::uint8_t* block, std::size_t size) {
  const std::optional<MainDirectories> dirs = FindMainDirectories(block, size);
  if (!dirs) return false;
  for (const std::optional<IfdSpan>& ifd : {dirs->ifd0, dirs->exifIfd}) {
    if (!ifd) continue;
    // Entries are 12 bytes each and start after the directory's 2-byte count; the test against
    // size keeps a directory that claims more than the block holds from being read past its end.
    for (std::size_t at = ifd->begin + 2; at + 12 <= ifd->end && at + 12 <= size; at += 12)
      if (U16(block + at, dirs->motorola) == 0x9003) return true;
  }
  return false;
}

void PlanFrom(const EntryByteReader& readAt, std::uint64_t fileSize, std::size_t textSize, PhotoPlan& plan) {
  std::string first;
  readAt(0, std::min<std::uint64_t>(fileSize, kFirstRead), &first);
  if (!CheckExifHeader(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())) return;
  const ReadBytes read = [&](std::uint64_t position, std::uint8_t* out, std::size_t count) {
    if (position + count > fileSize) return false;
    // Ranges wholly inside the first read are served from memory; one that straddles its end is
    // read again in full.
    if (position + count <= first.size()) {
      std::memcpy(out, first.data() + position, count);
      return true;
    }
    std::string bytes;
    readAt(position, count, &bytes);
    if (bytes.size() != count) return false;
    std::memcpy(out, bytes.data(), count);
    return true;
  };
  const std::optional<ExifSegment> segment = FindExifSegment(read);
  if (!segment || segment->end > fileSize || segment->end - segment->tiffHeader > kSegmentDataMax) return;
  std::string block;
  readAt(segment->tiffHeader, segment->end - segment->tiffHeader, &block);
  if (block.size() != segment->end - segment->tiffHeader) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::optional<std::vector<std::uint32_t>> values = PlanDateTimeOriginalWrites(data, block.size());
  if (!values) {
    if (HasOriginalEntry(data, block.size())) plan.result = PhotoPlanResult::LayoutRefused;
    return;
  }
  plan.result = PhotoPlanResult::Writable;
  for (const std::uint32_t v : *values) {
    // The whole text must fit in the block: with 100 bytes and a 19-byte text, offset 81 passes
    // and 82 is refused. One misfit drops the targets already collected, so no partial plan
    // remains.
    if (v + textSize > block.size()) {
      plan.result = PhotoPlanResult::LayoutRefused;
      plan.offsets.clear();
      plan.oldBytes.clear();
      return;
    }
    // Block offsets become file positions here; offsets and oldBytes stay paired by index.
    plan.offsets.push_back(segment->tiffHeader + v);
    plan.oldBytes.push_back(block.substr(v, textSize));
  }
}

}  // namespace

PhotoPlan PlanPhotoDate(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t fileSize,
                        std::size_t textSize) {
  // The same reads and checks as TExif, on bytes read without moving the access time, through one
  // opening of the file.
  PhotoPlan plan;
  if (textSize != 10 && textSize != 19) return plan;
  if (fileSize < kExifHeaderMin) return plan;
  // A nonzero error overrides whatever result PlanFrom had reached.
  if ((plan.error = ReadEntry(path, dev, ino, [&](const EntryByteReader& readAt) {
         PlanFrom(readAt, fileSize, textSize, plan);
       })))
    plan.result = PhotoPlanResult::Unreadable;
  return plan;
}

}  // namespace velloran
