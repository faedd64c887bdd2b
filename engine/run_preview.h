// The preview: what a run started now would do, entry by entry, without changing anything. It takes
// the controls once, as a run started at this moment would find them, and plans the file list and
// then (with the directory box ticked) the directory list with the run's own plan step, over a view
// of the disk that remembers what the earlier entries would have changed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/batch_run.h"
#include "engine/run_outcome.h"

namespace velloran {

struct PreviewInput {
  std::vector<std::string> files, dirs;
  NameFieldTexts fields;
  NameOperation op = NameOperation::None;
  StampControls stamps;
  bool dirPass = false;
};

// The controls and lists of a host, as a run would take them now.
PreviewInput TakePreviewInput(RunHost& host);

// Hands each entry's plan to sink, files first; returns early (false) when cancel is set. Safe on a
// worker thread: it touches no window and pumps no messages.
bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel = nullptr);

}  // namespace velloran
