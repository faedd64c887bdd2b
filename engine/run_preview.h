// The preview: what a run started now would do, entry by entry, without changing anything. It takes
// the controls once, as a run started at this moment would find them, and plans the file list and
// then (with the directory box ticked) the directory list with the run's own plan step, over a view
// of the disk that remembers what the earlier entries would have changed. Files whose renames stay in
// their folders are planned folder by folder on several threads (an entry's plan depends only on the
// earlier entries of its folder); the entries are handed on in list order all the same.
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

// Hands each entry's plan to sink, files first, in list order; returns early (false) when cancel is
// set. Safe on a worker thread: it touches no window and pumps no messages. workers: the threads
// that look up and plan besides the caller (-1: one for each spare core once the lists are long; 0:
// the caller alone, one entry after another); window: how many files the workers take on at a time
// (0: the default).
bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel = nullptr,
                int workers = -1, std::size_t window = 0);

}  // namespace velloran
