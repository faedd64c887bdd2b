// The directory pass (ChangeDirectories): the run's name, attribute and time settings applied to the
// entries of the directory list after the file loop.
#pragma once

#include "engine/batch_run.h"

namespace velloran {

void ChangeDirectories(RunHost& host);

}  // namespace velloran
