#include "worklist/export_delete.h"

namespace velloran {

// Filled in with the export and deletion work.
void ExportNames(ListCommandHost&) {}
void DeleteSelectedFiles(ListCommandHost&) {}
void DeleteAllFiles(ListCommandHost&) {}

}  // namespace velloran
