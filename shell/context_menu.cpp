#include "shell/context_menu.h"

namespace velloran {

// Filled in with the registry store.
bool ContextMenuStartup() { return false; }
void chkRightClick(bool) {}

}  // namespace velloran
