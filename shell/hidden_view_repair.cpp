#include "shell/hidden_view_repair.h"

namespace velloran {

// Filled in with the registry store.
void RepairHiddenView(RepairHost&) {}

}  // namespace velloran
