#include "engine/dir_pass.h"

namespace velloran {

// Filled in by the directory-pass work; the run already calls it in its place.
void ChangeDirectories(RunHost&) {}

}  // namespace velloran
