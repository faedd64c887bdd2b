#include "engine/run_preview.h"

#include <memory>

#include "platform/fs/fs.h"

namespace velloran {

PreviewInput TakePreviewInput(RunHost& host) {
  PreviewInput in;
  EntryList& files = host.Files();
  EntryList& dirs = host.Dirs();
  const int fileCount = files.Count();
  in.files.reserve(static_cast<std::size_t>(fileCount));
  for (int i = 0; i < fileCount; ++i) in.files.push_back(files.At(i));
  in.fields = host.NameFields();
  in.op = host.CheckedOperation();
  in.stamps = host.StampSettings();
  in.dirPass = host.DirPassChecked();
  if (in.dirPass) {
    const int dirCount = dirs.Count();
    in.dirs.reserve(static_cast<std::size_t>(dirCount));
    for (int i = 0; i < dirCount; ++i) in.dirs.push_back(dirs.At(i));
  }
  return in;
}

bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel) {
  const ResolvedFolderScope folders;
  const std::unique_ptr<DiskView> disk = MakePreviewDisk();
  EntryPlan plan;
  RunSettings settings = TakeRunSettings(input.fields);
  settings.fileCount = static_cast<int>(input.files.size());
  for (const std::string& path : input.files) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    PlanFile(path, settings, input.op, input.stamps, disk.get(), &plan);
    sink.Add(plan.outcome);
  }
  if (!input.dirPass) return true;
  // The directory pass takes its own snapshot: counters start again.
  RunSettings dirSettings = TakeRunSettings(input.fields);
  for (const std::string& path : input.dirs) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    PlanDirectory(path, dirSettings, input.op, input.stamps, disk.get(), &plan);
    sink.Add(plan.outcome);
  }
  return true;
}

}  // namespace velloran
