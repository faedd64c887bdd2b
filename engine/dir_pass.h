// The directory pass (ChangeDirectories): the run's name, attribute and time settings applied to the
// entries of the directory list after the file loop.
#pragma once

#include "engine/batch_run.h"

namespace velloran {

class RunJournal;

// Journals each change in `journal` when one is given.
void ChangeDirectories(RunHost& host, RunJournal* journal = nullptr);

}  // namespace velloran
